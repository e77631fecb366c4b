// The global cycle over a real connection store, with the per-connection sync replaced.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "api/global_cycle.h"
#include "platform/plog.h"

using namespace zs;
using namespace zs::api;
using namespace std::chrono_literals;

namespace {

struct CycleFixture : ::testing::Test {
  std::string dir;
  std::unique_ptr<connection::Manager> store;
  config::Config cfg = config::defaultConfig();
  std::atomic<int32_t> running{0};
  std::mutex mu;
  std::function<void()> cancel;
  std::vector<std::string> ids;

  void SetUp() override {
    char tmpl[] = "/tmp/zs-cycle-XXXXXX";
    dir = mkdtemp(tmpl);
    auto m = connection::NewManager(dir + "/connections.db");
    ASSERT_TRUE(m.ok()) << m.error().text();
    store = std::move(m).value();
    connection::Server s;
    s.Name = "erp";
    s.Type = "mysql";
    s.Host = "127.0.0.1";
    s.Port = 3306;
    s.Username = "u";
    ASSERT_TRUE(store->CreateServer(s).ok());
    for (int i = 0; i < 5; i++) {
      connection::Connection c;
      c.Name = "loja" + std::to_string(i);
      c.ServerID = s.ID;
      c.APIKey = "k";
      c.Database = "erp";
      c.ProfileID = "zelto-quelvar-v1";
      c.Enabled = true;
      c.Status = "active";
      auto st = store->CreateConnection(c);
      ASSERT_TRUE(st.ok()) << st.error().text();
      store->updateConnectionStatus(c.ID, "active", "");
      ids.push_back(c.ID);
    }
  }
  void TearDown() override {
    store.reset();
    std::filesystem::remove_all(dir);
  }
  GlobalSync cycle() {
    return GlobalSync(store.get(), [this] { return cfg; }, SyncFlag{running, mu, cancel});
  }
};

}  // namespace

TEST_F(CycleFixture, OneAtATimeSequentialWithOneSlotAndCrashesContained) {
  cfg.scheduler.max_parallel_jobs = 1;
  auto g = cycle();
  std::mutex omu;
  std::vector<std::string> order;
  std::atomic<int> active{0}, maxActive{0};
  g.setSyncForTest([&](const Context&, const connection::Connection& c, const connection::FullResyncPolicy&) -> Status {
    int now = ++active;
    maxActive = std::max(maxActive.load(), now);
    std::this_thread::sleep_for(30ms);
    {
      std::lock_guard lk(omu);
      order.push_back(c.Name);
    }
    --active;
    if (c.Name == "loja1") throw std::runtime_error("boom");
    return {};
  });
  plog::captureForTest(true);
  std::thread t([&] { g.SyncAllEnabled(); });
  std::this_thread::sleep_for(10ms);
  g.SyncAllEnabled();  // while the first runs: skipped at once
  t.join();
  auto log = plog::takeCaptured();
  plog::captureForTest(false);
  EXPECT_NE(log.find("[Sync] Cycle skipped: previous cycle still running"), std::string::npos);
  EXPECT_NE(log.find("[API] SyncAllEnabled PANIC em conn " + ids[1] + ": boom\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[Sync] Cycle completed: processed=5 total=5 canceled=false"), std::string::npos) << log;
  EXPECT_EQ(maxActive.load(), 1);
  EXPECT_EQ(order, (std::vector<std::string>{"loja0", "loja1", "loja2", "loja3", "loja4"}));
  EXPECT_EQ(running.load(), 0);
  // Successful syncs record their time; the crashed one does not.
  EXPECT_NE(store->GetConnection(ids[0])->LastSync, SysTime{});
  EXPECT_EQ(store->GetConnection(ids[1])->LastSync, SysTime{});
}

TEST_F(CycleFixture, CancelStopsDispatchingAndEligibilityIsRechecked) {
  cfg.scheduler.max_parallel_jobs = 0;  // means 2
  auto g = cycle();
  std::atomic<int> started{0}, maxActive{0}, active{0};
  g.setSyncForTest([&](const Context& ctx, const connection::Connection&, const connection::FullResyncPolicy&) -> Status {
    started++;
    int now = ++active;
    maxActive = std::max(maxActive.load(), now);
    ctx.waitFor(5s);
    --active;
    return {};
  });
  plog::captureForTest(true);
  std::thread t([&] { g.SyncAllEnabled(); });
  for (int i = 0; i < 200 && started < 2; i++) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(g.Cancel());
  t.join();
  auto log = plog::takeCaptured();
  plog::captureForTest(false);
  EXPECT_EQ(maxActive.load(), 2);
  EXPECT_NE(log.find("[Sync] Cycle completed: processed=2 total=5 canceled=true"), std::string::npos) << log;
  EXPECT_FALSE(g.Cancel()) << "nothing to cancel once the cycle is over";
}

TEST_F(CycleFixture, NothingEligible) {
  for (auto& id : ids) store->updateConnectionStatus(id, "paused", "");
  auto g = cycle();
  plog::captureForTest(true);
  g.SyncAllEnabled();
  auto log = plog::takeCaptured();
  plog::captureForTest(false);
  EXPECT_NE(log.find("[Sync] Cycle skipped: no eligible connections"), std::string::npos);
  EXPECT_EQ(log.find("Cycle completed"), std::string::npos);
}
