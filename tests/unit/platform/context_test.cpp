/*
 * Checks that cancelling a parent context reaches a timeout child and wakes its waiters, and that
 * a deadline ends sleep with "context deadline exceeded".
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/context.h"

using namespace zs;
using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndWakesWaiters) {
  auto root = Context::withCancel(Context::background());
  auto child = Context::withTimeout(root, 1h);
  std::thread t([&] { std::this_thread::sleep_for(20ms); root.cancel(); });
  auto start = std::chrono::steady_clock::now();
  // waitFor returns true once the parent's cancel reaches the child, long before both the 10 s
  // wait and the 1 h timeout.
  EXPECT_TRUE(child.waitFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
  ASSERT_TRUE(child.err());
  EXPECT_EQ(child.err()->text(), "context canceled");
  EXPECT_TRUE(child.err()->is(ErrCode::Canceled));
  // A child made after the cancel is born done.
  EXPECT_TRUE(Context::withCancel(root).done());
}

TEST(Context, DeadlineEndsSleep) {
  auto ctx = Context::withTimeout(Context::background(), 30ms);
  auto st = ctx.sleep(10s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "context deadline exceeded");
  EXPECT_FALSE(Context::background().done());
}
