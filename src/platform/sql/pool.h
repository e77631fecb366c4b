/*
 * Hands out connections made by a factory and keeps returned ones in an idle list for reuse. open_
 * counts each connection from the moment a slot is reserved until it is dropped, so leased, idle
 * and still-connecting ones all count. get reuses the most recently returned idle connection, or
 * else reserves a slot and calls the factory without the lock, or else waits while the open limit
 * is reached. A Lease owns one connection and, when released, reassigned or destroyed, passes it
 * to put, which keeps it idle or drops it.
 */
#pragma once
// A connection pool with the usual limits (max open, max idle, max lifetime), shared by the
// network drivers. A Lease hands one connection to a statement, result set or transaction and
// gives it back (or drops it when it is no longer fit for reuse).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/context.h"
#include "platform/error.h"

namespace zs::sql::detail {

// Must be owned by a std::shared_ptr: get calls shared_from_this, and each Lease keeps the pool
// alive until its connection is returned.
template <class C>
class Pool : public std::enable_shared_from_this<Pool<C>> {
 public:
  using Clock = std::chrono::steady_clock;
  using Factory = std::function<Result<std::unique_ptr<C>>(const Context&)>;

  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<Pool> p, std::unique_ptr<C> c, Clock::time_point created)
        : pool_(std::move(p)), conn_(std::move(c)), created_(created) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        release(true);
        pool_ = std::move(o.pool_);
        conn_ = std::move(o.conn_);
        created_ = o.created_;
      }
      return *this;
    }
    ~Lease() { release(true); }
    C* operator->() const { return conn_.get(); }
    C& operator*() const { return *conn_; }
    explicit operator bool() const { return conn_ != nullptr; }
    // Gives the connection back; `reusable` false closes it (broken, killed or mid-result).
    void release(bool reusable) {
      if (!conn_) return;
      const bool keep = reusable && !conn_->broken();  // before conn_ is moved from
      pool_->put(std::move(conn_), created_, keep);
      pool_.reset();
    }

   private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<C> conn_;
    Clock::time_point created_{};
  };

  explicit Pool(Factory f) : factory_(std::move(f)) {}

  Result<Lease> get(const Context& ctx) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return Error("sql: database is closed");
      if (auto e = ctx.err()) return *e;
      auto now = Clock::now();
      while (!idle_.empty()) {
        Idle it = std::move(idle_.back());
        idle_.pop_back();
        // An expired idle connection is uncounted and then destroyed with the lock released, and
        // the loop tries the next one.
        if (lifetime_.count() > 0 && now - it.created >= lifetime_) {
          --open_;
          lk.unlock();
          it.conn.reset();
          lk.lock();
          continue;
        }
        return Lease(this->shared_from_this(), std::move(it.conn), it.created);
      }
      // maxOpen_ of 0 or below means no limit. The slot is counted before unlocking, so concurrent
      // callers cannot overshoot the limit while the factory runs.
      if (maxOpen_ <= 0 || open_ < maxOpen_) {
        ++open_;
        lk.unlock();
        auto c = factory_(ctx);
        if (!c.ok()) {
          lk.lock();
          --open_;
          // Gives the reserved slot back and wakes one waiter so it can try to connect itself.
          cv_.notify_one();
          return c.error();
        }
        return Lease(this->shared_from_this(), std::move(*c), Clock::now());
      }
      // A short timed wait instead of an unbounded one, so a cancelled or expired context is
      // noticed on the next pass even when no connection comes back.
      cv_.wait_for(lk, std::chrono::milliseconds(20));
    }
  }

  void setMaxOpen(int n) {
    std::lock_guard lk(mu_);
    maxOpen_ = n;
    if (n > 0 && maxIdle_ > n) maxIdle_ = n;
    trimLocked();
  }
  void setMaxIdle(int n) {
    std::lock_guard lk(mu_);
    maxIdle_ = n < 0 ? 0 : n;
    if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
    trimLocked();
  }
  void setLifetime(std::chrono::seconds d) {
    std::lock_guard lk(mu_);
    lifetime_ = d;
  }
  // Later get calls fail, and leased connections are dropped when put sees closed_. The idle ones
  // are moved out and destroyed after the lock is released, and all waiters are woken to see the
  // flag.
  void close() {
    std::deque<Idle> drop;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      open_ -= static_cast<int>(idle_.size());
      drop.swap(idle_);
    }
    cv_.notify_all();
  }
  int openCount() {
    std::lock_guard lk(mu_);
    return open_;
  }
  int idleCount() {
    std::lock_guard lk(mu_);
    return static_cast<int>(idle_.size());
  }

 private:
  struct Idle {
    std::unique_ptr<C> conn;
    Clock::time_point created;
  };

  void put(std::unique_ptr<C> c, Clock::time_point created, bool reusable) {
    std::unique_ptr<C> drop;
    {
      std::lock_guard lk(mu_);
      bool expired = lifetime_.count() > 0 && Clock::now() - created >= lifetime_;
      if (!reusable || closed_ || expired || static_cast<int>(idle_.size()) >= maxIdle_) {
        --open_;
        drop = std::move(c);
      } else {
        idle_.push_back({std::move(c), created});
      }
    }
    cv_.notify_one();
    // `drop` closes its connection here, outside the lock.
  }
  void trimLocked() {
    while (static_cast<int>(idle_.size()) > maxIdle_) {
      // Drops the oldest-returned idle connections first, since get reuses from the back.
      idle_.pop_front();
      --open_;
    }
  }

  Factory factory_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;
  int open_ = 0;
  int maxOpen_ = 0;  // unlimited
  int maxIdle_ = 2;
  std::chrono::seconds lifetime_{0};
  bool closed_ = false;
};

}  // namespace zs::sql::detail
