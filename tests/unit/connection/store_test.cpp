/*
 * Exercises the connection store through Manager: NewManager opens a fresh or pre-existing SQLite
 * file, servers and connections are created, read, updated and deleted, and a second raw handle on
 * the same file inspects or alters rows directly. The StoreTest fixture turns log capture on
 * before opening the manager, so tests can assert on log lines returned by plog::takeCaptured,
 * including those written during migration. Tests cover schema creation and column migration,
 * validation order, secret sealing with a key file beside the database, boolean and timestamp
 * decoding, worker shutdown on delete, error context on SQL failures, and the busy timeout when
 * another handle holds a write transaction.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "connection/manager.h"
#include "connection/watermark.h"
#include "fixture.h"
#include "platform/plog.h"
#include "platform/system.h"

namespace zs::connection {
namespace {

using testing::rawDB;
using testing::rawExec;
using testing::rawScalar;
using testing::TempDir;

// A server that passes every validation rule; the password mixes '@', ':', '/' and '?' so the
// sealing round trip is checked on more than plain letters.
Server sampleServer(std::string name = "erp") {
  Server s;
  s.Name = std::move(name);
  s.Type = "mysql";
  s.Host = "10.0.0.5";
  s.Port = 3306;
  s.Username = "sync";
  s.Password = "p@ss:w/rd?";
  return s;
}

// CreateConnection does not check ServerID against the servers table, so any string works here,
// including an ID with no server.
Connection sampleConnection(const std::string& serverID, std::string name = "loja") {
  Connection c;
  c.Name = std::move(name);
  c.ServerID = serverID;
  c.APIKey = "zk_live_secret_123";
  c.Database = "erp";
  c.ProfileID = "zelto-quelvar-v1";
  c.SyncMode = "auto";
  c.Enabled = true;
  return c;
}

class StoreTest : public ::testing::Test {
 protected:
  // Capture starts before NewManager so the migration log lines written while opening the file are
  // available to the test.
  void SetUp() override {
    plog::captureForTest(true);
    auto m = NewManager(path());
    ASSERT_TRUE(m.ok()) << m.error().text();
    m_ = std::move(*m);
  }
  // The manager is released first and capture turned off after, reversing SetUp's order.
  void TearDown() override {
    m_.reset();
    plog::captureForTest(false);
  }
  std::string path() const { return dir_.file("connections.db"); }
  // CreateServer fills s.ID only on success, so a failure returns an empty ID; EXPECT rather than
  // ASSERT lets the calling test carry on.
  std::string addServer(Server s = sampleServer()) {
    auto st = m_->CreateServer(s);
    EXPECT_TRUE(st.ok()) << st.error().text();
    return s.ID;
  }
  std::string addConnection(const std::string& serverID, std::string name = "loja") {
    auto c = sampleConnection(serverID, std::move(name));
    auto st = m_->CreateConnection(c);
    EXPECT_TRUE(st.ok()) << st.error().text();
    return c.ID;
  }

  TempDir dir_;
  std::unique_ptr<Manager> m_;
};

// Three tables and three indexes must exist after the first open. Migration ALTER TABLE statements
// run even on a fresh schema, and exactly two of them hit "duplicate column name", which the
// manager logs as expected. Reopening logs the same two lines again.
TEST_F(StoreTest, FreshFileHasSchemaAndReopensWithLoggedMigrations) {
  std::string log = plog::takeCaptured();
  auto raw = rawDB(path());
  for (const char* name : {"servers", "connections", "sync_watermarks", "idx_connections_server",
                           "idx_connections_status", "idx_sync_watermarks_conn"})
    EXPECT_EQ(rawScalar(*raw, "SELECT name FROM sqlite_master WHERE name = ?", {sql::Value::bytes(name)}), name);
  // Counts overlapping matches by restarting one character past each hit, e.g. needle "aa" in
  // "aaa" gives 2.
  auto count = [](const std::string& s, const std::string& needle) {
    size_t n = 0;
    for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) n++;
    return n;
  };
  EXPECT_EQ(count(log, "[Manager] ALTER TABLE (esperado se já aplicado): duplicate column name"), 2u) << log;

  // Close releases the file so the second NewManager performs a full open and migration again.
  ASSERT_TRUE(m_->Close().ok());
  auto again = NewManager(path());
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(count(plog::takeCaptured(), "[Manager] ALTER TABLE (esperado se já aplicado)"), 2u);
}

// Opening a file whose tables lack the newer columns adds them without losing rows. The new
// columns read back empty, and a password stored without kSecretPrefix is returned unchanged.
TEST(StoreMigration, OlderFileGainsMissingColumnsAndKeepsRows) {
  TempDir dir;
  std::string path = dir.file("connections.db");
  {
    auto raw = rawDB(path);
    // Shape of a file written before detection, profile documents, effective modes and resume points.
    rawExec(*raw,
            "CREATE TABLE servers (id TEXT PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL, host TEXT NOT NULL,"
            " port INTEGER NOT NULL, username TEXT NOT NULL, password TEXT NOT NULL, ssl INTEGER DEFAULT 0,"
            " created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
            "CREATE TABLE connections (id TEXT PRIMARY KEY, name TEXT NOT NULL, server_id TEXT NOT NULL,"
            " database TEXT, profile_id TEXT, sync_mode TEXT DEFAULT 'auto', enabled INTEGER DEFAULT 1,"
            " status TEXT DEFAULT 'stopped', last_sync TIMESTAMP, next_sync TIMESTAMP,"
            " error_count INTEGER DEFAULT 0, last_error TEXT,"
            " created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
            "CREATE TABLE sync_watermarks (connection_id TEXT NOT NULL, target TEXT NOT NULL,"
            " last_sync_at TIMESTAMP, profile_version TEXT, purge_epoch TIMESTAMP,"
            " updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY (connection_id, target));"
            "INSERT INTO servers (id, name, type, host, port, username, password, ssl)"
            " VALUES ('s1', 'old', 'mysql', 'h', 3306, 'u', 'clear-pass', 1);"
            "INSERT INTO connections (id, name, server_id, database, profile_id, last_sync)"
            " VALUES ('c1', 'velha', 's1', 'erp', 'p', '2024-05-01 10:20:30');"
            "INSERT INTO sync_watermarks (connection_id, target, last_sync_at)"
            " VALUES ('c1', 'vendas', '2024-05-01 10:00:00.25 +0000 UTC')");
    // Released before NewManager opens the same file.
    raw->close();
  }
  auto m = NewManager(path);
  ASSERT_TRUE(m.ok()) << m.error().text();
  auto c = (*m)->GetConnection("c1");
  ASSERT_TRUE(c.ok()) << c.error().text();
  // Columns added by migration have no stored value and read as empty strings.
  EXPECT_EQ(c->EffectiveMode, "");
  EXPECT_EQ(c->ProfileJSON, "");
  EXPECT_EQ(c->APIKey, "");
  EXPECT_TRUE(c->Enabled);
  // A stored time with no zone, "2024-05-01 10:20:30", is read as UTC.
  EXPECT_EQ(c->LastSync, testing::utc(2024, 5, 1, 10, 20, 30));
  ASSERT_TRUE(c->Server.has_value());
  EXPECT_EQ(c->Server->Password, "clear-pass");  // written in clear by the older version
  EXPECT_TRUE(c->Server->SSL);

  auto w = GetWatermark((*m)->db(), "c1", "vendas");
  ASSERT_TRUE(w.ok()) << w.error().text();
  // The ".25" fraction in the stored watermark becomes 250000000 nanoseconds.
  EXPECT_EQ(w->LastSyncAt, testing::utc(2024, 5, 1, 10, 0, 0, 250000000));
  // Writing a resume point needs a column the original table lacked, so success shows the
  // migration added it.
  ASSERT_TRUE(SaveResumePoint((*m)->db(), "c1", "vendas", testing::utc(2024, 5, 2, 0, 0, 0), "3").ok());

  // Writes that touch every migrated column now succeed.
  c->ProfileVersion = "3";
  // UpdateConnection writes the migrated columns as well, and the list reads the new profile
  // version back.
  ASSERT_TRUE((*m)->UpdateConnection(*c).ok());
  auto list = (*m)->ListConnections();
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ProfileVersion, "3");
}

// Each invalid input produces exactly one error, for the first rule that fails. It carries a
// ValidationError detail naming the field and leaves the ID empty. With name and host both empty,
// the name is reported, so the name check runs before the host check.
TEST_F(StoreTest, ValidationReturnsFirstFailingRule) {
  struct Case {
    const char* name;
    std::function<void(Server&)> edit;
    const char* field;
    const char* message;
  };
  std::vector<Case> cases = {
      {"port zero", [](Server& s) { s.Port = 0; }, "port", "porta inválida"},
      {"negative port", [](Server& s) { s.Port = -1; }, "port", "porta inválida"},
      {"name and host empty", [](Server& s) { s.Name = ""; s.Host = ""; }, "name", "nome é obrigatório"},
      {"host empty", [](Server& s) { s.Host = ""; }, "host", "host é obrigatório"},
      {"user empty", [](Server& s) { s.Username = ""; }, "username", "usuário é obrigatório"},
  };
  for (const auto& c : cases) {
    Server s = sampleServer();
    c.edit(s);
    auto st = m_->CreateServer(s);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().text(), c.message) << c.name;
    // detail<ValidationError>() returns a pointer that is null when the error carries no such
    // detail.
    ASSERT_NE(st.error().detail<ValidationError>(), nullptr) << c.name;
    EXPECT_EQ(st.error().detail<ValidationError>()->Field, c.field) << c.name;
    EXPECT_TRUE(s.ID.empty()) << c.name;
  }

  struct ConnCase {
    std::function<void(Connection&)> edit;
    const char* message;
  };
  // Emptying both name and profile reports the name, so the name is checked before the profile.
  std::vector<ConnCase> conn = {
      {[](Connection& c) { c.Name = ""; c.ProfileID = ""; }, "nome é obrigatório"},
      {[](Connection& c) { c.ServerID = ""; }, "servidor é obrigatório"},
      {[](Connection& c) { c.Database = ""; }, "banco de dados é obrigatório"},
      {[](Connection& c) { c.ProfileID = ""; }, "perfil é obrigatório"},
  };
  for (const auto& c : conn) {
    Connection x = sampleConnection("any");
    c.edit(x);
    auto st = m_->CreateConnection(x);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), c.message);
  }
  // None of the rejected connections reached the table.
  auto list = m_->ListConnections();
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
}

// Passwords and API keys are stored with kSecretPrefix and without their clear text, under a key
// kept in secret.key beside the database. A second manager reads them back in clear, and a
// prefixed value that does not open under that key is refused.
TEST_F(StoreTest, SecretsAreProtectedAtRestAndReturnedInClear) {
  std::string serverID = addServer();
  std::string connID = addConnection(serverID);

  auto raw = rawDB(path());
  std::string storedPassword = rawScalar(*raw, "SELECT password FROM servers");
  std::string storedKey = rawScalar(*raw, "SELECT api_key FROM connections");
  for (const auto& stored : {storedPassword, storedKey}) {
    EXPECT_TRUE(startsWith(stored, kSecretPrefix)) << stored;
    EXPECT_EQ(stored.find("p@ss"), std::string::npos);
    EXPECT_EQ(stored.find("secret_123"), std::string::npos);
  }
  // The key file must be readable and writable by its owner only (0600).
  struct stat st {};
  ASSERT_EQ(stat(dir_.file("secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto listed = m_->ListServers();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  // ListServers blanks passwords even though GetServer returns them.
  EXPECT_EQ((*listed)[0].Password, "");

  // Another process on the same machine (a fresh store object) reads the same values.
  m_.reset();
  auto other = NewManager(path());
  ASSERT_TRUE(other.ok());
  auto s = (*other)->GetServer(serverID);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->Password, "p@ss:w/rd?");
  auto c = (*other)->GetConnection(connID);
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->APIKey, "zk_live_secret_123");
  ASSERT_TRUE(c->Server.has_value());
  EXPECT_EQ(c->Server->Password, "p@ss:w/rd?");  // callers open the ERP database with it
  // JSON output blanks the nested server password even though the struct holds it in clear.
  EXPECT_EQ(toJson(*c)["server"]["password"], "");

  // A value sealed under another key fails loudly instead of being handed out as a password.
  rawExec(*raw, "UPDATE servers SET password = ?",
          {sql::Value::bytes(std::string(kSecretPrefix) + "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")});
  // GetServer reports the failure, while GetConnection still succeeds and simply omits its Server.
  EXPECT_FALSE((*other)->GetServer(serverID).ok());
  auto withoutServer = (*other)->GetConnection(connID);
  ASSERT_TRUE(withoutServer.ok());
  EXPECT_FALSE(withoutServer->Server.has_value());
}

// ListConnections sorts by name: "a-orfa" comes first although it was added second. A connection
// whose server is missing still gets a Server with an empty name. The list carries only the
// server's name and type (Host is empty), decrypts the API key, and new rows default to "stopped".
TEST_F(StoreTest, ListConnectionsCarriesServerNameAndType) {
  std::string serverID = addServer(sampleServer("Matriz"));
  addConnection(serverID, "b-loja");
  addConnection("missing-server", "a-orfa");
  auto list = m_->ListConnections();
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "a-orfa");
  ASSERT_TRUE((*list)[0].Server.has_value());
  EXPECT_EQ((*list)[0].Server->Name, "");
  EXPECT_EQ((*list)[1].Server->Name, "Matriz");
  EXPECT_EQ((*list)[1].Server->Type, "mysql");
  EXPECT_EQ((*list)[1].Server->Host, "");
  EXPECT_EQ((*list)[1].APIKey, "zk_live_secret_123");
  EXPECT_EQ((*list)[1].Status, "stopped");
  EXPECT_NE(plog::takeCaptured().find("[Manager] ListConnections: found 2 connections"), std::string::npos);
}

// DeleteServer counts the connections that reference the server and refuses while any exist,
// putting the count in the message. Once the connection is gone the delete succeeds, and deleting
// an unknown ID is not an error.
TEST_F(StoreTest, DeleteServerRefusedWhileConnectionsUseIt) {
  std::string serverID = addServer();
  std::string connID = addConnection(serverID);
  auto st = m_->DeleteServer(serverID);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "não pode excluir: servidor tem 1 conexão(ões) ativa(s)");
  EXPECT_TRUE(m_->GetServer(serverID).ok());

  ASSERT_TRUE(m_->DeleteConnection(connID).ok());
  EXPECT_TRUE(m_->DeleteServer(serverID).ok());
  // Missing rows are reported with ErrCode::NotFound.
  EXPECT_TRUE(m_->GetServer(serverID).error().is(ErrCode::NotFound));
  EXPECT_TRUE(m_->GetConnection(connID).error().is(ErrCode::NotFound));
  EXPECT_TRUE(m_->DeleteServer("never-existed").ok());
}

// Only a stored 1 decodes as true; 2, 0, -1 and NULL all read as false. This holds for
// connections.enabled and servers.ssl, through both GetConnection and ListConnections.
TEST_F(StoreTest, StoredBooleansAreTrueOnlyForOne) {
  std::string serverID = addServer();
  std::string id = addConnection(serverID);
  auto raw = rawDB(path());
  for (auto [stored, want] : std::vector<std::pair<const char*, bool>>{
           {"1", true}, {"2", false}, {"0", false}, {"-1", false}, {"NULL", false}}) {
    // The value is spliced in as SQL text, so "NULL" stores a real NULL rather than the string.
    rawExec(*raw, std::string("UPDATE connections SET enabled = ") + stored);
    rawExec(*raw, std::string("UPDATE servers SET ssl = ") + stored);
    auto c = m_->GetConnection(id);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->Enabled, want) << stored;
    EXPECT_EQ(c->Server->SSL, want) << stored;
    auto list = m_->ListConnections();
    ASSERT_TRUE(list.ok());
    EXPECT_EQ((*list)[0].Enabled, want) << stored;
  }
  // GetConnection logs the raw stored value alongside the decoded flag.
  EXPECT_NE(plog::takeCaptured().find("[Manager] GetConnection: id=" + id + ", enabled=2 -> c.Enabled=false"),
            std::string::npos);
}

// Every accepted text form of the same instant reads as 12:34:56 UTC. For example, "09:34:56
// -0300" plus three hours gives 12:34:56. The "m=+12.5" suffix is ignored, and a zoneless value is
// taken as UTC. A NULL next_sync reads as zero time.
TEST_F(StoreTest, TimeColumnsReadEveryStoredForm) {
  std::string id = addConnection(addServer());
  auto raw = rawDB(path());
  SysTime want = testing::utc(2025, 3, 1, 12, 34, 56);
  for (const char* stored : {"2025-03-01 12:34:56 +0000 UTC", "2025-03-01 09:34:56 -0300 -03",
                             "2025-03-01 09:34:56 -0300 -03 m=+12.5", "2025-03-01 12:34:56", "2025-03-01T12:34:56Z",
                             "2025-03-01T09:34:56-03:00", "2025-03-01 12:34:56.000+00:00"}) {
    rawExec(*raw, "UPDATE connections SET last_sync = ?, next_sync = NULL", {sql::Value::bytes(stored)});
    auto c = m_->GetConnection(id);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->LastSync, want) << stored;
    EXPECT_TRUE(isZeroTime(c->NextSync));
  }
  // What the store writes reads back exactly, fraction included.
  SysTime when = testing::utc(2025, 3, 1, 12, 34, 56, 123456789);
  ASSERT_TRUE(m_->UpdateConnectionLastSync(id, when).ok());
  // The store writes all nine fraction digits plus "+0000 UTC", so nanoseconds survive the round
  // trip.
  EXPECT_EQ(rawScalar(*raw, "SELECT last_sync FROM connections"), "2025-03-01 12:34:56.123456789 +0000 UTC");
  EXPECT_EQ(m_->GetConnection(id)->LastSync, when);
}

// UpdateConnectionLastSync changes the status only when it is "error": it becomes "active" and
// last_error is cleared. "paused" and "active" keep their error text. error_count stays at 3 in
// every case.
TEST_F(StoreTest, LastSyncClearsOnlyTheErrorStatus) {
  std::string id = addConnection(addServer());
  auto raw = rawDB(path());
  struct Case {
    const char* status;
    const char* wantStatus;
    const char* wantError;
  };
  // Cases run in order on the same row; each one resets status, last_error and error_count first,
  // so earlier cases do not leak into later ones.
  for (auto c : {Case{"paused", "paused", "boom"}, Case{"error", "active", ""}, Case{"active", "active", "boom"}}) {
    rawExec(*raw, "UPDATE connections SET status = ?, last_error = 'boom', error_count = 3",
            {sql::Value::bytes(c.status)});
    ASSERT_TRUE(m_->UpdateConnectionLastSync(id, std::chrono::system_clock::now()).ok());
    auto got = m_->GetConnection(id);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->Status, c.wantStatus) << c.status;
    EXPECT_EQ(got->LastError, c.wantError) << c.status;
    EXPECT_EQ(got->ErrorCount, 3) << c.status;
  }
}

// UpdateConnection writes name, API key, enabled and sync mode, including an empty mode. It leaves
// status, effective_mode, the profile JSON and the recommended mode as stored. Updating an unknown
// ID matches no row and still reports success.
TEST_F(StoreTest, UpdateConnectionTouchesOnlyEditableColumns) {
  std::string serverID = addServer();
  Connection c = sampleConnection(serverID);
  c.ProfileJSON = R"({"id":"x"})";
  c.RecommendedMode = "trigger";
  ASSERT_TRUE(m_->CreateConnection(c).ok());
  auto raw = rawDB(path());
  // These columns are changed behind the manager's back to prove the update does not overwrite
  // them.
  rawExec(*raw, "UPDATE connections SET status = 'active', effective_mode = 'polling'");

  c.Name = "renomeada";
  c.APIKey = "novo";
  c.Enabled = false;
  c.SyncMode = "";
  // Set only to show UpdateConnection ignores it; the stored JSON stays as created.
  c.ProfileJSON = "ignored";
  ASSERT_TRUE(m_->UpdateConnection(c).ok());
  auto got = m_->GetConnection(c.ID);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Name, "renomeada");
  EXPECT_EQ(got->APIKey, "novo");
  EXPECT_FALSE(got->Enabled);
  EXPECT_EQ(got->SyncMode, "");
  EXPECT_EQ(got->Status, "active");
  EXPECT_EQ(got->EffectiveMode, "polling");
  EXPECT_EQ(got->ProfileJSON, R"({"id":"x"})");
  EXPECT_EQ(got->RecommendedMode, "trigger");

  Connection ghost = sampleConnection(serverID);
  ghost.ID = "nope";
  EXPECT_TRUE(m_->UpdateConnection(ghost).ok());
}

// Counts Stop calls, and IsRunning turns false once Stop has run; the other hooks do nothing.
class FakeWorker : public WorkerHandle {
 public:
  bool IsRunning() const override { return !stopped; }
  void Stop() override { stops++; stopped = true; }
  void Pause() override {}
  void Resume() override {}
  ConnectionStats GetStats() const override { return {}; }
  int stops = 0;
  bool stopped = false;
};

// DeleteConnection stops the registered worker exactly once, removes its registry entry and drops
// only that connection's watermarks. StopConnection records "stopped" even with no worker. Close
// stops workers but leaves the stored statuses alone.
TEST_F(StoreTest, DeleteConnectionStopsWorkerAndDropsWatermarks) {
  std::string id = addConnection(addServer());
  std::string other = addConnection(addServer(sampleServer("b")), "outra");
  auto worker = std::make_shared<FakeWorker>();
  {
    // The registry is modified while holding registryMutex.
    std::unique_lock lock(m_->registryMutex());
    m_->registry()[id] = worker;
  }
  auto raw = rawDB(path());
  rawExec(*raw, "UPDATE connections SET status = 'active'");
  ASSERT_TRUE(SaveWatermark(m_->db(), id, "vendas", testing::utc(2025, 1, 1, 0, 0, 0), "1", {}).ok());
  ASSERT_TRUE(SaveWatermark(m_->db(), other, "vendas", testing::utc(2025, 1, 1, 0, 0, 0), "1", {}).ok());

  ASSERT_TRUE(m_->DeleteConnection(id).ok());
  EXPECT_EQ(worker->stops, 1);
  EXPECT_TRUE(m_->registry().empty());
  EXPECT_EQ(rawScalar(*raw, "SELECT COUNT(*) FROM sync_watermarks WHERE connection_id = ?", {sql::Value::bytes(id)}), "0");
  // The other connection's watermark row survives.
  EXPECT_EQ(rawScalar(*raw, "SELECT COUNT(*) FROM sync_watermarks"), "1");

  // Without a worker, stopping still records the status.
  ASSERT_TRUE(m_->StopConnection(other).ok());
  EXPECT_EQ(m_->GetConnection(other)->Status, "stopped");

  // Shutdown stops workers but leaves statuses as they were.
  rawExec(*raw, "UPDATE connections SET status = 'active'");
  auto w2 = std::make_shared<FakeWorker>();
  m_->registry()[other] = w2;
  ASSERT_TRUE(m_->Close().ok());
  EXPECT_EQ(w2->stops, 1);
  // Only one connection remains, so this single value is its status.
  EXPECT_EQ(rawScalar(*raw, "SELECT status FROM connections"), "active");
}

// Failures wrap the SQLite message with a prefix naming the operation and, for watermarks, the
// connection/target pair. UpdateConnectionLastSync also writes its failure to the log.
TEST_F(StoreTest, SqlFailuresCarryTheirContext) {
  std::string id = addConnection(addServer());
  auto raw = rawDB(path());
  // Renaming the table makes every query against "connections" fail with "no such table".
  rawExec(*raw, "DROP TABLE sync_watermarks; ALTER TABLE connections RENAME TO connections_gone");
  // DeleteServer fails at its connection-count query, before any delete is attempted.
  auto st = m_->DeleteServer("x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "check connections: no such table: connections");
  auto w = SaveWatermark(m_->db(), "c1", "vendas", testing::utc(2025, 1, 1, 0, 0, 0), "1", {});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text(), "salvar watermark (c1/vendas): no such table: sync_watermarks");
  auto g = GetWatermark(m_->db(), "c1", "vendas");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().text(), "ler watermark (c1/vendas): no such table: sync_watermarks");
  auto last = m_->UpdateConnectionLastSync(id, std::chrono::system_clock::now());
  ASSERT_FALSE(last.ok());
  EXPECT_NE(plog::takeCaptured().find("[Manager] UpdateConnectionLastSync: ERROR: no such table: connections"),
            std::string::npos);
}

// A 4096-byte file of 'x' is not SQLite, so NewManager returns an error carrying SQLite's "not a
// database" text.
TEST(StoreOpen, UnusableFileFailsCleanly) {
  TempDir dir;
  std::string path = dir.file("connections.db");
  ASSERT_TRUE(sys::writeFileAtomic(path, std::string(4096, 'x'), 0600).ok());
  auto m = NewManager(path);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().text().find("not a database"), std::string::npos) << m.error().text();
}

// The raw handle's open transaction has written a row, so it holds a write lock on the file.
// CreateServer waits out the busy timeout, at least four seconds, then fails with "database is
// locked". After rollback, the next create succeeds.
TEST_F(StoreTest, LockedFileWaitsThenFails) {
  auto other = rawDB(path());
  auto tx = other->begin(Context::background());
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->exec(Context::background(), "INSERT INTO sync_watermarks (connection_id, target) VALUES ('x', 'y')").ok());

  auto start = std::chrono::steady_clock::now();
  Server s = sampleServer();
  auto st = m_->CreateServer(s);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("database is locked"), std::string::npos) << st.error().text();
  EXPECT_GE(waited, std::chrono::seconds(4));  // the busy timeout was honoured, not skipped

  // Rollback releases the write lock held since the INSERT.
  ASSERT_TRUE((*tx)->rollback().ok());
  Server again = sampleServer();
  EXPECT_TRUE(m_->CreateServer(again).ok());
}

}  // namespace
}  // namespace zs::connection
