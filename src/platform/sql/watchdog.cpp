/*
 * One thread, started on the first arm, watches every armed context and calls its fire action
 * once, outside the lock, when that context ends. disarm removes the entry and first waits if its
 * action is running. Between scans the thread sleeps until the earliest deadline or for 10 ms,
 * whichever comes first, and arm wakes it so a new entry is seen.
 */
#include "platform/sql/watchdog.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace zs::sql::detail {
namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
  Context ctx;
  std::function<void()> fire;
  // Set before the call so an entry never fires twice, and kept until disarm so disarm can report
  // it.
  bool fired = false;
};

class Watchdog {
 public:
  uint64_t arm(const Context& ctx, std::function<void()> fire) {
    std::lock_guard lk(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();  // lives as long as the process
    }
    uint64_t id = ++next_;
    entries_.emplace(id, Entry{ctx, std::move(fire)});
    cv_.notify_all();
    return id;
  }

  bool disarm(uint64_t id) {
    std::unique_lock lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    while (running_ == id) cv_.wait(lk);
    bool fired = it->second.fired;
    entries_.erase(it);
    return fired;
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      bool firedOne = false;
      for (auto& [id, e] : entries_) {
        if (e.fired || !e.ctx.done()) continue;
        e.fired = true;
        running_ = id;
        // Copied so the call uses nothing inside the map while the lock is released.
        auto fire = e.fire;
        lk.unlock();
        fire();
        lk.lock();
        running_ = 0;
        cv_.notify_all();
        firedOne = true;
        break;  // the map may have changed while unlocked: scan again
      }
      if (firedOne) continue;
      // Deadlines are met to the millisecond; cancellation is noticed within 10 ms.
      auto wake = Clock::now() + std::chrono::milliseconds(10);
      bool any = false;
      for (auto& [id, e] : entries_) {
        if (e.fired) continue;
        any = true;
        if (auto d = e.ctx.deadline(); d && *d < wake) wake = *d;
      }
      if (any) cv_.wait_until(lk, wake);
      else cv_.wait(lk);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<uint64_t, Entry> entries_;
  uint64_t next_ = 0;
  uint64_t running_ = 0;
  bool started_ = false;
};

Watchdog& dog() {
  static Watchdog* w = new Watchdog();  // never destroyed: its thread outlives static destruction
  return *w;
}

}  // namespace

uint64_t watchArm(const Context& ctx, std::function<void()> fire) { return dog().arm(ctx, std::move(fire)); }
bool watchDisarm(uint64_t id) { return dog().disarm(id); }

}  // namespace zs::sql::detail
