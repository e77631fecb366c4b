// SQLite driver: one handle per file, statements serialised by a gate that a transaction holds
// from begin to commit/rollback. Query results are read in full while the gate is held.
#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/sql/drivers.h"
#include "platform/sql/local_db.h"
#include "platform/text.h"

namespace zs::sql {
namespace {

using namespace std::chrono_literals;

// The handle plus a gate: one statement (or one transaction) at a time.
struct Handle {
  // Null once close() has closed it, so ~Handle only closes a handle that close() did not.
  sqlite3* db = nullptr;
  // Guards held, closed and owner; cv wakes waiters when the gate is released or the database
  // closes.
  std::mutex mu;
  std::condition_variable cv;
  // True while one statement or one transaction owns the handle; set by acquire, cleared by
  // release or close.
  bool held = false;
  bool closed = false;
  // Thread holding the gate, compared in acquire to refuse a wait on itself.
  std::thread::id owner;
  const Context* current = nullptr;  // context of the running statement (progress handler)

  // Handle is shared by SqliteDB and every SqliteTx it began, so the last of them to go closes a
  // handle that close() left open.
  ~Handle() {
    if (db) sqlite3_close_v2(db);
  }

  // Takes the gate for ctx, or returns why it could not: the database is closed, this thread
  // already holds it, or ctx ended while waiting.
  Status acquire(const Context& ctx) {
    std::unique_lock lk(mu);
    // Waiting for ourselves would never end (a statement on the DB while this thread holds a
    // transaction on it): fail instead of hanging.
    if (closed) return Error("sql: database is closed");
    if (held && owner == std::this_thread::get_id())
      return Error("sqlite: the handle is held by this thread's open transaction; use the transaction");
    // The wait is bounded at 20 ms because an ending ctx notifies nothing here; each round
    // rechecks ctx, so a cancelled caller leaves within about 20 ms.
    while (held) {
      if (ctx.done()) return *ctx.err();
      cv.wait_for(lk, 20ms);
    }
    // close() may have run during the wait; it sets closed and wakes everyone, so waiters leave
    // here instead of taking a closed handle.
    if (closed) return Error("sql: database is closed");
    if (ctx.done()) return *ctx.err();
    held = true;
    owner = std::this_thread::get_id();
    return {};
  }
  // Unlocks before notifying; one waiter is enough because only one can take the gate.
  void release() {
    {
      std::lock_guard lk(mu);
      held = false;
      owner = {};
    }
    cv.notify_one();
  }

  // Latest error text on db; callers read it right after a failing call while still holding the
  // gate, so no other statement has replaced it.
  Error lastError() const { return Error(sqlite3_errmsg(db)); }
};

// Installed at open to run every 1000 virtual-machine instructions; a nonzero return interrupts
// the running statement, which then fails with SQLITE_INTERRUPT and runLocked reports ctx's error.
// With no current context it never interrupts.
int progressCallback(void* p) {
  auto* h = static_cast<Handle*>(p);
  return h->current && h->current->done() ? 1 : 0;
}

// Rows read in full by runLocked. The first next() stays on row 0 and later calls advance: with
// two rows, next gives true, true, false, and keeps giving false.
class MemRows final : public Rows {
 public:
  std::vector<std::string> cols;
  std::vector<std::vector<Value>> data;
  size_t pos = 0;
  bool started = false;

  const std::vector<std::string>& columns() const override { return cols; }
  Result<bool> next() override {
    if (started && pos < data.size()) ++pos;
    started = true;
    return pos < data.size();
  }
  const std::vector<Value>& row() const override {
    static const std::vector<Value> empty;
    // Past the end or after close(), a shared empty row is returned instead of indexing out of
    // range.
    return pos < data.size() ? data[pos] : empty;
  }
  void close() override {
    data.clear();
    pos = 0;
  }
};

// Binds each placeholder of one prepared statement from args starting at used, and advances used,
// so a script's statements take arguments in order: "INSERT ... (?, ?); UPDATE ... ?" with three
// args gives two to the INSERT and the third to the UPDATE. Too few args fails here; too many is
// caught by runLocked.
Status bindArgs(Handle& h, sqlite3_stmt* st, const std::vector<Value>& args, size_t& used) {
  int n = sqlite3_bind_parameter_count(st);
  for (int i = 1; i <= n; ++i) {
    if (used >= args.size()) return errorf("sql: not enough arguments: got {}", args.size());
    const Value& v = args[used++];
    int rc = SQLITE_OK;
    switch (v.kind) {
      case Value::Kind::Null: rc = sqlite3_bind_null(st, i); break;
      case Value::Kind::Int:
      // Bool is bound from the same integer field as Int.
      case Value::Kind::Bool: rc = sqlite3_bind_int64(st, i, v.i); break;
      case Value::Kind::Float: rc = sqlite3_bind_double(st, i, v.f); break;
      case Value::Kind::Bytes:
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the argument need not outlive the
        // statement; bytes are bound as text, not as a blob.
        rc = sqlite3_bind_text64(st, i, v.s.data(), v.s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case Value::Kind::Time: {
        // Times are stored as formatStoredUTC text, always in UTC; a zero time is bound as one
        // fixed instant instead of from micros.
        SysTime t = v.zeroTime ? SysTime(std::chrono::seconds(-62135596800LL))
                               : SysTime(std::chrono::microseconds(v.micros));
        std::string s = formatStoredUTC(t);
        // s dies at the end of this case, which is why the copy requested by SQLITE_TRANSIENT is
        // needed.
        rc = sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
    }
    if (rc != SQLITE_OK) return h.lastError();
  }
  return {};
}

// Maps a column of the current row by its stored type; TEXT and BLOB both come back as bytes,
// anything else, NULL included, as null.
Value columnValue(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return Value::integer(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT: return Value::real(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      // A null pointer comes with a byte count of zero, so an empty string is built instead of
      // reading through null.
      return Value::bytes(std::string(p ? p : "", sqlite3_column_bytes(st, i)));
    }
    case SQLITE_BLOB: {
      auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      return Value::bytes(std::string(p ? p : "", sqlite3_column_bytes(st, i)));
    }
    default: return Value::null();
  }
}

// Finalises the statement on every exit from one round of runLocked's loop, each early error
// return included.
struct StmtGuard {
  sqlite3_stmt* st = nullptr;
  ~StmtGuard() {
    if (st) sqlite3_finalize(st);
  }
};

// Points the progress handler at ctx for one runLocked call and clears it after, so statements run
// elsewhere, such as COMMIT and ROLLBACK in SqliteTx::finish, have no context and are never
// interrupted.
struct CurrentCtx {
  Handle& h;
  CurrentCtx(Handle& h, const Context& c) : h(h) { h.current = &c; }
  ~CurrentCtx() { h.current = nullptr; }
};

// Runs every statement of `sql` in turn (scripts are allowed); arguments are consumed in order.
// With `out`, the rows of the last statement that returns columns are collected.
Result<ExecResult> runLocked(Handle& h, const Context& ctx, std::string_view sql, const std::vector<Value>& args,
                             MemRows* out) {
  // The caller must already hold the gate: SqliteDB takes it around each call, and SqliteTx holds
  // it for its whole life.
  CurrentCtx cur(h, ctx);
  ExecResult res;
  size_t used = 0;
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  bool any = false;
  while (p < end) {
    StmtGuard g;
    const char* tail = nullptr;
    // Prepares only the next statement of the remaining text; tail marks where the following one
    // starts. A prepare interrupted by the progress handler is reported as ctx's error.
    if (sqlite3_prepare_v2(h.db, p, static_cast<int>(end - p), &g.st, &tail) != SQLITE_OK) {
      if (ctx.done()) return *ctx.err();
      return h.lastError();
    }
    p = tail ? tail : end;
    if (!g.st) continue;  // blank or comment
    any = true;
    if (auto s = bindArgs(h, g.st, args, used); !s) return s.error();
    int ncol = sqlite3_column_count(g.st);
    // Each statement that returns columns resets out, so for "SELECT 1; SELECT 2, 3" only the
    // second's two columns and its row remain.
    if (out && ncol > 0) {
      out->cols.clear();
      out->data.clear();
      for (int i = 0; i < ncol; ++i) {
        const char* n = sqlite3_column_name(g.st, i);
        out->cols.emplace_back(n ? n : "");
      }
    }
    // Steps to completion; rows are kept only when collecting, so a SELECT run through exec has
    // its rows dropped.
    for (;;) {
      int rc = sqlite3_step(g.st);
      if (rc == SQLITE_ROW) {
        if (out && ncol > 0) {
          std::vector<Value> row;
          row.reserve(ncol);
          for (int i = 0; i < ncol; ++i) row.push_back(columnValue(g.st, i));
          out->data.push_back(std::move(row));
        }
        continue;
      }
      if (rc == SQLITE_DONE) break;
      // An interrupt is reported as ctx's error only when ctx really ended; any other failure
      // carries SQLite's message.
      if (rc == SQLITE_INTERRUPT && ctx.done()) return *ctx.err();
      return h.lastError();
    }
    // changes() keeps the count of the last write: a read reports none.
    res.rowsAffected = sqlite3_stmt_readonly(g.st) ? 0 : sqlite3_changes64(h.db);
    // Overwritten by each statement, so a script reports the values after its last statement.
    res.lastInsertId = sqlite3_last_insert_rowid(h.db);
  }
  // used counts placeholders across the whole script: two placeholders with three args fails as
  // "expected 2 arguments, got 3", and args given to text with no statement fail too.
  if (used != args.size() || (!any && !args.empty()))
    return errorf("sql: expected {} arguments, got {}", used, args.size());
  return res;
}

// Holds the gate from SqliteDB::begin until commit or rollback, so query and exec call runLocked
// without acquire; acquire from the same thread is refused while the transaction is open.
class SqliteTx final : public Tx {
 public:
  explicit SqliteTx(std::shared_ptr<Handle> h) : h_(std::move(h)) {}
  ~SqliteTx() override {
    // A transaction dropped without commit or rollback is rolled back, which also releases the
    // gate.
    if (active_) (void)rollback();
  }
  Result<std::unique_ptr<Rows>> query(const Context& ctx, std::string_view sql,
                                      const std::vector<Value>& args) override {
    if (!active_) return Error("sql: transaction has already been committed or rolled back");
    auto rows = std::make_unique<MemRows>();
    auto r = runLocked(*h_, ctx, sql, args, rows.get());
    if (!r) return r.error();
    return std::unique_ptr<Rows>(std::move(rows));
  }
  Result<ExecResult> exec(const Context& ctx, std::string_view sql, const std::vector<Value>& args) override {
    if (!active_) return Error("sql: transaction has already been committed or rolled back");
    return runLocked(*h_, ctx, sql, args, nullptr);
  }
  Status commit() override { return finish("COMMIT"); }
  Status rollback() override { return finish("ROLLBACK"); }

 private:
  // Marks the transaction inactive first, so a second commit or rollback fails and the destructor
  // does not repeat it; the gate is released whether the statement succeeded or not.
  Status finish(const char* stmt) {
    if (!active_) return Error("sql: transaction has already been committed or rolled back");
    active_ = false;
    Status st;
    if (sqlite3_exec(h_->db, stmt, nullptr, nullptr, nullptr) != SQLITE_OK) {
      st = h_->lastError();
      // A failed COMMIT may leave the transaction open; never hand the handle on in that state.
      if (!sqlite3_get_autocommit(h_->db)) sqlite3_exec(h_->db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    h_->release();
    return st;
  }
  std::shared_ptr<Handle> h_;
  bool active_ = true;
};

// Each call takes the gate around one runLocked and gives it back; begin keeps it and hands it to
// the SqliteTx it returns.
class SqliteDB final : public DB {
 public:
  explicit SqliteDB(std::shared_ptr<Handle> h) : h_(std::move(h)) {}
  ~SqliteDB() override { close(); }

  const std::string& driver() const override {
    static const std::string d = "sqlite3";
    return d;
  }
  Status ping(const Context& ctx) override {
    // Only proves the gate can be taken; no statement runs.
    if (auto s = h_->acquire(ctx); !s) return s;
    h_->release();
    return {};
  }
  Result<std::unique_ptr<Rows>> query(const Context& ctx, std::string_view sql,
                                      const std::vector<Value>& args) override {
    if (auto s = h_->acquire(ctx); !s) return s.error();
    auto rows = std::make_unique<MemRows>();
    auto r = runLocked(*h_, ctx, sql, args, rows.get());
    // Released before the result is examined, so a failed statement does not keep the gate.
    h_->release();
    if (!r) return r.error();
    return std::unique_ptr<Rows>(std::move(rows));
  }
  Result<ExecResult> exec(const Context& ctx, std::string_view sql, const std::vector<Value>& args) override {
    if (auto s = h_->acquire(ctx); !s) return s.error();
    auto r = runLocked(*h_, ctx, sql, args, nullptr);
    h_->release();
    return r;
  }
  Result<std::unique_ptr<Tx>> begin(const Context& ctx) override {
    if (auto s = h_->acquire(ctx); !s) return s.error();
    if (sqlite3_exec(h_->db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
      Error e = h_->lastError();
      // A failed BEGIN gives the gate back, since no SqliteTx exists to release it.
      h_->release();
      return e;
    }
    // The transaction shares the handle, so it stays usable even if this SqliteDB is destroyed
    // first.
    return std::unique_ptr<Tx>(std::make_unique<SqliteTx>(h_));
  }
  // One handle by construction: the pool limits have nothing to change.
  void setMaxOpenConns(int) override {}
  void setMaxIdleConns(int) override {}
  void setConnMaxLifetime(std::chrono::seconds) override {}
  // Waits for the statement or transaction in progress; later calls fail with "database is closed".
  void close() override {
    // The background context never ends, so this blocks until the current holder releases; it
    // fails at once when already closed or when this thread holds a transaction.
    bool got = h_->acquire(Context::background()).ok();
    {
      std::lock_guard lk(h_->mu);
      h_->closed = true;
      if (got) {
        sqlite3_close_v2(h_->db);
        h_->db = nullptr;
        // The gate taken above is cleared directly, inside the same lock that sets closed, rather
        // than by release().
        h_->held = false;
        h_->owner = {};
      }
      // Not got: this thread's own transaction holds the handle; it closes with the last owner.
    }
    // Wakes every waiter; each then sees closed and fails.
    h_->cv.notify_all();
  }

 private:
  std::shared_ptr<Handle> h_;
};

bool plainWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return true;
}

// Decodes %XX escapes and '+' as a space; a '%' not followed by two hex digits is kept, so
// "a+b%zz" gives "a b%zz".
std::string urlUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// `pragmas` are "name(value)" texts applied in order on the new handle.
Result<std::shared_ptr<DB>> openFile(const std::string& path, const std::vector<std::string>& pragmas) {
  auto h = std::make_shared<Handle>();
  // SQLITE_OPEN_CREATE makes a missing file; FULLMUTEX has SQLite serialise use of the connection
  // as well.
  int rc = sqlite3_open_v2(path.c_str(), &h->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may allocate a handle even when open fails; its message is preferred, and h's
    // destructor closes it.
    std::string msg = h->db ? sqlite3_errmsg(h->db) : sqlite3_errstr(rc);
    return Error(fmt::format("open {}: {}", path, msg));
  }
  // With extended codes off, prepare and step return primary codes, so the comparison with
  // SQLITE_INTERRUPT in runLocked matches.
  sqlite3_extended_result_codes(h->db, 0);
  sqlite3_progress_handler(h->db, 1000, progressCallback, h.get());
  for (const auto& p : pragmas) {
    auto open = p.find('('), close = p.rfind(')');
    std::string name = p, value;
    if (open != std::string::npos && close == p.size() - 1 && close > open) {
      name = p.substr(0, open);
      value = p.substr(open + 1, close - open - 1);
    }
    if (!plainWord(name) || (!value.empty() && !plainWord(value)))
      return Error(fmt::format("sqlite: invalid pragma {}", goQuote(p)));
    std::string stmt = value.empty() ? "PRAGMA " + name : "PRAGMA " + name + " = " + value;
    if (sqlite3_exec(h->db, stmt.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      return Error(fmt::format("{}: {}", stmt, sqlite3_errmsg(h->db)));
  }
  return std::shared_ptr<DB>(std::make_shared<SqliteDB>(std::move(h)));
}

}  // namespace

namespace detail {

// "path[?_pragma=name(value)&...]"; other parameters are ignored.
Result<std::shared_ptr<DB>> openSqlite(std::string_view dsn) {
  // Without '?' the whole DSN is the path.
  std::string path(dsn);
  std::vector<std::string> pragmas;
  if (auto q = dsn.find('?'); q != std::string_view::npos) {
    path = std::string(dsn.substr(0, q));
    // Parameters without '=' are skipped; keys and values are unescaped, and each _pragma is kept
    // in order.
    for (const auto& kv : split(dsn.substr(q + 1), '&')) {
      auto eq = kv.find('=');
      if (eq == std::string::npos) continue;
      if (urlUnescape(kv.substr(0, eq)) == "_pragma") pragmas.push_back(urlUnescape(kv.substr(eq + 1)));
    }
  }
  // A DSN such as "?_pragma=x" leaves an empty path and is refused.
  if (path.empty()) return Error("sqlite: empty database path");
  return openFile(path, pragmas);
}

}  // namespace detail

Result<std::shared_ptr<DB>> OpenLocalDB(const std::string& path) {
  if (path.empty()) return Error("sqlite: empty database path");
  // Waits up to 5000 ms on a locked database and uses write-ahead logging.
  return openFile(path, {"busy_timeout(5000)", "journal_mode(WAL)"});
}

}  // namespace zs::sql
