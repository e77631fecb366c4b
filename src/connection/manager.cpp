/*
 * Keeps database servers and sync connections in a local SQL store and tracks one worker handle
 * per running connection. NewManager opens the store, puts the secret key file in the same
 * directory, and creates or upgrades the schema. Writes of servers and connections protect
 * passwords and API keys first, and Get and List methods unprotect them on read. The worker
 * registry maps connection IDs to handles under workersMu_, and Close runs once, stopping all
 * workers and waiting for background work before closing the database.
 */
#include "connection/manager.h"

#include <filesystem>
#include <mutex>

#include "connection/watermark.h"
#include "platform/crypto.h"
#include "platform/plog.h"
#include "platform/sql/local_db.h"

namespace zs::connection {

namespace {

// Every store call in this file runs under this background context rather than one supplied by a
// caller.
Context bg() { return Context::background(); }
sql::Value text(const std::string& s) { return sql::Value::bytes(s); }
sql::Value integer(int64_t v) { return sql::Value::integer(v); }
SysTime now() { return std::chrono::system_clock::now(); }
const char* boolText(bool b) { return b ? "true" : "false"; }

// e.g. "data/conn.db" gives "data/secret.key"; a bare file name has an empty parent and gives
// "secret.key" relative to the working directory.
std::string keyPathBeside(const std::string& dbPath) {
  std::filesystem::path p(dbPath);
  return (p.parent_path() / "secret.key").string();
}

// Run as one script; IF NOT EXISTS makes a rerun on an existing file a no-op. New files get every
// column here, which is why the migrations below then fail on them.
const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS servers ("
    " id TEXT PRIMARY KEY,"
    " name TEXT NOT NULL,"
    " type TEXT NOT NULL,"
    " host TEXT NOT NULL,"
    " port INTEGER NOT NULL,"
    " username TEXT NOT NULL,"
    " password TEXT NOT NULL,"
    " ssl INTEGER DEFAULT 0,"
    " db_version TEXT,"
    " db_type_detected TEXT,"
    " detection_error TEXT,"
    " last_detected_at TIMESTAMP,"
    " created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
    " updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)",
    "CREATE TABLE IF NOT EXISTS connections ("
    " id TEXT PRIMARY KEY,"
    " name TEXT NOT NULL,"
    " server_id TEXT NOT NULL,"
    " api_key TEXT,"
    " database TEXT,"
    " profile_id TEXT,"
    " profile_version TEXT,"
    " sync_mode TEXT DEFAULT 'auto',"
    " enabled INTEGER DEFAULT 1,"
    " status TEXT DEFAULT 'stopped',"
    " last_sync TIMESTAMP,"
    " next_sync TIMESTAMP,"
    " error_count INTEGER DEFAULT 0,"
    " last_error TEXT,"
    " db_version TEXT,"
    " db_type_detected TEXT,"
    " recommended_mode TEXT,"
    " worker_id TEXT,"
    " profile_json TEXT,"
    " effective_mode TEXT,"
    " effective_mode_reason TEXT,"
    " created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
    " updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
    " FOREIGN KEY (server_id) REFERENCES servers(id))",
    "CREATE INDEX IF NOT EXISTS idx_connections_server ON connections(server_id)",
    "CREATE INDEX IF NOT EXISTS idx_connections_status ON connections(status)",
};

// Columns added after the first release; a file that already has them refuses each one.
const char* kLoggedMigrations[] = {
    "ALTER TABLE connections ADD COLUMN effective_mode TEXT",
    "ALTER TABLE connections ADD COLUMN effective_mode_reason TEXT",
};
// Same purpose as the logged list, but failures here are discarded without a log line.
const char* kSilentMigrations[] = {
    "ALTER TABLE servers ADD COLUMN db_version TEXT",
    "ALTER TABLE servers ADD COLUMN db_type_detected TEXT",
    "ALTER TABLE servers ADD COLUMN detection_error TEXT",
    "ALTER TABLE servers ADD COLUMN last_detected_at TIMESTAMP",
    "ALTER TABLE connections ADD COLUMN api_key TEXT",
    "ALTER TABLE connections ADD COLUMN profile_version TEXT",
    "ALTER TABLE connections ADD COLUMN db_version TEXT",
    "ALTER TABLE connections ADD COLUMN db_type_detected TEXT",
    "ALTER TABLE connections ADD COLUMN recommended_mode TEXT",
    "ALTER TABLE connections ADD COLUMN worker_id TEXT",
    "ALTER TABLE connections ADD COLUMN profile_json TEXT",
};

// Reads the single row of a query; nullopt when there is none.
Result<std::optional<std::vector<sql::Value>>> queryRow(sql::DB& db, std::string_view q, const std::vector<sql::Value>& args) {
  // Only the first row is read; any further rows are ignored.
  auto rows = db.query(bg(), q, args);
  if (!rows.ok()) return rows.error();
  auto has = (*rows)->next();
  if (!has.ok()) return has.error();
  if (!*has) return std::optional<std::vector<sql::Value>>();
  return std::optional<std::vector<sql::Value>>((*rows)->row());
}

}  // namespace

// Carries ErrCode::NotFound so callers can tell a missing id apart from a failed query.
Error noRowsError() { return Error("sql: no rows in result set", ErrCode::NotFound); }

Manager::Manager(std::shared_ptr<sql::DB> db, std::string keyPath)
    : db_(std::move(db)), secrets_(std::move(keyPath)), events_(std::make_shared<EventQueue>(kEventQueueCapacity)) {}

// Close returns at once when already closed, so the destructor is harmless after an explicit Close
// or after a failed NewManager.
Manager::~Manager() { (void)Close(); }

Result<std::unique_ptr<Manager>> Manager::NewManager(const std::string& path) {
  auto db = sql::OpenLocalDB(path);
  if (!db.ok()) return db.error();
  std::unique_ptr<Manager> m(new Manager(*db, keyPathBeside(path)));
  // On schema failure the database is closed and closed_ is set before returning, so the
  // destructor run when m goes out of scope skips StopAll and a second close.
  if (auto st = m->createTables(); !st.ok()) {
    m->db_->close();
    m->closed_ = true;
    return st.error();
  }
  return m;
}

// Base tables first, then ALTERs for later columns, whose errors are expected on files that
// already have them; only a failure of the base script or of the watermark schema fails
// NewManager.
Status Manager::createTables() {
  std::string script;
  for (const char* stmt : kSchema) script += std::string(stmt) + ";\n";
  if (auto r = db_->exec(bg(), script); !r.ok()) return r.error();
  for (const char* stmt : kLoggedMigrations) {
    auto r = db_->exec(bg(), stmt);
    if (!r.ok()) ZLOG("[Manager] ALTER TABLE (esperado se já aplicado): {}", r.error());
  }
  for (const char* stmt : kSilentMigrations) (void)db_->exec(bg(), stmt);
  return ensureWatermarkSchema(*db_);
}

Status Manager::Close() {
  // exchange returns the previous value, so only the first caller proceeds and later calls succeed
  // at once. Workers are stopped before waiting on background work, so nothing is still using the
  // database when it closes.
  if (closed_.exchange(true)) return {};
  StopAll();
  background_.wait();
  db_->close();
  return {};
}

// ---- servers --------------------------------------------------------------------------------

Status Manager::CreateServer(Server& s) {
  // A validation or protection failure leaves s untouched; ID and timestamps are then written into
  // s before the INSERT, so they are set even if the INSERT fails.
  if (auto st = s.Validate(); !st.ok()) return st;
  auto password = secrets_.protect(s.Password);
  if (!password.ok()) return password.error();
  s.ID = crypto::uuidV4();
  s.CreatedAt = s.UpdatedAt = now();
  auto r = db_->exec(bg(),
                     "INSERT INTO servers (id, name, type, host, port, username, password, ssl, db_version, "
                     "db_type_detected, detection_error, last_detected_at, created_at, updated_at) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {text(s.ID), text(s.Name), text(s.Type), text(s.Host), integer(s.Port), text(s.Username),
                      text(*password), integer(s.SSL ? 1 : 0), text(s.DBVersion), text(s.DBTypeDetected),
                      text(s.DetectionError), timeArg(s.LastDetectedAt), timeArg(s.CreatedAt), timeArg(s.UpdatedAt)});
  if (!r.ok()) return r.error();
  return {};
}

// Only this read unprotects the password; a stored value that cannot be unprotected makes the
// whole call fail.
Result<Server> Manager::GetServer(const std::string& id) {
  auto row = queryRow(*db_,
                      "SELECT id, name, type, host, port, username, password, ssl, db_version, db_type_detected, "
                      "detection_error, last_detected_at FROM servers WHERE id = ?",
                      {text(id)});
  if (!row.ok()) return row.error();
  if (!*row) return noRowsError();
  const auto& v = **row;
  Server s;
  s.ID = readText(v[0]);
  s.Name = readText(v[1]);
  s.Type = readText(v[2]);
  s.Host = readText(v[3]);
  s.Port = static_cast<int>(readInt(v[4]));
  s.Username = readText(v[5]);
  auto password = secrets_.unprotect(readText(v[6]));
  if (!password.ok()) return password.error();
  s.Password = std::move(*password);
  s.SSL = readBool(v[7]);
  s.DBVersion = readText(v[8]);
  s.DBTypeDetected = readText(v[9]);
  s.DetectionError = readText(v[10]);
  s.LastDetectedAt = readTime(v[11]);
  return s;
}

// The password column is not selected, so listed servers always carry an empty Password; rows with
// fewer than 11 columns are skipped.
Result<std::vector<Server>> Manager::ListServers() {
  auto rows = db_->query(bg(),
                         "SELECT id, name, type, host, port, username, ssl, db_version, db_type_detected, "
                         "detection_error, last_detected_at FROM servers ORDER BY name");
  if (!rows.ok()) return rows.error();
  std::vector<Server> out;
  for (;;) {
    auto has = (*rows)->next();
    if (!has.ok()) return has.error();
    if (!*has) break;
    const auto& v = (*rows)->row();
    if (v.size() < 11) continue;
    Server s;
    s.ID = readText(v[0]);
    s.Name = readText(v[1]);
    s.Type = readText(v[2]);
    s.Host = readText(v[3]);
    s.Port = static_cast<int>(readInt(v[4]));
    s.Username = readText(v[5]);
    s.SSL = readBool(v[6]);
    s.DBVersion = readText(v[7]);
    s.DBTypeDetected = readText(v[8]);
    s.DetectionError = readText(v[9]);
    s.LastDetectedAt = readTime(v[10]);
    out.push_back(std::move(s));
  }
  return out;
}

// Refuses while any connection references the server, whatever its status, since
// connections.server_id is a foreign key to servers.
Status Manager::DeleteServer(const std::string& id) {
  auto row = queryRow(*db_, "SELECT COUNT(*) FROM connections WHERE server_id = ?", {text(id)});
  if (!row.ok()) return Error::wrap("check connections", row.error());
  int64_t count = *row ? readInt((**row)[0]) : 0;
  if (count > 0) return errorf("não pode excluir: servidor tem {} conexão(ões) ativa(s)", count);
  auto r = db_->exec(bg(), "DELETE FROM servers WHERE id = ?", {text(id)});
  if (!r.ok()) return r.error();
  return {};
}

// ---- connections ----------------------------------------------------------------------------

Status Manager::CreateConnection(Connection& c) {
  // New connections always start with status stopped, whatever the caller set; the store gets the
  // protected API key while c keeps the clear one.
  if (auto st = c.Validate(); !st.ok()) return st;
  auto apiKey = secrets_.protect(c.APIKey);
  if (!apiKey.ok()) return apiKey.error();
  c.ID = crypto::uuidV4();
  c.Status = status::Stopped;
  c.CreatedAt = c.UpdatedAt = now();
  int enabled = c.Enabled ? 1 : 0;
  ZLOG("[Manager] CreateConnection: saving enabled={} (c.Enabled={})", enabled, boolText(c.Enabled));
  auto r = db_->exec(bg(),
                     "INSERT INTO connections (id, name, server_id, api_key, database, profile_id, profile_version, "
                     "sync_mode, enabled, status, db_version, db_type_detected, recommended_mode, worker_id, "
                     "profile_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {text(c.ID), text(c.Name), text(c.ServerID), text(*apiKey), text(c.Database), text(c.ProfileID),
                      text(c.ProfileVersion), text(c.SyncMode), integer(enabled), text(c.Status), text(c.DBVersion),
                      text(c.DBTypeDetected), text(c.RecommendedMode), text(c.WorkerID), text(c.ProfileJSON),
                      timeArg(c.CreatedAt), timeArg(c.UpdatedAt)});
  if (!r.ok()) return r.error();
  return {};
}

// Column positions differ from ListConnections because created_at sits at index 14 here. The
// server, password included, comes from GetServer; if that fails, c.Server stays default and the
// connection is still returned.
Result<Connection> Manager::GetConnection(const std::string& id) {
  auto row = queryRow(*db_,
                      "SELECT id, name, server_id, api_key, database, profile_id, profile_version, sync_mode, enabled, "
                      "status, last_sync, next_sync, error_count, last_error, created_at, db_version, db_type_detected, "
                      "recommended_mode, worker_id, profile_json, effective_mode, effective_mode_reason "
                      "FROM connections WHERE id = ?",
                      {text(id)});
  if (!row.ok()) return row.error();
  if (!*row) return noRowsError();
  const auto& v = **row;
  Connection c;
  c.ID = readText(v[0]);
  c.Name = readText(v[1]);
  c.ServerID = readText(v[2]);
  auto apiKey = secrets_.unprotect(readText(v[3]));
  if (!apiKey.ok()) return apiKey.error();
  c.APIKey = std::move(*apiKey);
  c.Database = readText(v[4]);
  c.ProfileID = readText(v[5]);
  c.ProfileVersion = readText(v[6]);
  c.SyncMode = readText(v[7]);
  // The raw integer only feeds the log line below; c.Enabled comes from readBool on the same
  // column.
  int64_t enabled = readInt(v[8]);
  c.Enabled = readBool(v[8]);
  c.Status = readText(v[9]);
  c.LastSync = readTime(v[10]);
  c.NextSync = readTime(v[11]);
  c.ErrorCount = static_cast<int>(readInt(v[12]));
  c.LastError = readText(v[13]);
  c.CreatedAt = readTime(v[14]);
  c.DBVersion = readText(v[15]);
  c.DBTypeDetected = readText(v[16]);
  c.RecommendedMode = readText(v[17]);
  c.WorkerID = readText(v[18]);
  c.ProfileJSON = readText(v[19]);
  c.EffectiveMode = readText(v[20]);
  c.EffectiveModeReason = readText(v[21]);
  ZLOG("[Manager] GetConnection: id={}, enabled={} -> c.Enabled={}", c.ID, enabled, boolText(c.Enabled));
  if (auto s = GetServer(c.ServerID); s.ok()) c.Server = std::move(*s);
  return c;
}

// The LEFT JOIN keeps connections whose server row is gone, giving them an empty server name and
// type. Only those two server fields are filled, and last_error is not selected, so LastError
// stays empty here. A row whose API key cannot be unprotected is logged and left out instead of
// failing the list.
Result<std::vector<Connection>> Manager::ListConnections() {
  auto rows = db_->query(bg(),
                         "SELECT c.id, c.name, c.server_id, c.api_key, c.database, c.profile_id, c.profile_version, "
                         "c.sync_mode, c.enabled, c.status, c.last_sync, c.next_sync, c.error_count, c.db_version, "
                         "c.db_type_detected, c.recommended_mode, c.worker_id, c.profile_json, c.effective_mode, "
                         "c.effective_mode_reason, s.name, s.type "
                         "FROM connections c LEFT JOIN servers s ON c.server_id = s.id ORDER BY c.name");
  if (!rows.ok()) return rows.error();
  std::vector<Connection> out;
  for (;;) {
    auto has = (*rows)->next();
    if (!has.ok()) return has.error();
    if (!*has) break;
    const auto& v = (*rows)->row();
    if (v.size() < 22) continue;
    auto apiKey = secrets_.unprotect(readText(v[3]));
    if (!apiKey.ok()) {
      ZLOG("[Manager] Scan error: {}", apiKey.error());
      continue;
    }
    Connection c;
    c.ID = readText(v[0]);
    c.Name = readText(v[1]);
    c.ServerID = readText(v[2]);
    c.APIKey = std::move(*apiKey);
    c.Database = readText(v[4]);
    c.ProfileID = readText(v[5]);
    c.ProfileVersion = readText(v[6]);
    c.SyncMode = readText(v[7]);
    c.Enabled = readBool(v[8]);
    c.Status = readText(v[9]);
    c.LastSync = readTime(v[10]);
    c.NextSync = readTime(v[11]);
    c.ErrorCount = static_cast<int>(readInt(v[12]));
    c.DBVersion = readText(v[13]);
    c.DBTypeDetected = readText(v[14]);
    c.RecommendedMode = readText(v[15]);
    c.WorkerID = readText(v[16]);
    c.ProfileJSON = readText(v[17]);
    c.EffectiveMode = readText(v[18]);
    c.EffectiveModeReason = readText(v[19]);
    Server s;
    s.Name = readText(v[20]);
    s.Type = readText(v[21]);
    c.Server = std::move(s);
    ZLOG("[Manager] ListConnections: conn={} status={} enabled={}", c.Name, c.Status, boolText(c.Enabled));
    out.push_back(std::move(c));
  }
  ZLOG("[Manager] ListConnections: found {} connections", out.size());
  return out;
}

// Only user-editable columns change; status, error fields, sync times and detection fields keep
// their stored values. Validate is not called here, unlike in CreateConnection.
Status Manager::UpdateConnection(Connection& c) {
  auto apiKey = secrets_.protect(c.APIKey);
  if (!apiKey.ok()) return apiKey.error();
  c.UpdatedAt = now();
  auto r = db_->exec(bg(),
                     "UPDATE connections SET name = ?, server_id = ?, api_key = ?, database = ?, profile_id = ?, "
                     "profile_version = ?, sync_mode = ?, enabled = ?, updated_at = ? WHERE id = ?",
                     {text(c.Name), text(c.ServerID), text(*apiKey), text(c.Database), text(c.ProfileID),
                      text(c.ProfileVersion), text(c.SyncMode), integer(c.Enabled ? 1 : 0), timeArg(c.UpdatedAt),
                      text(c.ID)});
  if (!r.ok()) return r.error();
  return {};
}

// Worker stop and watermark removal run first with their failures ignored, so the row delete is
// always attempted; StopConnection also writes status stopped to the row just before it goes.
Status Manager::DeleteConnection(const std::string& id) {
  (void)StopConnection(id);
  (void)DeleteWatermarksForConnection(*db_, id);
  auto r = db_->exec(bg(), "DELETE FROM connections WHERE id = ?", {text(id)});
  if (!r.ok()) return r.error();
  return {};
}

// After a successful sync a connection in status error becomes active with last_error cleared; any
// other status, e.g. stopped, stays as it was.
Status Manager::UpdateConnectionLastSync(const std::string& id, SysTime when) {
  // SET expressions all see the row as it was, so both CASEs test the old status.
  auto r = db_->exec(bg(),
                     "UPDATE connections SET last_sync = ?, updated_at = ?, "
                     "status = CASE WHEN status = 'error' THEN 'active' ELSE status END, "
                     "last_error = CASE WHEN status = 'error' THEN '' ELSE last_error END WHERE id = ?",
                     {timeArg(when), timeArg(now()), text(id)});
  if (!r.ok()) {
    ZLOG("[Manager] UpdateConnectionLastSync: ERROR: {}", r.error());
    return r.error();
  }
  return {};
}

// Failures are only logged and nothing is returned, so callers such as StopConnection report
// success even when this write fails.
void Manager::updateConnectionStatus(const std::string& id, const std::string& st, const std::string& lastError) {
  auto r = db_->exec(bg(), "UPDATE connections SET status = ?, last_error = ?, updated_at = ? WHERE id = ?",
                     {text(st), text(lastError), timeArg(now()), text(id)});
  if (!r.ok()) {
    ZLOG("[Manager] updateConnectionStatus: ERROR: {}", r.error());
    return;
  }
  ZLOG("[Manager] updateConnectionStatus: id={} status={} rows={}", id, st, r->rowsAffected);
}

// ---- worker registry ------------------------------------------------------------------------

Status Manager::StopConnection(const std::string& connectionID) {
  // Stop runs while workersMu_ is held and the entry is erased under the same lock, so no other
  // caller finds the handle afterwards. The status write happens after the lock is released, and
  // also when no worker was registered.
  std::shared_ptr<WorkerHandle> worker;
  {
    std::unique_lock lock(workersMu_);
    if (auto it = workers_.find(connectionID); it != workers_.end()) {
      worker = it->second;
      worker->Stop();
      workers_.erase(it);
    }
  }
  updateConnectionStatus(connectionID, status::Stopped, "");
  return {};
}

// Unlike StopConnection, this does not write a stopped status for each connection to the store.
void Manager::StopAll() {
  std::unique_lock lock(workersMu_);
  for (auto& [id, worker] : workers_) worker->Stop();
  workers_.clear();
}

}  // namespace zs::connection

