/*
 * Checks the system endpoints: health, status, reading and saving the config, and the sync log.
 * storedConfig supplies two distinct secrets and a profile, so the tests can see masking and
 * merging at work. Saving puts the stored secrets back when the posted value is masked or empty,
 * and applies the scheduler settings and cloud base. A bad body is refused before memory or disk
 * changes. A failed write answers 500 while the new document stays in memory. Logs come back
 * newest first, at most 100 of them.
 */
#include <gtest/gtest.h>

#include "activity/logger.h"
#include "cloud/base.h"
#include "scheduler/interval.h"
#include "support/api_server.h"

using namespace zs;
using zs::test::ApiServer;

namespace {

Json body(const httpd::Response& r) { return Json::parse(r.body); }

// Built from a default-constructed Config, so every scheduler and retry field keeps its zero value
// and the GET reply shows the defaults filled in.
config::Config storedConfig() {
  config::Config c;
  c.server.api_url = "https://cloud.example/api/v1";
  c.server.api_key = "key-secret";
  c.database.password = "db-secret";
  c.database.host = "erp";
  c.profile.id = "zelto-quelvar-v1";
  return c;
}

TEST(ApiSystem, HealthAndIdleStatus) {
  ApiServer s({}, storedConfig());
  EXPECT_EQ(body(s.call("GET", "/api/v1/health")), (Json{{"status", "healthy"}}));
  // With no scheduler given, "scheduler" is false and there is no next_sync. A zero last-sync time
  // prints as the year-one timestamp.
  EXPECT_EQ(body(s.call("GET", "/api/v1/status")), (Json{{"status", "running"},
                                                          {"profile", "zelto-quelvar-v1"},
                                                          {"scheduler", false},
                                                          {"last_sync", "0001-01-01T00:00:00Z"},
                                                          {"sync_interval_minutes", 30}}));
}

TEST(ApiSystem, StatusTakesTelemetryLastSync) {
  api::Options o;
  auto t = std::make_shared<SysTime>(*parseRFC3339("2025-03-01T12:34:56.5Z"));
  // The lambda reads through the shared pointer, so changing *t later changes what the next status
  // call reports.
  o.telemetryLastSync = [t] { return std::optional<SysTime>(*t); };
  ApiServer s(o);
  auto lastSync = [&] { return parseRFC3339(body(s.call("GET", "/api/v1/status"))["last_sync"].get<std::string>()); };
  auto got = lastSync();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *t);
  // A newer sync shows at once, not a reply made earlier.
  *t += std::chrono::minutes(5);
  got = lastSync();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *t);
}

TEST(ApiSystem, ConfigIsMaskedWithDefaultsShown) {
  ApiServer s({}, storedConfig());
  auto j = body(s.call("GET", "/api/v1/config"));
  EXPECT_EQ(j["database"]["password"], "***");
  EXPECT_EQ(j["server"]["api_key"], "***");
  // The stored scheduler section is all zeros, so the reply shows the full set of defaults, with
  // enabled true.
  EXPECT_EQ(j["scheduler"], (Json{{"enabled", true},
                                  {"sync_interval_minutes", 5},
                                  {"max_parallel_jobs", 2},
                                  {"full_resync_disabled", false},
                                  {"full_resync_day_of_week", 0},
                                  {"full_resync_hour", 3}}));
  EXPECT_EQ(j["server"]["timeout"], 30);
  // Reading changes nothing in memory.
  EXPECT_EQ(s.srv->currentConfig()->database.password, "db-secret");

  config::Config partial = storedConfig();
  // With some scheduler fields set, enabled reads as stored (false). The out-of-range interval
  // still shows the default 5, and retries of -2 show 3, while hour 5 is kept.
  partial.scheduler.sync_interval_minutes = -1;
  partial.scheduler.full_resync_hour = 5;
  partial.server.retry_attempts = -2;
  ApiServer p({}, partial);
  auto k = body(p.call("GET", "/api/v1/config"));
  EXPECT_EQ(k["scheduler"]["enabled"], false);
  EXPECT_EQ(k["scheduler"]["sync_interval_minutes"], 5);
  EXPECT_EQ(k["scheduler"]["max_parallel_jobs"], 2);
  EXPECT_EQ(k["scheduler"]["full_resync_hour"], 5);
  EXPECT_EQ(k["server"]["retry_attempts"], 3);
}

TEST(ApiSystem, SaveConfigKeepsMaskedSecretsAndReappliesScheduler) {
  scheduler::Scheduler sched;
  // The scheduler must be running for the status reply to include next_sync.
  sched.Start();
  ApiServer s({}, storedConfig(), &sched);
  ASSERT_TRUE(body(s.call("GET", "/api/v1/status")).contains("next_sync"));

  // What the console posts back: the document it read, secrets masked, one secret changed.
  auto doc = body(s.call("GET", "/api/v1/config"));
  // "***" is the masked value read back, so the stored password must survive the save, while the
  // api_key changes.
  doc["database"]["password"] = "***";
  doc["server"]["api_key"] = "new-key";
  doc["server"]["api_url"] = "https://other.example/api/v1/";
  doc["scheduler"]["enabled"] = false;
  doc["scheduler"]["sync_interval_minutes"] = 7;
  auto r = s.call("POST", "/api/v1/config", doc.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r), (Json{{"status", "saved"}}));

  auto cur = s.srv->currentConfig();
  EXPECT_EQ(cur->database.password, "db-secret");
  EXPECT_EQ(cur->server.api_key, "new-key");
  auto saved = config::Load(s.dir.file("config.yaml"));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->database.password, "db-secret");
  EXPECT_EQ(saved->server.api_key, "new-key");
  // The saved api_url also becomes the process-wide cloud base, after the same normalization that
  // normalizeCloudBase applies.
  EXPECT_EQ(cloud::GetCloudAPIBase(), cloud::normalizeCloudBase("https://other.example/api/v1/"));

  auto st = body(s.call("GET", "/api/v1/status"));
  EXPECT_EQ(st["scheduler"], false);
  EXPECT_EQ(st["sync_interval_minutes"], 7);
  // Disabling the scheduler in the saved config stops it, so status loses next_sync and shows the
  // new interval.
  EXPECT_FALSE(st.contains("next_sync"));

  // Empty secrets also keep the stored ones; enabling starts the scheduler again.
  doc["database"]["password"] = "";
  doc["server"]["api_key"] = "";
  doc["scheduler"]["enabled"] = true;
  ASSERT_EQ(s.call("POST", "/api/v1/config", doc.dump()).status, 200);
  EXPECT_EQ(s.srv->currentConfig()->server.api_key, "new-key");
  EXPECT_TRUE(sched.IsRunning());
  sched.Stop();
}

TEST(ApiSystem, SaveConfigRefusesBadBodies) {
  ApiServer s({}, storedConfig());
  // The last body nests 100000 arrays, so a deep document must come back as a 400, not as a crash.
  const std::pair<const char*, std::string> cases[] = {
      {"malformed", "{\"server\": "},
      {"not an object", "[1,2]"},
      {"wrong type", R"({"scheduler": {"sync_interval_minutes": "often"}})"},
      {"deeply nested", std::string(100000, '[') + std::string(100000, ']')},
  };
  for (auto& [name, b] : cases) {
    SCOPED_TRACE(name);
    auto r = s.call("POST", "/api/v1/config", b);
    EXPECT_EQ(r.status, 400);
    auto j = body(r);
    ASSERT_TRUE(j.contains("error"));
    EXPECT_FALSE(j["error"].get<std::string>().empty());
  }
  EXPECT_EQ(s.srv->currentConfig()->database.password, "db-secret");
  // A refused body leaves the in-memory config unchanged and writes no file.
  EXPECT_FALSE(std::filesystem::exists(s.dir.file("config.yaml")));
}

TEST(ApiSystem, SaveFailureIs500AndKeepsTheNewDocument) {
  ApiServer s({}, storedConfig());
  // A directory sitting at the config path makes the save fail.
  std::filesystem::create_directory(s.dir.file("config.yaml"));  // cannot be replaced by a file
  auto r = s.call("POST", "/api/v1/config", R"({"client": {"name": "loja"}})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(body(r).contains("error"));
  // The posted document is still applied in memory even though writing it failed.
  EXPECT_EQ(s.srv->currentConfig()->client.name, "loja");
}

TEST(ApiSystem, LogsNewestFirst) {
  auto& lg = activity::GetLogger();
  lg.Clear();
  for (int i = 1; i <= 150; i++) lg.Infof("linha {}", i);
  lg.TableError("vendas", "falhou");
  ApiServer s;
  auto j = body(s.call("GET", "/api/v1/sync/logs"));
  ASSERT_EQ(j.size(), 100u);
  EXPECT_EQ(j[0]["message"], "falhou");
  EXPECT_EQ(j[0]["level"], "ERROR");
  EXPECT_EQ(j[0]["table"], "vendas");
  EXPECT_EQ(j[1]["message"], "linha 150");
  EXPECT_FALSE(j[1].contains("table"));
  EXPECT_EQ(j[99]["message"], "linha 52");
  // The logger is process-wide, so it is cleared again so later tests start empty.
  lg.Clear();
}

}  // namespace
