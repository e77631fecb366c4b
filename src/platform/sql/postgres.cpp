// PostgreSQL driver over libpq: keyword connection strings, $n parameters sent as text,
// rows streamed in single-row mode, PQcancel when a statement's context ends.
#include <libpq-fe.h>

#include <cstring>
#include <thread>

#include "platform/sql/drivers.h"
#include "platform/sql/mysql_util.h"
#include "platform/sql/pool.h"
#include "platform/sql/watchdog.h"

namespace zs::sql {
namespace {

using namespace std::chrono_literals;

// connect_timeout is held apart from the other keywords so connect can shorten it to a context's
// deadline.
struct PgConfig {
  std::vector<std::string> keys, values;
  std::chrono::seconds connectTimeout{0};
};

// libpq's parse errors quote pieces of the string, which may be the password: keep only the
// shape of the message.
std::string scrubQuoted(std::string msg) {
  std::string out;
  bool in = false;
  for (char c : msg) {
    // Each quote is kept and the text between an opening quote and its closing one becomes an
    // ellipsis, e.g. option "abc" becomes option "…".
    if (c == '"') {
      out += c;
      if (!in) out += "…";
      in = !in;
      continue;
    }
    if (!in) out += c;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

Result<PgConfig> parseConninfo(std::string_view dsn) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(std::string(dsn).c_str(), &err);
  if (!opts) {
    std::string m = err ? scrubQuoted(err) : "out of memory";
    if (err) PQfreemem(err);
    return Error("pq: invalid connection string: " + m);
  }
  PgConfig c;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    std::string k = o->keyword;
    if (k == "connect_timeout") {
      // A value atoi cannot read gives 0, which connect treats as no timeout.
      c.connectTimeout = std::chrono::seconds(std::atoi(o->val));
      continue;
    }
    if (k == "client_encoding") continue;
    c.keys.push_back(k);
    c.values.push_back(o->val);
  }
  PQconninfoFree(opts);
  // Whatever the string sets, client_encoding is replaced by UTF8, added last.
  c.keys.push_back("client_encoding");
  c.values.push_back("UTF8");
  return c;
}

std::string pqMessage(const char* m) {
  std::string s = m ? m : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Prefers the server's primary message field; without a result or that field, uses the
// connection's last error text with trailing newlines and spaces trimmed.
Error resultError(PGresult* r, PGconn* c) {
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary) return Error("pq: " + std::string(primary));
  return Error("pq: " + pqMessage(PQerrorMessage(c)));
}

// Held through a shared_ptr so a detached cancel thread can keep the PGcancel alive after its
// PgConn is gone. killed tells readers that the context cancelled the running statement.
struct CancelState {
  std::mutex mu;
  PGcancel* cancel = nullptr;
  std::atomic<bool> killed{false};
  ~CancelState() {
    if (cancel) PQfreeCancel(cancel);
  }
};

class PgConn {
 public:
  PGconn* c = nullptr;
  std::shared_ptr<CancelState> cs = std::make_shared<CancelState>();
  bool broken_ = false;
  ~PgConn() {
    if (c) PQfinish(c);
  }
  // True when a statement marked the connection or libpq no longer reports it OK; the pool checks
  // this when a lease is released.
  bool broken() const { return broken_ || PQstatus(c) != CONNECTION_OK; }
};

using PgPool = detail::Pool<PgConn>;

Result<std::unique_ptr<PgConn>> connect(const std::shared_ptr<const PgConfig>& cfg, const Context& ctx) {
  auto timeout = cfg->connectTimeout;
  if (auto d = ctx.deadline()) {
    // Rounds the remaining time up to whole seconds, e.g. 3.2 s left gives 4, which replaces an
    // unset or larger configured timeout.
    auto left = std::chrono::ceil<std::chrono::seconds>(*d - Context::Clock::now());
    if (left.count() <= 0) return *ctx.err();
    if (timeout.count() <= 0 || left < timeout) timeout = left;
  }
  std::vector<const char*> k, v;
  for (size_t i = 0; i < cfg->keys.size(); ++i) {
    k.push_back(cfg->keys[i].c_str());
    v.push_back(cfg->values[i].c_str());
  }
  // Declared outside the if so the pointer pushed into v stays valid until PQconnectdbParams.
  // Positive values below 2 become 2, e.g. 1 s left sends "2".
  std::string t = std::to_string(timeout.count() > 0 ? std::max<long>(2, timeout.count()) : 0);
  if (timeout.count() > 0) {
    k.push_back("connect_timeout");
    v.push_back(t.c_str());
  }
  // Both arrays end with a null entry; the final 0 keeps libpq from expanding a dbname value as a
  // connection string.
  k.push_back(nullptr);
  v.push_back(nullptr);
  auto conn = std::make_unique<PgConn>();
  conn->c = PQconnectdbParams(k.data(), v.data(), 0);
  if (!conn->c) return Error("pq: out of memory");
  if (PQstatus(conn->c) != CONNECTION_OK) {
    // A failure caused by the context ending is reported as the context's error, not libpq's
    // message.
    if (auto e = ctx.err()) return *e;
    return Error("pq: " + pqMessage(PQerrorMessage(conn->c)));
  }
  conn->cs->cancel = PQgetCancel(conn->c);
  return conn;
}

// killed is set first so readers see the cancellation at once. The request itself is sent from a
// detached thread that holds its own reference to the shared state, so the caller never waits on
// it.
void startCancel(std::shared_ptr<CancelState> cs) {
  cs->killed.store(true);
  std::thread([cs = std::move(cs)] {
    std::lock_guard lk(cs->mu);
    char buf[256];
    if (cs->cancel) PQcancel(cs->cancel, buf, sizeof buf);
  }).detach();
}

std::string argText(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Int: return std::to_string(v.i);
    case Value::Kind::Bool: return v.i ? "true" : "false";
    case Value::Kind::Float: return fmt::format("{}", v.f);
    case Value::Kind::Bytes: return v.s;
    case Value::Kind::Time: {
      // The zero date-time is sent as year 1. Other times get a +00 offset because micros hold the
      // wall-clock digits as UTC.
      if (v.zeroTime) return "0001-01-01 00:00:00+00";
      return mysql::formatDateTime(v) + "+00";
    }
    default: return {};
  }
}

int hexv(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Text form of date/timestamp[tz]: "YYYY-MM-DD[ HH:MM:SS[.f]][±hh[:mm[:ss]]]".
bool parsePgTime(const char* p, size_t n, Value& out) {
  size_t end = n;
  int offsetSec = 0;
  // 19 is the length of "YYYY-MM-DD HH:MM:SS". Starting the search there keeps the date's '-'
  // separators from being read as a sign, and date-only values skip the search entirely.
  if (n > 19) {
    // A trailing zone offset follows the time digits.
    size_t z = 19;
    while (z < n && p[z] != '+' && p[z] != '-') ++z;
    if (z < n) {
      int sign = p[z] == '-' ? -1 : 1;
      int parts[3] = {0, 0, 0};
      int idx = 0;
      for (size_t i = z + 1; i < n; ++i) {
        if (p[i] == ':') {
          if (++idx > 2) return false;
        } else if (p[i] >= '0' && p[i] <= '9') {
          parts[idx] = parts[idx] * 10 + (p[i] - '0');
        } else {
          return false;
        }
      }
      // Parts are hours, minutes and seconds, e.g. "+05:30" gives 5*3600 + 30*60 = 19800 s.
      offsetSec = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
      end = z;
    }
  }
  if (!mysql::parseDateTime(p, end, out)) return false;
  if (out.zeroTime) return false;  // year 0 does not exist here: keep the text
  // Subtracting the offset turns the local digits into UTC, e.g. 19800 s earlier for +05:30.
  out.micros -= static_cast<int64_t>(offsetSec) * 1000000;
  return true;
}

// Types not listed, and bytea or date values not in the expected form, keep their raw text as
// Bytes.
void convert(const char* p, int len, Oid type, Value& v) {
  switch (type) {
    case 16:  // bool
      v.kind = Value::Kind::Bool;
      v.i = len > 0 && p[0] == 't';
      return;
    case 20: case 21: case 23: case 26:  // int8, int2, int4, oid
      v.kind = Value::Kind::Int;
      v.i = std::strtoll(p, nullptr, 10);
      return;
    case 700: case 701:  // float4, float8
      v.kind = Value::Kind::Float;
      v.f = std::strtod(p, nullptr);
      return;
    case 17:  // bytea, hex output
      if (len >= 2 && p[0] == '\\' && p[1] == 'x') {
        v.kind = Value::Kind::Bytes;
        v.s.clear();
        // Each pair of digits after the \x prefix gives one byte, e.g. \x4142 gives two bytes; an
        // odd trailing digit is ignored.
        for (int i = 2; i + 1 < len; i += 2) v.s += static_cast<char>(hexv(p[i]) * 16 + hexv(p[i + 1]));
        return;
      }
      break;
    case 1082: case 1114: case 1184:  // date, timestamp, timestamptz
      if (parsePgTime(p, static_cast<size_t>(len), v)) return;
      break;
    default: break;
  }
  v.kind = Value::Kind::Bytes;
  v.s.assign(p, static_cast<size_t>(len));
}

// Shared by one statement, its Rows and its Tx. inTx keeps the lease between statements, rowsOpen
// blocks other statements while rows stream, and txAbandoned makes the Rows close the connection
// once its Tx is gone.
struct PgHolder {
  PgPool::Lease lease;
  bool inTx = false;
  bool rowsOpen = false;
  bool txAbandoned = false;
};

struct Sent {
  uint64_t watch = 0;
};

Result<Sent> send(PgHolder& h, const Context& ctx, std::string_view sql, const std::vector<Value>& args,
                  bool singleRow) {
  if (auto e = ctx.err()) return *e;
  PgConn& c = *h.lease;
  std::vector<std::string> texts(args.size());
  std::vector<const char*> vals(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    // texts keeps each string alive while vals points into it, and a null pointer sends SQL NULL.
    // All parameters go as text with no declared types, so the server infers them.
    if (args[i].isNull()) {
      vals[i] = nullptr;
    } else {
      texts[i] = argText(args[i]);
      vals[i] = texts[i].c_str();
    }
  }
  std::string q(sql);
  int ok = args.empty() ? PQsendQueryParams(c.c, q.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)
                        : PQsendQueryParams(c.c, q.c_str(), static_cast<int>(args.size()), nullptr, vals.data(),
                                            nullptr, nullptr, 0);
  if (!ok) {
    // After a failed send the connection's state is unknown, so it is marked to be dropped on
    // release.
    c.broken_ = true;
    return Error("pq: " + pqMessage(PQerrorMessage(c.c)));
  }
  if (singleRow) PQsetSingleRowMode(c.c);
  Sent s;
  // The id is kept so endWatch can disarm the watch; while it is armed, the context ending runs
  // startCancel on this connection's shared state.
  s.watch = detail::watchArm(ctx, [cs = c.cs] { startCancel(cs); });
  return s;
}

bool endWatch(PgConn& c, uint64_t& watch) {
  if (!watch) return false;
  // Counts as cancelled when disarming reports the callback ran or killed is set; the connection
  // is then marked broken so the pool drops it. Resetting watch to 0 makes a second call return
  // false.
  bool fired = detail::watchDisarm(watch) || c.cs->killed.load();
  watch = 0;
  if (fired) c.broken_ = true;
  return fired;
}

// Reads results to the end; the first error wins.
std::optional<Error> drain(PgConn& c) {
  // PQgetResult is called until it returns null, which is what leaves the connection ready for its
  // next statement.
  std::optional<Error> err;
  while (PGresult* r = PQgetResult(c.c)) {
    auto st = PQresultStatus(r);
    if (!err && (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE)) err = resultError(r, c.c);
    PQclear(r);
  }
  return err;
}

class PgRows final : public Rows {
 public:
  PgRows(std::shared_ptr<PgHolder> h, Context ctx, uint64_t watch)
      : h_(std::move(h)), ctx_(std::move(ctx)), watch_(watch) {}
  ~PgRows() override { close(); }

  // Waits for the first result so the column names are known.
  std::optional<Error> start() {
    PgConn& c = *h_->lease;
    // Blocks until the first result: the first row, or the final status when there are no rows. It
    // stays in pending_ so next returns it.
    pending_ = PQgetResult(c.c);
    auto st = pending_ ? PQresultStatus(pending_) : PGRES_FATAL_ERROR;
    if (st != PGRES_SINGLE_TUPLE && st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      // A cancelled statement reports the context's error rather than the server's.
      Error e = c.cs->killed.load() ? *ctx_.err() : resultError(pending_, c.c);
      PQclear(pending_);
      pending_ = nullptr;
      (void)drain(c);
      finish(false);
      return e;
    }
    int n = PQnfields(pending_);
    for (int i = 0; i < n; ++i) {
      cols_.emplace_back(PQfname(pending_, i));
      types_.push_back(PQftype(pending_, i));
    }
    row_.resize(n);
    return std::nullopt;
  }

  const std::vector<std::string>& columns() const override { return cols_; }
  const std::vector<Value>& row() const override { return row_; }

  Result<bool> next() override {
    if (!h_) {
      if (err_) return *err_;
      return false;
    }
    PgConn& c = *h_->lease;
    PGresult* r = pending_;
    pending_ = nullptr;
    if (!r) r = PQgetResult(c.c);
    // Checked after the blocking read, so a cancel that fired during the wait wins over whatever
    // result arrived.
    if (c.cs->killed.load()) {
      if (r) PQclear(r);
      return fail(*ctx_.err());
    }
    if (!r) {
      finish(true);
      return false;
    }
    auto st = PQresultStatus(r);
    if (st == PGRES_SINGLE_TUPLE) {
      for (size_t i = 0; i < row_.size(); ++i) {
        int col = static_cast<int>(i);
        if (PQgetisnull(r, 0, col)) {
          row_[i].kind = Value::Kind::Null;
        } else {
          convert(PQgetvalue(r, 0, col), PQgetlength(r, 0, col), types_[i], row_[i]);
        }
      }
      PQclear(r);
      return true;
    }
    if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
      PQclear(r);
      // Reads the remaining results so the connection is idle again; an error among them fails the
      // stream.
      if (auto e = drain(c)) return fail(*e);
      finish(true);
      return false;
    }
    Error e = resultError(r, c.c);
    PQclear(r);
    return fail(e);
  }

  void close() override {
    if (!h_) return;
    if (pending_) {
      PQclear(pending_);
      pending_ = nullptr;
    }
    // Stopped early: the connection is dropped (the server ends the statement) rather than
    // reading the rest of a possibly huge result.
    h_->lease->broken_ = true;
    finish(false);
  }

 private:
  // Stores the error so later next calls return it again, and marks the connection to be dropped.
  Error fail(Error e) {
    err_ = e;
    if (h_) h_->lease->broken_ = true;
    finish(false);
    return e;
  }
  // The lease goes by state: closed if the Tx was destroyed meanwhile, returned to the pool
  // outside a transaction (reusable only when clean), or kept in the holder for the Tx.
  void finish(bool clean) {
    if (!h_) return;
    if (h_->lease) endWatch(*h_->lease, watch_);
    h_->rowsOpen = false;
    if (h_->txAbandoned) h_->lease.release(false);
    else if (!h_->inTx) h_->lease.release(clean);
    h_.reset();
  }

  std::shared_ptr<PgHolder> h_;
  Context ctx_;
  uint64_t watch_;
  PGresult* pending_ = nullptr;
  std::vector<std::string> cols_;
  std::vector<Oid> types_;
  std::vector<Value> row_;
  std::optional<Error> err_;
};

Result<std::unique_ptr<Rows>> runQuery(const std::shared_ptr<PgHolder>& h, const Context& ctx, std::string_view sql,
                                       const std::vector<Value>& args) {
  auto s = send(*h, ctx, sql, args, true);
  if (!s) return s.error();
  // Set before start, which clears it again if the statement fails at once.
  h->rowsOpen = true;
  auto rows = std::make_unique<PgRows>(h, ctx, s->watch);
  if (auto e = rows->start()) return *e;
  return std::unique_ptr<Rows>(std::move(rows));
}

Result<ExecResult> runExec(const std::shared_ptr<PgHolder>& h, const Context& ctx, std::string_view sql,
                           const std::vector<Value>& args) {
  auto s = send(*h, ctx, sql, args, false);
  if (!s) return s.error();
  PgConn& c = *h->lease;
  ExecResult res;
  std::optional<Error> err;
  // rowsAffected comes from the last command or query result, and an empty count text gives 0.
  while (PGresult* r = PQgetResult(c.c)) {
    auto st = PQresultStatus(r);
    if (!err && (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE)) err = resultError(r, c.c);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
      const char* n = PQcmdTuples(r);
      res.rowsAffected = n && *n ? std::atoll(n) : 0;
    }
    PQclear(r);
  }
  uint64_t w = s->watch;
  // A cancel is reported as the context's error even when the server also returned one.
  if (endWatch(c, w)) return *ctx.err();
  if (err) return *err;
  // On error the lease stays in the holder; it goes back to the pool when the holder is destroyed,
  // and broken() decides whether it is kept.
  if (!h->inTx) h->lease.release(true);
  return res;
}

constexpr const char* kTxDone = "sql: transaction has already been committed or rolled back";

class PgTx final : public Tx {
 public:
  explicit PgTx(std::shared_ptr<PgHolder> h) : h_(std::move(h)) {}
  // With a result set still open no rollback can run, so the Rows closes the connection instead
  // when it finishes.
  ~PgTx() override {
    if (done_) return;
    if (h_->rowsOpen) {
      h_->txAbandoned = true;
      return;
    }
    (void)rollback();
  }
  Result<std::unique_ptr<Rows>> query(const Context& ctx, std::string_view sql,
                                      const std::vector<Value>& args) override {
    if (auto e = usable()) return *e;
    return runQuery(h_, ctx, sql, args);
  }
  Result<ExecResult> exec(const Context& ctx, std::string_view sql, const std::vector<Value>& args) override {
    if (auto e = usable()) return *e;
    return runExec(h_, ctx, sql, args);
  }
  Status commit() override { return finish("COMMIT"); }
  Status rollback() override { return finish("ROLLBACK"); }

 private:
  std::optional<Error> usable() const {
    if (done_) return Error(kTxDone);
    if (h_->rowsOpen) return Error("sql: a result set of this transaction is still open");
    if (!h_->lease || h_->lease->broken()) return Error("sql: transaction connection is broken");
    return std::nullopt;
  }
  // done_ is set before the statement runs, so a failed COMMIT or ROLLBACK cannot be retried on
  // this Tx.
  Status finish(const char* stmt) {
    if (done_) return Error(kTxDone);
    if (h_->rowsOpen) return Error("sql: a result set of this transaction is still open");
    done_ = true;
    if (!h_->lease || h_->lease->broken()) {
      h_->lease.release(false);
      return Error("sql: transaction connection is broken");
    }
    // With inTx cleared, a successful runExec returns the connection to the pool; after a failure
    // the lease is still held, and the release(false) below closes it.
    h_->inTx = false;
    auto r = runExec(h_, Context::background(), stmt, {});
    h_->lease.release(false);
    if (!r) return r.error();
    return {};
  }
  std::shared_ptr<PgHolder> h_;
  bool done_ = false;
};

class PgDB final : public DB {
 public:
  explicit PgDB(std::shared_ptr<const PgConfig> cfg)
      : pool_(std::make_shared<PgPool>([cfg](const Context& ctx) { return connect(cfg, ctx); })) {}
  ~PgDB() override { pool_->close(); }
  const std::string& driver() const override {
    static const std::string d = "postgres";
    return d;
  }
  Status ping(const Context& ctx) override {
    auto h = holder(ctx);
    if (!h) return h.error();
    // An empty statement: one round trip whose result is neither fatal nor a bad response, so it
    // counts as success.
    auto r = runExec(*h, ctx, ";", {});
    if (!r) return r.error();
    return {};
  }
  Result<std::unique_ptr<Rows>> query(const Context& ctx, std::string_view sql,
                                      const std::vector<Value>& args) override {
    auto h = holder(ctx);
    if (!h) return h.error();
    return runQuery(*h, ctx, sql, args);
  }
  Result<ExecResult> exec(const Context& ctx, std::string_view sql, const std::vector<Value>& args) override {
    auto h = holder(ctx);
    if (!h) return h.error();
    return runExec(*h, ctx, sql, args);
  }
  Result<std::unique_ptr<Tx>> begin(const Context& ctx) override {
    auto h = holder(ctx);
    if (!h) return h.error();
    (*h)->inTx = true;
    auto r = runExec(*h, ctx, "BEGIN", {});
    if (!r) return r.error();
    return std::unique_ptr<Tx>(std::make_unique<PgTx>(*h));
  }
  void setMaxOpenConns(int n) override { pool_->setMaxOpen(n); }
  void setMaxIdleConns(int n) override { pool_->setMaxIdle(n); }
  void setConnMaxLifetime(std::chrono::seconds d) override { pool_->setLifetime(d); }
  void close() override { pool_->close(); }

 private:
  Result<std::shared_ptr<PgHolder>> holder(const Context& ctx) {
    auto l = pool_->get(ctx);
    if (!l) return l.error();
    auto h = std::make_shared<PgHolder>();
    h->lease = std::move(*l);
    return h;
  }
  std::shared_ptr<PgPool> pool_;
};

}  // namespace

namespace detail {

// Only the connection string is checked here; the pool makes the first connection when it first
// needs one.
Result<std::shared_ptr<DB>> openPostgres(std::string_view dsn) {
  auto cfg = parseConninfo(dsn);
  if (!cfg) return cfg.error();
  return std::shared_ptr<DB>(std::make_shared<PgDB>(std::make_shared<const PgConfig>(std::move(*cfg))));
}

}  // namespace detail
}  // namespace zs::sql
