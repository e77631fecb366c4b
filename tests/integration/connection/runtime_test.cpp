// Detection, mode probing and worker runtime control against the MariaDB fixture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "connection/manager.h"
#include "connection/server_detector.h"
#include "profile/model.h"
#include "support/mariadb.h"

namespace zs::connection {
namespace {

// Every store, fixture and query call in these tests runs under this background context rather
// than a per-test one.
Context bg() { return Context::background(); }

// Returns the first column of the first row as text, or "" when the query fails or yields no row,
// so a failed lookup just compares unequal to "1" or "ROW" instead of aborting the test.
std::string scalar(sql::DB& db, const std::string& q) {
  auto rows = db.query(bg(), q);
  if (!rows.ok()) return "";
  auto has = (*rows)->next();
  if (!has.ok() || !*has) return "";
  return readText((*rows)->row()[0]);
}

// Each test gets its own connection store in a temp directory plus the scratch ERP database;
// helpers register servers and connections through the manager so every test starts from real
// stored rows.
class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(erp_.ok()) << erp_.error();
    // The directory name carries the process id so concurrent test processes never share a store;
    // remove_all first clears anything left by an earlier run that had the same pid.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("zs-conn-rt-{}", ::getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto m = NewManager((dir_ / "connections.db").string());
    ASSERT_TRUE(m.ok()) << m.error().text();
    m_ = std::move(*m);
    // Loaded once per test and passed to every StartConnection call below.
    auto prof = profile::GetBuiltInProfile("zelto-quelvar-v1");
    ASSERT_TRUE(prof.ok());
    profile_ = *prof;
  }
  void TearDown() override {
    // The manager is closed before its directory, which holds the store file, is removed.
    if (m_) (void)m_->Close();
    // user_ is only set by limitedServer, so an empty name means there is no account to drop.
    if (!user_.empty()) (void)erp_.admin().exec(bg(), fmt::format("DROP USER IF EXISTS '{}'@'%'", user_));
    std::filesystem::remove_all(dir_);
    // One test sets this variable; clearing it here keeps it from reaching later tests in the same
    // process.
    unsetenv("ZELTO_SYNC_USE_LEGACY_ENGINE");
  }

  // Registers a server at the fixture's host and port with the given credentials; the returned
  // copy carries the ID that CreateServer assigned, which addConnection then uses as ServerID.
  Server addServer(const std::string& user, const std::string& password, const std::string& type = "mysql") {
    auto s = testsupport::mariadbSettings();
    Server srv;
    srv.Name = "erp-" + type;
    srv.Type = type;
    srv.Host = s.host;
    srv.Port = s.port;
    srv.Username = user;
    srv.Password = password;
    EXPECT_TRUE(m_->CreateServer(srv).ok());
    return srv;
  }
  // Uses the fixture's own admin credentials, so every probe that depends on privileges can pass.
  Server rootServer() {
    auto s = testsupport::mariadbSettings();
    return addServer(s.user, s.password);
  }
  // An account that may read the ERP database and nothing more.
  Server limitedServer() {
    // The pid in the user name avoids clashes between runs; keeping it in user_ lets TearDown drop
    // it.
    user_ = fmt::format("zs_rt_{}", ::getpid());
    auto& admin = erp_.admin();
    (void)admin.exec(bg(), fmt::format("DROP USER IF EXISTS '{}'@'%'", user_));
    // Only SELECT on the scratch database is granted, so the TRIGGER and replication checks in the
    // probes fail while polling can still pass.
    EXPECT_TRUE(admin.exec(bg(), fmt::format("CREATE USER '{}'@'%' IDENTIFIED BY 'limited-pw'", user_)).ok());
    EXPECT_TRUE(admin.exec(bg(), fmt::format("GRANT SELECT ON `{}`.* TO '{}'@'%'", erp_.name(), user_)).ok());
    return addServer(user_, "limited-pw");
  }
  // Creates a connection on the scratch database and returns it reloaded from the store, so fields
  // filled by the store, such as ID, Status and the attached Server, are present.
  Connection addConnection(const Server& srv, const std::string& mode, bool enabled = true) {
    Connection c;
    c.Name = "loja-" + mode;
    c.ServerID = srv.ID;
    c.Database = erp_.name();
    c.ProfileID = "zelto-quelvar-v1";
    c.SyncMode = mode;
    c.Enabled = enabled;
    EXPECT_TRUE(m_->CreateConnection(c).ok());
    if (!enabled) {  // creation may force it on; the store's update keeps what we ask
      c.Enabled = false;
      EXPECT_TRUE(m_->UpdateConnection(c).ok());
    }
    auto loaded = m_->GetConnection(c.ID);
    EXPECT_TRUE(loaded.ok());
    return *loaded;
  }
  // Reads Status straight from the store instead of from a Connection value the test already
  // holds.
  std::string storedStatus(const std::string& id) { return m_->GetConnection(id)->Status; }
  // @@log_bin reads "1" only when binary logging is on; expectations about cdc branch on this.
  bool binlogOn() { return scalar(erp_.admin(), "SELECT @@log_bin") == "1"; }

  testsupport::ScratchDatabase erp_{"zs_conn_rt"};
  std::filesystem::path dir_;
  std::unique_ptr<Manager> m_;
  profile::Profile profile_;
  std::string user_;
};

TEST_F(Runtime, DetectsMariaDBAndStoresIt) {
  auto srv = rootServer();
  auto r = m_->TestAndDetectServer(srv, erp_.name());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->Connected);
  EXPECT_EQ(r->DBType, "mariadb");
  EXPECT_EQ(r->DBVersion, scalar(erp_.admin(), "SELECT VERSION()"));
  EXPECT_EQ(r->Error, "");
  // With binary logging on, detection offers cdc ahead of trigger and polling; without it, cdc is
  // left out.
  if (binlogOn()) EXPECT_EQ(r->SyncMethods, (std::vector<std::string>{"cdc", "trigger", "polling"}));
  else EXPECT_EQ(r->SyncMethods, (std::vector<std::string>{"trigger", "polling"}));
  auto stored = m_->GetServer(srv.ID);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->DBVersion, r->DBVersion);
  EXPECT_EQ(stored->DBTypeDetected, "mariadb");
  // A successful detection also persists its result and timestamp on the stored server.
  EXPECT_FALSE(isZeroTime(stored->LastDetectedAt));
}

TEST_F(Runtime, DetectionOfTypeWithoutClientFailsAndWritesNothing) {
  auto srv = addServer("sa", "pw", "mssql");
  // A prior detection is stored first, so the test can tell "left unchanged" apart from "cleared"
  // after the failed attempt.
  ServerDetectionResult earlier{true, "15.0", "mssql", {}, "older error"};
  ASSERT_TRUE(m_->UpdateServerDetection(srv.ID, &earlier).ok());
  auto before = *m_->GetServer(srv.ID);

  auto r = m_->TestAndDetectServer(srv, "");
  ASSERT_FALSE(r.ok());
  // The failure comes from opening the connection, and none of the four detection fields are
  // overwritten.
  EXPECT_TRUE(startsWith(r.error().text(), "open connection: ")) << r.error().text();
  auto after = *m_->GetServer(srv.ID);
  EXPECT_EQ(after.DBVersion, before.DBVersion);
  EXPECT_EQ(after.DBTypeDetected, before.DBTypeDetected);
  EXPECT_EQ(after.DetectionError, before.DetectionError);
  EXPECT_EQ(after.LastDetectedAt, before.LastDetectedAt);
}

TEST_F(Runtime, WrongPasswordIsAnError) {
  auto s = testsupport::mariadbSettings();
  auto srv = addServer(s.user, "definitely-not-the-password");
  auto r = m_->TestAndDetectServer(srv, "");
  ASSERT_FALSE(r.ok());
  // A bad password fails at ping, and the error text must not echo the password back.
  EXPECT_TRUE(startsWith(r.error().text(), "ping database: ")) << r.error().text();
  EXPECT_EQ(r.error().text().find("definitely-not-the-password"), std::string::npos);
}

TEST_F(Runtime, ProbeReasonsForAnAccountWithoutRights) {
  // Skipped unless binlog is on in ROW format, so the expected cdc reason is the missing
  // replication privilege.
  if (!binlogOn() || scalar(erp_.admin(), "SELECT @@binlog_format") != "ROW") GTEST_SKIP() << "fixture without ROW binlog";
  auto srv = limitedServer();
  const std::string db = erp_.name();
  auto c = addConnection(srv, "auto");

  // Probes come in a fixed order, cdc, trigger, polling; only polling passes for a SELECT-only
  // account.
  auto probes = m_->ProbeModes(c.ID);
  ASSERT_TRUE(probes.ok()) << probes.error().text();
  ASSERT_EQ(probes->size(), 3u);
  EXPECT_EQ(toJson((*probes)[0]), (Json{{"mode", "cdc"}, {"available", false}, {"reason", "sem permissão REPLICATION SLAVE/CLIENT"}}));
  EXPECT_EQ(toJson((*probes)[1]), (Json{{"mode", "trigger"}, {"available", false}, {"reason", "sem permissão TRIGGER no banco " + db}}));
  EXPECT_EQ(toJson((*probes)[2]), (Json{{"mode", "polling"}, {"available", true}}));

  // An explicit cdc or trigger request falls back to polling with a "fallback:" reason naming
  // trigger's failure; auto walks the probe order and reports the last failure before the first
  // passing mode; polling needs no reason; an empty or differently cased mode is treated as
  // unknown.
  struct Case {
    std::string requested, mode, reason;
  } cases[] = {
      {"trigger", "polling", "fallback: trigger indisponível: sem permissão TRIGGER no banco " + db + " (requisitado=trigger)"},
      {"cdc", "polling", "fallback: trigger indisponível: sem permissão TRIGGER no banco " + db + " (requisitado=cdc)"},
      {"auto", "polling", "trigger indisponível: sem permissão TRIGGER no banco " + db + " — polling foi o 1º que passou no probe"},
      {"polling", "polling", ""},
      {"", "polling", "modo \"\" desconhecido — usando Polling"},
      {"CDC", "polling", "modo \"CDC\" desconhecido — usando Polling"},
  };
  for (const auto& k : cases) {
    auto [mode, reason] = m_->resolveEffectiveMode(c, k.requested);
    EXPECT_EQ(mode, k.mode) << k.requested;
    EXPECT_EQ(reason, k.reason) << k.requested;
  }

  // Once TRIGGER is granted, auto stops at trigger and its reason names only cdc's failure, while
  // an explicit trigger request now passes with an empty reason.
  ASSERT_TRUE(erp_.admin().exec(bg(), fmt::format("GRANT TRIGGER ON `{}`.* TO '{}'@'%'", db, user_)).ok());
  auto [mode, reason] = m_->resolveEffectiveMode(c, "auto");
  EXPECT_EQ(mode, "trigger");
  EXPECT_EQ(reason, "cdc indisponível: sem permissão REPLICATION SLAVE/CLIENT — trigger foi o 1º que passou no probe");
  auto [tmode, treason] = m_->resolveEffectiveMode(c, "trigger");
  EXPECT_EQ(tmode, "trigger");
  EXPECT_EQ(treason, "");
}

TEST_F(Runtime, AutoTakesCdcWhenItPassesAndMissingServerFailsProbes) {
  if (!binlogOn() || scalar(erp_.admin(), "SELECT @@binlog_format") != "ROW") GTEST_SKIP() << "fixture without ROW binlog";
  // The root account has replication rights, so auto settles on cdc, the first mode in probe
  // order, with no reason.
  auto c = addConnection(rootServer(), "auto");
  auto [mode, reason] = m_->resolveEffectiveMode(c, "auto");
  EXPECT_EQ(mode, "cdc");
  EXPECT_EQ(reason, "");

  // With the loaded server cleared, the cdc probe fails with a fixed message while the polling
  // probe still passes.
  c.Server.reset();
  EXPECT_EQ(m_->probeMode(c, "cdc").error().text(), "servidor não carregado");
  EXPECT_TRUE(m_->probeMode(c, "polling").ok());
}

TEST_F(Runtime, StartPauseResumeStop) {
  // The mode is chosen so that the probe run at start passes and no fallback reason is recorded.
  auto c = addConnection(rootServer(), binlogOn() ? "cdc" : "trigger");
  const std::string expectMode = c.SyncMode;
  ASSERT_TRUE(m_->StartConnection(c.ID, profile_).ok());
  EXPECT_EQ(storedStatus(c.ID), "active");
  auto stored = *m_->GetConnection(c.ID);
  EXPECT_EQ(stored.EffectiveMode, expectMode);
  EXPECT_EQ(stored.EffectiveModeReason, "");

  auto stats = m_->GetConnectionStats(c.ID);
  ASSERT_TRUE(stats.ok());
  EXPECT_TRUE(stats->IsRunning);
  EXPECT_EQ(stats->CurrentMode, expectMode);  // cdc is reported as cdc even though the worker runs trigger
  EXPECT_EQ(stats->RecordsSynced, 0);

  // A second start is refused while a worker for the connection exists.
  EXPECT_EQ(m_->StartConnection(c.ID, profile_).error().text(), "connection already running");

  // Pausing changes the stored status only; the worker stays and stats still report it running.
  ASSERT_TRUE(m_->PauseConnection(c.ID).ok());
  EXPECT_EQ(storedStatus(c.ID), "paused");
  EXPECT_TRUE(m_->GetConnectionStats(c.ID)->IsRunning);
  ASSERT_TRUE(m_->ResumeConnection(c.ID).ok());
  EXPECT_EQ(storedStatus(c.ID), "active");

  // Stop removes the worker, so stats, pause and resume all fail with "connection not running"
  // until the next start.
  ASSERT_TRUE(m_->StopConnection(c.ID).ok());
  EXPECT_EQ(storedStatus(c.ID), "stopped");
  EXPECT_EQ(m_->GetConnectionStats(c.ID).error().text(), "connection not running");
  EXPECT_EQ(m_->PauseConnection(c.ID).error().text(), "connection not running");
  EXPECT_EQ(m_->ResumeConnection(c.ID).error().text(), "connection not running");

  // Started again after a stop: a fresh worker.
  ASSERT_TRUE(m_->StartConnection(c.ID, profile_).ok());
  EXPECT_TRUE(m_->GetConnectionStats(c.ID)->IsRunning);

  // The queue is drained in order: one event per successful lifecycle call, all tagged with this
  // connection; the refused start and failed calls add nothing.
  std::vector<std::string> types;
  while (auto e = m_->events().poll()) {
    EXPECT_EQ(e->ConnectionID, c.ID);
    types.push_back(e->Type);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"started", "paused", "resumed", "stopped", "started"}));
}

// Each refused start below leaves no worker behind, checked through stats or stored status.
TEST_F(Runtime, RefusedStartsLeaveNoWorker) {
  auto srv = rootServer();
  auto disabled = addConnection(srv, "polling", false);
  EXPECT_EQ(m_->StartConnection(disabled.ID, profile_).error().text(), "connection is disabled");
  EXPECT_FALSE(m_->GetConnectionStats(disabled.ID).ok());

  auto unknown = m_->StartConnection("no-such-id", profile_);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().is(ErrCode::NotFound));

  auto s = testsupport::mariadbSettings();
  auto bad = addConnection(addServer(s.user, "wrong-password"), "polling");
  auto r = m_->StartConnection(bad.ID, profile_);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(startsWith(r.error().text(), "connect: ")) << r.error().text();
  // A connect failure leaves the status at stopped, but the effective mode was already written
  // before connecting.
  EXPECT_EQ(storedStatus(bad.ID), "stopped");
  EXPECT_EQ(m_->GetConnection(bad.ID)->EffectiveMode, "polling");  // stored even though the start failed

  // With this variable set, engine creation fails after connecting, and again no worker remains.
  setenv("ZELTO_SYNC_USE_LEGACY_ENGINE", "true", 1);
  auto legacy = addConnection(srv, "polling");
  r = m_->StartConnection(legacy.ID, profile_);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(startsWith(r.error().text(), "create engine: ")) << r.error().text();
  EXPECT_FALSE(m_->GetConnectionStats(legacy.ID).ok());
  EXPECT_EQ(storedStatus(legacy.ID), "stopped");
}

TEST_F(Runtime, StopWithoutWorkerWritesStopped) {
  auto c = addConnection(rootServer(), "polling");
  // Status is set to active directly, with no worker running, to check that stop still writes
  // stopped.
  m_->updateConnectionStatus(c.ID, "active", "");
  ASSERT_TRUE(m_->StopConnection(c.ID).ok());
  EXPECT_EQ(storedStatus(c.ID), "stopped");
}

TEST_F(Runtime, EventsWithoutReaderAreDropped) {
  auto c = addConnection(rootServer(), "polling");
  ASSERT_TRUE(m_->StartConnection(c.ID, profile_).ok());
  // One "started" plus 160 pause/resume events makes 161; the queue stays at kEventQueueCapacity
  // and "started" is still at the head, so overflow drops the newest events rather than evicting
  // older ones.
  for (int i = 0; i < 80; ++i) {  // 160 events after "started"; none may block
    ASSERT_TRUE(m_->PauseConnection(c.ID).ok());
    ASSERT_TRUE(m_->ResumeConnection(c.ID).ok());
  }
  EXPECT_EQ(m_->events().size(), kEventQueueCapacity);
  ASSERT_TRUE(m_->StopConnection(c.ID).ok());  // its "stopped" is dropped too
  EXPECT_EQ(m_->events().size(), kEventQueueCapacity);
  EXPECT_EQ(m_->events().poll()->Type, "started");
}

}  // namespace
}  // namespace zs::connection
