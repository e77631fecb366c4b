#pragma once
// The interval scheduler: fires the agent's periodic job every N minutes on the cron-style scheduler.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "platform/text.h"
#include "scheduler/cron.h"

namespace zs::scheduler {

class Scheduler {
 public:
  // `fallback` is the legacy engine's SyncAll, run when no runner is set (may be empty).
  explicit Scheduler(std::function<void()> fallback = {});
  ~Scheduler();

  void SetRunner(std::function<void()> job);
  void SetInterval(int64_t minutes);
  void Start();
  void Stop();
  void Reset();
  bool IsRunning() const;
  int64_t IntervalMinutes() const;
  // Next due time of the armed entry; nullopt stands for the zero date-time.
  std::optional<SysTime> NextRun() const;
  // Tests run the schedule with a shorter minute.
  void setMinuteForTest(Nanos unit) { unit_ = unit; }

 private:
  Status arm();  // with mu_ held exclusively
  void jobBody();

  mutable std::shared_mutex mu_;
  std::function<void()> engine_;
  std::function<void()> runner_;
  std::unique_ptr<Cron> cron_;
  bool running_ = false;
  int entryID_ = 0;
  int64_t intervalMinutes_ = 30;
  Nanos unit_ = std::chrono::minutes(1);
};

}  // namespace zs::scheduler
