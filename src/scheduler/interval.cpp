/*
 * Keeps one "@every" entry on its own Cron, whose interval is the stored minute count times unit_,
 * with non-positive counts read as 30. Start arms the entry and then starts the timer; SetInterval
 * and Reset remove the entry and arm a new one while running, so the next run is one full interval
 * from that call; Stop removes the entry and stops the timer. Mutators hold mu_ exclusively and
 * readers hold it shared. jobBody copies the runner, the fallback and running_ under the lock,
 * then calls outside it and prefers the runner.
 */
#include "scheduler/interval.h"

#include <mutex>

#include "platform/plog.h"

namespace zs::scheduler {

namespace {
// Any count of zero or below becomes 30: 0 and -5 both give 30, and 45 stays 45.
int64_t effective(int64_t m) { return m <= 0 ? 30 : m; }
}  // namespace

Scheduler::Scheduler(std::function<void()> fallback) : engine_(std::move(fallback)), cron_(std::make_unique<Cron>()) {}

Scheduler::~Scheduler() {
  // Jobs run on their own tasks and read this object; the agent keeps one scheduler for its whole life.
  Stop();
}

void Scheduler::SetRunner(std::function<void()> job) {
  std::unique_lock lk(mu_);
  runner_ = std::move(job);
}

Status Scheduler::arm() {
  // With the default one-minute unit, 45 gives "@every 45m"; with a test unit of 10ms (10,000,000
  // ns) it gives "@every 450000000ns".
  std::string spec = unit_ == std::chrono::minutes(1)
                         ? fmt::format("@every {}m", effective(intervalMinutes_))
                         : fmt::format("@every {}ns", effective(intervalMinutes_) * unit_.count());
  auto id = cron_->AddFunc(spec, [this] { jobBody(); });
  if (!id) return id.error();
  entryID_ = *id;
  return {};
}

void Scheduler::SetInterval(int64_t minutes) {
  std::unique_lock lk(mu_);
  minutes = effective(minutes);
  // The comparison is made after normalising, so setting 0 while the interval is 30 changes
  // nothing.
  if (minutes == intervalMinutes_) return;
  intervalMinutes_ = minutes;
  if (!running_) return;
  cron_->Remove(entryID_);
  entryID_ = 0;
  if (auto st = arm(); !st) ZLOG("Scheduler SetInterval: failed to re-add entry: {}", st.error());
}

void Scheduler::Start() {
  std::unique_lock lk(mu_);
  if (running_) return;
  if (auto st = arm(); !st) {
    ZLOG("Failed to add cron job: {}", st.error());
    return;
  }
  cron_->Start();
  running_ = true;
  ZLOG("Scheduler started");
}

void Scheduler::Stop() {
  std::unique_lock lk(mu_);
  if (!running_) return;
  cron_->Remove(entryID_);
  entryID_ = 0;
  cron_->Stop();
  running_ = false;
  ZLOG("Scheduler stopped");
}

void Scheduler::Reset() {
  std::unique_lock lk(mu_);
  if (!running_) return;
  cron_->Remove(entryID_);
  entryID_ = 0;
  // If re-adding fails, entryID_ stays 0, so NextRun returns nullopt while running_ is still true.
  if (auto st = arm(); !st) ZLOG("Scheduler Reset: failed to re-add entry: {}", st.error());
}

bool Scheduler::IsRunning() const {
  std::shared_lock lk(mu_);
  return running_;
}

int64_t Scheduler::IntervalMinutes() const {
  std::shared_lock lk(mu_);
  return effective(intervalMinutes_);
}

std::optional<SysTime> Scheduler::NextRun() const {
  std::shared_lock lk(mu_);
  if (!running_ || entryID_ == 0) return std::nullopt;
  for (auto& e : cron_->Entries())
    if (e.id == entryID_) return e.next;
  return std::nullopt;
}

void Scheduler::jobBody() {
  std::function<void()> runner, engine;
  bool running;
  {
    std::shared_lock lk(mu_);
    runner = runner_;
    engine = engine_;
    running = running_;
  }
  // A job that fires just as Stop runs sees running_ false and does nothing.
  if (!running) return;
  ZLOG("Running scheduled sync");
  if (runner) runner();
  else if (engine) engine();
}

}  // namespace zs::scheduler
