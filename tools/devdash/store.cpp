/*
 * Persists devdash's state in one SQLite file: API keys stored by SHA-256 hash, synced records
 * with their tombstones, logs of deletions, reconciles, requests and workers, and a key/value
 * settings table. Stmt wraps one prepared statement and records failures instead of throwing, so
 * callers bind, step and then check failed(). Every Store method shown that takes a lock holds mu_
 * for its whole body, which serializes those calls within the process. The multi-row writes also
 * run inside BEGIN IMMEDIATE … COMMIT and roll back on the first failing statement. Store::open
 * must succeed first because it creates the schema every other method queries.
 */
#include "store.h"

#include <chrono>

#include "platform/crypto.h"
#include "platform/text.h"

namespace devdash {

namespace {
// The requests table is pruned back to about this many newest rows.
constexpr int64_t kKeptRequests = 1000;
// Request bodies larger than 256 KiB are stored as NULL; only their length is kept.
constexpr size_t kKeptBodyBytes = 256u << 10;

// Only the hex digest is stored. A lookup hashes the presented key, and listKeys exposes just the
// first 12 hex characters as a fingerprint.
std::string keyHash(std::string_view apiKey) { return zs::crypto::sha256Hex(apiKey); }

// A stored body that parses as JSON is returned as JSON; anything else comes back as a JSON
// string.
Json parsedOrText(const std::string& s) {
  auto j = zs::parseJson(s);
  return j.ok() ? *j : Json(s);
}
}  // namespace

// Timestamp text written to every at, received_at, deleted_at and registered_at column.
std::string nowRFC3339() { return zs::formatRFC3339Nano(std::chrono::system_clock::now(), true); }

// When prepare fails, st_ stays null. Every bind and step then does nothing and step returns
// false, while failed() and error() already report the prepare error.
Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr) != SQLITE_OK) {
    failed_ = true;
    err_ = sqlite3_errmsg(db);
    st_ = nullptr;
  }
}
// sqlite3_finalize accepts a null statement, so a failed prepare needs no special case.
Stmt::~Stmt() { sqlite3_finalize(st_); }
Stmt& Stmt::bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string_view may dangle once bind returns.
  if (st_) sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::bind(int i, int64_t v) {
  if (st_) sqlite3_bind_int64(st_, i, v);
  return *this;
}
Stmt& Stmt::bindBlob(int i, std::string_view v) {
  if (st_) sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::bindNull(int i) {
  if (st_) sqlite3_bind_null(st_, i);
  return *this;
}
// Returns true once per result row. It returns false both at the end and on error, so callers tell
// the two apart with failed().
bool Stmt::step() {
  if (!st_) return false;
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) {
    failed_ = true;
    err_ = sqlite3_errmsg(db_);
  }
  return false;
}
// Clearing the bindings as well lets one prepared statement be reused per loop iteration; a
// parameter not rebound becomes NULL.
void Stmt::reset() {
  if (!st_) return;
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}
// Column readers assume the last step() returned a row.
int64_t Stmt::i64(int c) const { return sqlite3_column_int64(st_, c); }
std::string Stmt::text(int c) const {
  // Reading through the blob accessor returns the raw bytes of TEXT and BLOB columns alike,
  // including embedded NULs. A NULL column yields an empty string.
  auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(st_, c));
  int n = sqlite3_column_bytes(st_, c);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
  sqlite3* db = nullptr;
  // FULLMUTEX makes the connection serialize its own calls in addition to Store's mutex.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, and that handle must be closed. A
    // null handle means allocation failed.
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return zs::errorf("open {}: {}", path, msg);
  }
  // The Store owns the handle from here on, so its destructor closes it even if the schema step
  // below fails.
  std::unique_ptr<Store> s(new Store(db));
  // WAL journaling, plus a 5000 ms busy timeout that lets a locked database wait up to 5 s. Every
  // table is created only if missing, so reopening an existing file keeps its data.
  static const char* kSchema = R"SQL(
PRAGMA busy_timeout = 5000;
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS api_keys(
  key_hash TEXT PRIMARY KEY, company_id INTEGER NOT NULL, company_name TEXT, document TEXT,
  document_digits TEXT, sync_purged_at TEXT, api_key_name TEXT, profile_slug TEXT,
  account_id INTEGER, account_slug TEXT, account_name TEXT, database_name TEXT, active INTEGER NOT NULL DEFAULT 1);
CREATE TABLE IF NOT EXISTS records(
  company_id INTEGER NOT NULL, tbl TEXT NOT NULL, ext_id TEXT NOT NULL, body TEXT NOT NULL,
  received_at TEXT NOT NULL, writes INTEGER NOT NULL DEFAULT 1, flagged INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(company_id, tbl, ext_id));
CREATE TABLE IF NOT EXISTS tombstones(
  company_id INTEGER NOT NULL, tbl TEXT NOT NULL, ext_id TEXT NOT NULL, deleted_at TEXT NOT NULL,
  PRIMARY KEY(company_id, tbl, ext_id));
CREATE TABLE IF NOT EXISTS deletions(
  id INTEGER PRIMARY KEY AUTOINCREMENT, company_id INTEGER, tbl TEXT, ext_id TEXT, source TEXT, reason TEXT,
  outcome TEXT, at TEXT);
CREATE TABLE IF NOT EXISTS reconciles(
  id INTEGER PRIMARY KEY AUTOINCREMENT, company_id INTEGER, tbl TEXT, source_present INTEGER,
  dashboard_active INTEGER, flagged INTEGER, flagged_ids TEXT, window_from TEXT, window_to TEXT,
  allow_empty INTEGER, at TEXT);
CREATE TABLE IF NOT EXISTS requests(
  id INTEGER PRIMARY KEY AUTOINCREMENT, at TEXT, method TEXT, path TEXT, status INTEGER, company_id INTEGER,
  body_len INTEGER, body BLOB, note TEXT);
CREATE TABLE IF NOT EXISTS settings(k TEXT PRIMARY KEY, v TEXT);
CREATE TABLE IF NOT EXISTS workers(
  id TEXT PRIMARY KEY, company_id INTEGER, name TEXT, hostname TEXT, version TEXT, registered_at TEXT,
  unregistered_at TEXT);
)SQL";
  // sqlite3_exec runs each statement of the schema in order and stops at the first error.
  if (auto st = s->exec(kSchema); !st.ok()) return st.error();
  return s;
}

// close_v2 defers the actual close until any statements still open are finalized.
Store::~Store() { sqlite3_close_v2(db_); }

// The result is ignored; this only runs after a transaction step has already failed.
void Store::rollback() { (void)exec("ROLLBACK"); }

// Runs one or more semicolon-separated statements without parameters and turns an SQLite error
// into an Error carrying its message.
Status Store::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    return zs::Error(msg);
  }
  return {};
}

// Rows are keyed by the hash of apiKey. Loading the same key again overwrites every column, while
// a different key for the same company adds a second row.
Status Store::upsertKey(const KeyInfo& k) {
  std::lock_guard lk(mu_);
  Stmt s(db_, R"SQL(INSERT INTO api_keys(key_hash, company_id, company_name, document, document_digits,
    sync_purged_at, api_key_name, profile_slug, account_id, account_slug, account_name, database_name, active)
    VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)
    ON CONFLICT(key_hash) DO UPDATE SET company_id=excluded.company_id, company_name=excluded.company_name,
    document=excluded.document, document_digits=excluded.document_digits, sync_purged_at=excluded.sync_purged_at,
    api_key_name=excluded.api_key_name, profile_slug=excluded.profile_slug, account_id=excluded.account_id,
    account_slug=excluded.account_slug, account_name=excluded.account_name, database_name=excluded.database_name,
    active=excluded.active)SQL");
  s.bind(1, keyHash(k.apiKey)).bind(2, k.companyId).bind(3, k.companyName).bind(4, k.document);
  s.bind(5, k.documentDigits).bind(6, k.syncPurgedAt).bind(7, k.apiKeyName).bind(8, k.profileSlug);
  s.bind(9, k.accountId).bind(10, k.accountSlug).bind(11, k.accountName).bind(12, k.databaseName);
  // Stored as 1 or 0; readKey treats only 1 as active.
  s.bind(13, static_cast<int64_t>(k.active ? 1 : 0));
  s.step();
  if (s.failed()) return zs::Error(s.error());
  return {};
}

// Column indexes 0–11 must follow the order of kKeyColumns.
static KeyInfo readKey(const Stmt& s) {
  KeyInfo k;
  k.companyId = s.i64(0);
  k.companyName = s.text(1);
  k.document = s.text(2);
  k.documentDigits = s.text(3);
  k.syncPurgedAt = s.text(4);
  k.apiKeyName = s.text(5);
  k.profileSlug = s.text(6);
  k.accountId = s.i64(7);
  k.accountSlug = s.text(8);
  k.accountName = s.text(9);
  k.databaseName = s.text(10);
  k.active = s.i64(11) == 1;
  return k;
}

static constexpr const char* kKeyColumns =
    "company_id, company_name, document, document_digits, sync_purged_at, api_key_name, profile_slug, "
    "account_id, account_slug, account_name, database_name, active";

// An empty key returns nothing without querying.
std::optional<KeyInfo> Store::findKey(std::string_view apiKey) {
  if (apiKey.empty()) return std::nullopt;
  std::lock_guard lk(mu_);
  Stmt s(db_, fmt::format("SELECT {} FROM api_keys WHERE key_hash = ?", kKeyColumns));
  s.bind(1, keyHash(apiKey));
  if (!s.step()) return std::nullopt;
  return readKey(s);
}

Json Store::listKeys() {
  std::lock_guard lk(mu_);
  // Column 12 is the fingerprint appended after kKeyColumns; the response never includes the full
  // hash.
  Stmt s(db_, fmt::format("SELECT {}, substr(key_hash, 1, 12) FROM api_keys ORDER BY company_id", kKeyColumns));
  Json out = Json::array();
  while (s.step()) {
    KeyInfo k = readKey(s);
    out.push_back({{"fingerprint", s.text(12)}, {"companyId", k.companyId}, {"companyName", k.companyName},
                   {"syncPurgedAt", k.syncPurgedAt}, {"accountId", k.accountId}, {"databaseName", k.databaseName},
                   {"profile", k.profileSlug}, {"active", k.active}});
  }
  return out;
}

// Updates every key row of the company and returns false when the company has none.
// sqlite3_changes refers to this UPDATE because mu_ is held across both calls.
bool Store::setPurgedAt(int64_t companyId, const std::string& at) {
  std::lock_guard lk(mu_);
  Stmt s(db_, "UPDATE api_keys SET sync_purged_at = ? WHERE company_id = ?");
  s.bind(1, at).bind(2, companyId);
  s.step();
  return sqlite3_changes(db_) > 0;
}

// Writes each (key, body) pair for one company and table in one transaction and counts new versus
// existing keys. Overwriting bumps `writes`, clears `flagged` and removes any tombstone, so a
// record sent again after deletion becomes live. A key repeated in one batch counts once as
// inserted and then as updated.
Result<UpsertCounts> Store::upsertRecords(int64_t company, const std::string& table,
                                          const std::vector<std::pair<std::string, std::string>>& records) {
  std::lock_guard lk(mu_);
  if (auto st = exec("BEGIN IMMEDIATE"); !st.ok()) return st.error();
  UpsertCounts c;
  std::string now = nowRFC3339();
  {
    Stmt find(db_, "SELECT 1 FROM records WHERE company_id = ? AND tbl = ? AND ext_id = ?");
    Stmt up(db_, R"SQL(INSERT INTO records(company_id, tbl, ext_id, body, received_at) VALUES(?,?,?,?,?)
      ON CONFLICT(company_id, tbl, ext_id) DO UPDATE SET body = excluded.body, received_at = excluded.received_at,
      writes = writes + 1, flagged = 0)SQL");
    Stmt unbury(db_, "DELETE FROM tombstones WHERE company_id = ? AND tbl = ? AND ext_id = ?");
    for (auto& [key, body] : records) {
      // The existence check must run before the upsert, or every key would count as updated.
      find.reset();
      find.bind(1, company).bind(2, table).bind(3, key);
      bool existed = find.step();
      up.reset();
      up.bind(1, company).bind(2, table).bind(3, key).bind(4, body).bind(5, now);
      up.step();
      unbury.reset();
      unbury.bind(1, company).bind(2, table).bind(3, key);
      unbury.step();
      // Any failure among the three statements rolls back the whole batch, so counts are only
      // returned for a committed batch.
      if (up.failed() || find.failed() || unbury.failed()) {
        std::string e = up.failed() ? up.error() : find.failed() ? find.error() : unbury.error();
        rollback();
        return zs::Error(e);
      }
      (existed ? c.updated : c.inserted)++;
    }
  }
  // A failed COMMIT is rolled back so the connection does not stay inside a transaction.
  if (auto st = exec("COMMIT"); !st.ok()) {
    rollback();
    return st.error();
  }
  return c;
}

// For each id, deletes the live row and tombstones it as "applied". If no row existed, an existing
// tombstone means "already_deleted"; otherwise the id is "not_found". Every id gets a deletions
// row with source, reason and outcome, and the batch is one transaction. For example, ids
// ["a","a"] with "a" stored give applied 1, then alreadyDeleted 1.
Result<DeleteCounts> Store::deleteRecords(int64_t company, const std::string& table,
                                          const std::vector<std::string>& ids, const std::string& source,
                                          const std::string& reason) {
  std::lock_guard lk(mu_);
  if (auto st = exec("BEGIN IMMEDIATE"); !st.ok()) return st.error();
  DeleteCounts c;
  std::string now = nowRFC3339();
  {
    Stmt del(db_, "DELETE FROM records WHERE company_id = ? AND tbl = ? AND ext_id = ?");
    Stmt tomb(db_, "SELECT 1 FROM tombstones WHERE company_id = ? AND tbl = ? AND ext_id = ?");
    // REPLACE refreshes deleted_at when an id is buried again.
    Stmt bury(db_, "INSERT OR REPLACE INTO tombstones(company_id, tbl, ext_id, deleted_at) VALUES(?,?,?,?)");
    Stmt log(db_, "INSERT INTO deletions(company_id, tbl, ext_id, source, reason, outcome, at) VALUES(?,?,?,?,?,?,?)");
    for (auto& id : ids) {
      del.reset();
      del.bind(1, company).bind(2, table).bind(3, id);
      del.step();
      const char* outcome;
      // sqlite3_changes must be read right after the DELETE, before bury or log run and change it.
      if (sqlite3_changes(db_) > 0) {
        outcome = "applied";
        c.applied++;
        bury.reset();
        bury.bind(1, company).bind(2, table).bind(3, id).bind(4, now);
        bury.step();
      } else {
        tomb.reset();
        tomb.bind(1, company).bind(2, table).bind(3, id);
        if (tomb.step()) {
          outcome = "already_deleted";
          c.alreadyDeleted++;
        } else {
          outcome = "not_found";
          c.notFound++;
        }
      }
      log.reset();
      log.bind(1, company).bind(2, table).bind(3, id).bind(4, source).bind(5, reason).bind(6, outcome).bind(7, now);
      log.step();
      if (del.failed() || bury.failed() || tomb.failed() || log.failed()) {
        std::string e = del.failed() ? del.error() : bury.failed() ? bury.error() : tomb.failed() ? tomb.error() : log.error();
        rollback();
        return zs::Error(e);
      }
    }
  }
  if (auto st = exec("COMMIT"); !st.ok()) {
    rollback();
    return st.error();
  }
  return c;
}

// Flags each of the company's records in `table` whose ext_id is missing from `present` and
// unflags the rest; nothing is deleted. It counts the results, collects up to 1000 flagged ids and
// logs the run. The window bounds and allowEmpty are only recorded. For example, stored {a,b,c}
// with present [a,x] gives dashboardActive 3 and flagged 2 (b, c), while x is ignored.
Result<ReconcileCounts> Store::reconcile(int64_t company, const std::string& table,
                                         const std::vector<std::string>& present, const std::string& from,
                                         const std::string& to, bool allowEmpty) {
  std::lock_guard lk(mu_);
  if (auto st = exec("BEGIN IMMEDIATE"); !st.ok()) return st.error();
  auto fail = [&](std::string e) -> Result<ReconcileCounts> {
    rollback();
    return zs::Error(std::move(e));
  };
  ReconcileCounts c;
  Json flaggedIds = Json::array();
  {
    // A temp table lives as long as the connection, so it is emptied at every call rather than
    // recreated.
    if (auto st = exec("CREATE TEMP TABLE IF NOT EXISTS present_ids(ext_id TEXT PRIMARY KEY); DELETE FROM present_ids");
        !st.ok())
      return fail(st.error().text());
    // OR IGNORE lets duplicate present ids collapse into one row.
    Stmt ins(db_, "INSERT OR IGNORE INTO present_ids(ext_id) VALUES(?)");
    for (auto& id : present) {
      ins.reset();
      ins.bind(1, id);
      ins.step();
      if (ins.failed()) return fail(ins.error());
    }
    Stmt mark(db_, R"SQL(UPDATE records SET flagged = CASE WHEN ext_id IN (SELECT ext_id FROM present_ids) THEN 0 ELSE 1 END
      WHERE company_id = ? AND tbl = ?)SQL");
    mark.bind(1, company).bind(2, table);
    mark.step();
    if (mark.failed()) return fail(mark.error());
    // COALESCE makes an empty table report 0 flagged instead of NULL.
    Stmt count(db_, "SELECT COUNT(*), COALESCE(SUM(flagged), 0) FROM records WHERE company_id = ? AND tbl = ?");
    count.bind(1, company).bind(2, table);
    if (count.step()) {
      c.dashboardActive = count.i64(0);
      c.flagged = count.i64(1);
    }
    // Only the first 1000 flagged ids by ext_id are listed, while the counts above cover all
    // records.
    Stmt ids(db_, "SELECT ext_id FROM records WHERE company_id = ? AND tbl = ? AND flagged = 1 ORDER BY ext_id LIMIT 1000");
    ids.bind(1, company).bind(2, table);
    while (ids.step()) flaggedIds.push_back(ids.text(0));
    Stmt log(db_, R"SQL(INSERT INTO reconciles(company_id, tbl, source_present, dashboard_active, flagged, flagged_ids,
      window_from, window_to, allow_empty, at) VALUES(?,?,?,?,?,?,?,?,?,?))SQL");
    log.bind(1, company).bind(2, table).bind(3, static_cast<int64_t>(present.size())).bind(4, c.dashboardActive);
    log.bind(5, c.flagged).bind(6, flaggedIds.dump()).bind(7, from).bind(8, to);
    log.bind(9, static_cast<int64_t>(allowEmpty ? 1 : 0)).bind(10, nowRFC3339());
    log.step();
    if (log.failed()) return fail(log.error());
  }
  if (auto st = exec("COMMIT"); !st.ok()) return fail(st.error().text());
  return c;
}

// Adds one row per API request. Whenever the new id is a multiple of 100, rows older than the
// newest 1000 are deleted: at id 1100, ids up to 100 go. The table therefore holds up to 1099 rows
// between prunes.
void Store::logRequest(const std::string& method, const std::string& path, int status, int64_t company,
                       std::string_view body, const std::string& note) {
  std::lock_guard lk(mu_);
  Stmt s(db_, "INSERT INTO requests(at, method, path, status, company_id, body_len, body, note) VALUES(?,?,?,?,?,?,?,?)");
  s.bind(1, nowRFC3339()).bind(2, method).bind(3, path).bind(4, static_cast<int64_t>(status)).bind(5, company);
  s.bind(6, static_cast<int64_t>(body.size()));
  if (body.size() <= kKeptBodyBytes) s.bindBlob(7, body);
  else s.bindNull(7);
  s.bind(8, note);
  s.step();
  int64_t last = sqlite3_last_insert_rowid(db_);
  if (last % 100 == 0) {
    Stmt prune(db_, "DELETE FROM requests WHERE id <= ?");
    prune.bind(1, last - kKeptRequests);
    prune.step();
  }
}

// A plain INSERT, so registering an id that already exists returns the primary-key error.
Status Store::registerWorker(const std::string& id, int64_t company, const std::string& name, const std::string& host,
                             const std::string& version) {
  std::lock_guard lk(mu_);
  Stmt s(db_, "INSERT INTO workers(id, company_id, name, hostname, version, registered_at) VALUES(?,?,?,?,?,?)");
  s.bind(1, id).bind(2, company).bind(3, name).bind(4, host).bind(5, version).bind(6, nowRFC3339());
  s.step();
  if (s.failed()) return zs::Error(s.error());
  return {};
}

// Only the first unregister of an id changes a row; unknown or already unregistered ids return
// false.
bool Store::unregisterWorker(const std::string& id) {
  std::lock_guard lk(mu_);
  Stmt s(db_, "UPDATE workers SET unregistered_at = ? WHERE id = ? AND unregistered_at IS NULL");
  s.bind(1, nowRFC3339()).bind(2, id);
  s.step();
  return sqlite3_changes(db_) > 0;
}

// A missing setting reads as an empty string, the same as a stored empty value.
std::string Store::setting(const std::string& k) {
  std::lock_guard lk(mu_);
  Stmt s(db_, "SELECT v FROM settings WHERE k = ?");
  s.bind(1, k);
  return s.step() ? s.text(0) : std::string();
}

void Store::setSetting(const std::string& k, const std::string& v) {
  std::lock_guard lk(mu_);
  Stmt s(db_, "INSERT INTO settings(k, v) VALUES(?, ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v");
  s.bind(1, k).bind(2, v);
  s.step();
}

// Per company and table, gives the record count and how many are currently flagged.
Json Store::tables() {
  std::lock_guard lk(mu_);
  Stmt s(db_, R"SQL(SELECT company_id, tbl, COUNT(*), SUM(flagged) FROM records GROUP BY company_id, tbl
    ORDER BY company_id, tbl)SQL");
  Json out = Json::array();
  while (s.step())
    out.push_back({{"companyId", s.i64(0)}, {"table", s.text(1)}, {"records", s.i64(2)}, {"flagged", s.i64(3)}});
  return out;
}

// Company 0 and an empty table act as wildcards through the "? = 0 OR" and "? = '' OR" tests.
// Results are ordered by company, table and key.
Json Store::records(int64_t company, const std::string& table, int64_t limit) {
  std::lock_guard lk(mu_);
  Stmt s(db_, R"SQL(SELECT company_id, tbl, ext_id, body, received_at, writes, flagged FROM records
    WHERE (? = 0 OR company_id = ?) AND (? = '' OR tbl = ?) ORDER BY company_id, tbl, ext_id LIMIT ?)SQL");
  s.bind(1, company).bind(2, company).bind(3, table).bind(4, table).bind(5, limit);
  Json out = Json::array();
  while (s.step())
    out.push_back({{"companyId", s.i64(0)}, {"table", s.text(1)}, {"key", s.text(2)}, {"record", parsedOrText(s.text(3))},
                   {"receivedAt", s.text(4)}, {"writes", s.i64(5)}, {"flagged", s.i64(6) == 1}});
  return out;
}

// Returns the oldest `limit` deletions in id order, optionally for one table.
Json Store::deletions(const std::string& table, int64_t limit) {
  std::lock_guard lk(mu_);
  Stmt s(db_, R"SQL(SELECT company_id, tbl, ext_id, source, reason, outcome, at FROM deletions
    WHERE (? = '' OR tbl = ?) ORDER BY id LIMIT ?)SQL");
  s.bind(1, table).bind(2, table).bind(3, limit);
  Json out = Json::array();
  while (s.step())
    out.push_back({{"companyId", s.i64(0)}, {"table", s.text(1)}, {"key", s.text(2)}, {"source", s.text(3)},
                   {"reason", s.text(4)}, {"outcome", s.text(5)}, {"at", s.text(6)}});
  return out;
}

// flagged_ids was stored as JSON text and is parsed back into a list.
Json Store::reconciles(const std::string& table, int64_t limit) {
  std::lock_guard lk(mu_);
  Stmt s(db_, R"SQL(SELECT company_id, tbl, source_present, dashboard_active, flagged, flagged_ids, window_from,
    window_to, allow_empty, at FROM reconciles WHERE (? = '' OR tbl = ?) ORDER BY id LIMIT ?)SQL");
  s.bind(1, table).bind(2, table).bind(3, limit);
  Json out = Json::array();
  while (s.step())
    out.push_back({{"companyId", s.i64(0)}, {"table", s.text(1)}, {"sourcePresent", s.i64(2)},
                   {"dashboardActive", s.i64(3)}, {"flagged", s.i64(4)}, {"flaggedKeys", parsedOrText(s.text(5))},
                   {"windowFrom", s.text(6)}, {"windowTo", s.text(7)}, {"allowEmptySet", s.i64(8) == 1},
                   {"at", s.text(9)}});
  return out;
}

// When `bodies` is set, each stored body is base64-encoded because it may hold arbitrary bytes. A
// body dropped for size comes out empty, while bodyLength keeps the real size.
Json Store::requests(const std::string& path, int64_t limit, bool bodies) {
  std::lock_guard lk(mu_);
  // The newest `limit` entries, oldest first.
  Stmt s(db_, R"SQL(SELECT * FROM (SELECT id, at, method, path, status, company_id, body_len, body, note FROM requests
    WHERE (? = '' OR path = ?) ORDER BY id DESC LIMIT ?) ORDER BY id)SQL");
  s.bind(1, path).bind(2, path).bind(3, limit);
  Json out = Json::array();
  while (s.step()) {
    Json e = {{"id", s.i64(0)}, {"at", s.text(1)}, {"method", s.text(2)}, {"path", s.text(3)}, {"status", s.i64(4)},
              {"companyId", s.i64(5)}, {"bodyLength", s.i64(6)}, {"note", s.text(8)}};
    if (bodies) e["bodyBase64"] = zs::crypto::base64Encode(s.text(7));
    out.push_back(std::move(e));
  }
  return out;
}

// unregisteredAt reads as an empty string while a worker is still registered.
Json Store::workers() {
  std::lock_guard lk(mu_);
  Stmt s(db_, "SELECT id, company_id, name, hostname, version, registered_at, unregistered_at FROM workers ORDER BY registered_at");
  Json out = Json::array();
  while (s.step())
    out.push_back({{"workerId", s.text(0)}, {"companyId", s.i64(1)}, {"name", s.text(2)}, {"hostname", s.text(3)},
                   {"version", s.text(4)}, {"registeredAt", s.text(5)}, {"unregisteredAt", s.text(6)}});
  return out;
}

// Empties the record, log and worker tables but keeps api_keys and settings; errors are ignored.
void Store::reset() {
  std::lock_guard lk(mu_);
  (void)exec("DELETE FROM records; DELETE FROM tombstones; DELETE FROM deletions; DELETE FROM reconciles; "
       "DELETE FROM requests; DELETE FROM workers;");
}

}  // namespace devdash
