#pragma once
// A bounded queue in the manner of a Go channel: non-blocking offers, blocking or timed takes, close.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace zs {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}

  // Never waits: false when full or closed.
  bool tryPush(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    notEmpty_.notify_one();
    return true;
  }

  // Waits for room; false when closed.
  bool push(T v) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    lk.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // Waits for an item; nullopt once closed and drained.
  std::optional<T> pop() {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    return takeLocked(lk);
  }

  template <class Rep, class Period>
  std::optional<T> popFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lk(mu_);
    notEmpty_.wait_for(lk, d, [&] { return closed_ || !q_.empty(); });
    return takeLocked(lk);
  }

  std::optional<T> tryPop() {
    std::unique_lock lk(mu_);
    return takeLocked(lk);
  }

  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t capacity() const { return cap_; }

 private:
  std::optional<T> takeLocked(std::unique_lock<std::mutex>& lk) {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    notFull_.notify_one();
    return v;
  }

  size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace zs
