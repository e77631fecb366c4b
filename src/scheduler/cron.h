#pragma once
// A cron-style scheduler: "@every <duration>" and five-field specs (minute hour day-of-month month
// day-of-week; *, lists, ranges, steps), local time. Each due job runs on a task of its own.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/text.h"

namespace zs::scheduler {

// A parsed schedule: the next due time strictly after a given instant.
class Schedule {
 public:
  virtual ~Schedule() = default;
  virtual SysTime next(SysTime after) const = 0;
};

Result<std::shared_ptr<Schedule>> parseSchedule(const std::string& spec);
// Go-style duration text ("90s", "1h30m", "5m") for "@every".
Result<Nanos> parseDuration(std::string_view s);

class Cron {
 public:
  struct Entry {
    int id;
    SysTime next;
  };

  Cron();
  ~Cron();  // stops the timer; running jobs finish on their own tasks

  // Adds a job; an @every entry is first due one interval after it is added.
  Result<int> AddFunc(const std::string& spec, std::function<void()> job);
  void Remove(int id);
  void Start();
  // Stops the timer without waiting for jobs in progress.
  void Stop();
  std::vector<Entry> Entries() const;

 private:
  struct Item {
    std::shared_ptr<Schedule> schedule;
    std::function<void()> job;
    SysTime next;
  };
  void loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, Item> items_;
  int nextID_ = 1;
  bool running_ = false;
  bool quit_ = false;
  std::thread timer_;
};

}  // namespace zs::scheduler
