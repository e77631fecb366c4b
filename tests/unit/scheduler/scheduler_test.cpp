/*
 * Tests the two schedulers. parseSchedule and Cron handle five-field cron specs, @ shortcuts and
 * @every durations; Scheduler runs a callback every N minutes. Cron specs are evaluated in a time
 * zone set for the test. The interval tests shrink a minute with setMinuteForTest so runs happen
 * within milliseconds, and check that slow jobs overlap instead of delaying later runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "scheduler/cron.h"
#include "scheduler/interval.h"

using namespace zs;
using namespace zs::scheduler;
using namespace std::chrono;

TEST(Cron, SpecsAndNextTimes) {
  // Fixing TZ makes makeLocal and next() agree on local time. TZ is unset again at the end of the
  // test.
  setenv("TZ", "America/Sao_Paulo", 1);
  tzset();
  // 2026-12-16 is a Wednesday, so the MON-FRI case lands on Thursday the 17th and both Sunday
  // forms land on the 20th.
  auto at = makeLocal(2026, 12, 16, 10, 7, 30);
  // The "30 2 1 * *" case rolls into January 2027 because December 1st has passed. @every counts
  // from `at` itself and is not aligned to the clock.
  struct Case { const char* spec; SysTime want; } cases[] = {
      {"*/5 * * * *", makeLocal(2026, 12, 16, 10, 10, 0)},
      {"0 3 * * *", makeLocal(2026, 12, 17, 3, 0, 0)},
      {"30 2 1 * *", makeLocal(2027, 1, 1, 2, 30, 0)},
      {"0 9 * * MON-FRI", makeLocal(2026, 12, 17, 9, 0, 0)},
      {"0 0 * * 0", makeLocal(2026, 12, 20, 0, 0, 0)},
      {"0 0 * * 7", makeLocal(2026, 12, 20, 0, 0, 0)},
      {"15,45 * * * *", makeLocal(2026, 12, 16, 10, 15, 0)},
      {"@hourly", makeLocal(2026, 12, 16, 11, 0, 0)},
      {"@every 1h30m", at + minutes(90)},
  };
  for (auto& c : cases) {
    auto s = parseSchedule(c.spec);
    ASSERT_TRUE(s) << c.spec << ": " << s.error().text();
    EXPECT_EQ(formatRFC3339((*s)->next(at)), formatRFC3339(c.want)) << c.spec;
  }
  // Rejected specs include too few fields, an out-of-range minute, an unknown day name, a reversed
  // range, an @every with no duration or a bad unit, an @every duration too large to hold, and an
  // unknown @ word.
  for (const char* bad : {"", "* * * *", "61 * * * *", "* * * * FOO", "5-1 * * * *", "@every", "@every 5x",
                          "@every 99999999999h", "@sometimes"})
    EXPECT_FALSE(parseSchedule(bad)) << bad;
  EXPECT_EQ(*parseDuration("1.5s"), milliseconds(1500));
  unsetenv("TZ");
  tzset();
}

TEST(Cron, LongJobDoesNotBlockTheNextRun) {
  Cron c;
  std::atomic<int> started{0};
  // The job sleeps 300ms on a 40ms schedule, so three starts within 250ms prove runs are not
  // serialised.
  ASSERT_TRUE(c.AddFunc("@every 40ms", [&] {
    started++;
    std::this_thread::sleep_for(milliseconds(300));
  }));
  c.Start();
  std::this_thread::sleep_for(milliseconds(250));
  c.Stop();
  EXPECT_GE(started.load(), 3);
  // Stop does not wait for running jobs. The wait keeps `started`, which the jobs capture by
  // reference, alive until they return.
  std::this_thread::sleep_for(milliseconds(350));  // let the detached runs finish
}

// The interval defaults to 30 minutes, and non-positive values are ignored. NextRun is empty
// whenever nothing is armed.
TEST(IntervalScheduler, ArmingAndNextRun) {
  Scheduler s;
  EXPECT_EQ(s.IntervalMinutes(), 30);
  s.SetInterval(0);
  EXPECT_EQ(s.IntervalMinutes(), 30);
  s.SetInterval(-5);
  EXPECT_EQ(s.IntervalMinutes(), 30);
  EXPECT_FALSE(s.NextRun());
  s.Reset();  // stopped: nothing happens
  EXPECT_FALSE(s.IsRunning());

  // A second Start must not re-arm or change the timer.
  s.Start();
  s.Start();
  ASSERT_TRUE(s.NextRun());
  auto first = *s.NextRun();
  EXPECT_NEAR(duration_cast<seconds>(first - system_clock::now()).count(), 30 * 60, 5);
  std::this_thread::sleep_for(milliseconds(20));
  s.SetInterval(30);
  // Setting the current interval again leaves the armed time untouched.
  EXPECT_EQ(*s.NextRun(), first) << "same interval keeps the schedule";
  // A different interval re-arms from now.
  s.SetInterval(10);
  EXPECT_NEAR(duration_cast<seconds>(*s.NextRun() - system_clock::now()).count(), 10 * 60, 5);
  auto beforeReset = *s.NextRun();
  std::this_thread::sleep_for(milliseconds(20));
  // Reset re-arms from now while running, so the new time is later.
  s.Reset();
  EXPECT_GT(*s.NextRun(), beforeReset);
  s.Stop();
  EXPECT_FALSE(s.NextRun());
  EXPECT_FALSE(s.IsRunning());
  // Restarting arms with the last accepted interval, 10 minutes.
  s.Start();
  EXPECT_TRUE(s.IsRunning());
  EXPECT_NEAR(duration_cast<seconds>(*s.NextRun() - system_clock::now()).count(), 10 * 60, 5);

  // An interval too large to be a duration leaves the scheduler marked running with nothing armed.
  s.SetInterval(int64_t(1) << 50);
  // 2^50 minutes cannot be held as a duration.
  EXPECT_TRUE(s.IsRunning());
  EXPECT_FALSE(s.NextRun());
  // A normal interval arms the timer again.
  s.SetInterval(5);
  EXPECT_TRUE(s.NextRun());
}

TEST(IntervalScheduler, RunsFallbackThenRunnerAndOverlaps) {
  std::atomic<int> fallback{0}, runner{0};
  Scheduler s([&] { fallback++; });
  // A "minute" becomes 30ms, so interval 1 fires about every 30ms.
  s.setMinuteForTest(milliseconds(30));
  s.SetInterval(1);
  s.Start();
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_GE(fallback.load(), 1);
  // Once a runner is set, it is called instead of the constructor's fallback. Each run sleeps past
  // the interval, so runs overlap.
  s.SetRunner([&] {
    runner++;
    std::this_thread::sleep_for(milliseconds(200));  // longer than the interval
  });
  std::this_thread::sleep_for(milliseconds(150));
  s.Stop();
  EXPECT_GE(runner.load(), 2);
  int after = runner.load();
  // runs that were already in flight may finish, but no new start may happen after Stop.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(runner.load(), after) << "no run after Stop";
}
