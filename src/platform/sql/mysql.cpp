// MySQL/MariaDB driver over MariaDB Connector/C. Result sets are unbuffered (mysql_use_result),
// parameters are interpolated on the client, and a statement whose context ends is stopped with
// KILL QUERY from a second connection (the socket is shut down if that does not end it).
#include <mysql.h>
#include <errmsg.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/sql/drivers.h"
#include "platform/sql/mysql_util.h"
#include "platform/sql/pool.h"
#include "platform/sql/watchdog.h"

namespace zs::sql {
namespace {

using namespace std::chrono_literals;
using mysql::Config;

std::once_flag g_libInit;

void libInit() {
  std::call_once(g_libInit, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Shared between a connection and a kill in flight, so the kill never touches a socket that
// was closed (and possibly reused) meanwhile.
struct KillState {
  std::mutex mu;
  std::condition_variable cv;
  bool active = false;  // a statement runs or its result is being read
  bool closed = false;
  int fd = -1;
  std::atomic<bool> killed{false};

  // Unblocks a call reading the socket, and makes the final close a reset: a server thread
  // blocked writing rows into a full window fails at once instead of waiting out
  // net_write_timeout (KILL QUERY does not interrupt a blocked write).
  void shutdownSocketLocked() {
    if (!active || closed || fd < 0) return;
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(fd, SHUT_RDWR);
  }
};

Error serverError(MYSQL* m) {
  unsigned n = mysql_errno(m);
  const char* st = mysql_sqlstate(m);
  if (st && *st && std::string_view(st) != "00000")
    return Error(fmt::format("Error {} ({}): {}", n, st, mysql_error(m)));
  return Error(fmt::format("Error {}: {}", n, mysql_error(m)));
}

unsigned timeoutSeconds(std::chrono::milliseconds d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return s <= 0 ? 1 : static_cast<unsigned>(s);
}

// A raw connection with the DSN's settings applied. `limit` caps the connect timeout.
Result<MYSQL*> connectRaw(const Config& cfg, std::optional<std::chrono::milliseconds> limit) {
  libInit();
  MYSQL* m = mysql_init(nullptr);
  if (!m) return Error("mysql: out of memory");
  auto ct = cfg.connectTimeout;
  if (limit && (ct.count() == 0 || *limit < ct)) ct = *limit;
  if (ct.count() > 0) {
    unsigned t = timeoutSeconds(ct);
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &t);
  }
  if (cfg.readTimeout.count() > 0) {
    unsigned t = timeoutSeconds(cfg.readTimeout);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &t);
  }
  if (cfg.writeTimeout.count() > 0) {
    unsigned t = timeoutSeconds(cfg.writeTimeout);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &t);
  }
  std::string charset = cfg.collation.substr(0, cfg.collation.find('_'));
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, charset.c_str());
  unsigned off = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &off);
  my_bool noReconnect = 0;
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &noReconnect);
  if (!mysql_real_connect(m, cfg.host.c_str(), cfg.user.c_str(), cfg.password.c_str(),
                          cfg.database.empty() ? nullptr : cfg.database.c_str(), static_cast<unsigned>(cfg.port),
                          nullptr, CLIENT_MULTI_RESULTS)) {
    unsigned n = mysql_errno(m);
    Error e = n >= CR_MIN_ERROR && n <= CR_MAX_ERROR
                  ? Error(fmt::format("dial tcp {}:{}: {}", cfg.host, cfg.port, mysql_error(m)))
                  : serverError(m);
    mysql_close(m);
    return e;
  }
  return m;
}

class MyConn {
 public:
  MYSQL* m = nullptr;
  unsigned long threadId = 0;
  std::shared_ptr<KillState> ks = std::make_shared<KillState>();
  bool broken_ = false;

  ~MyConn() {
    {
      std::lock_guard lk(ks->mu);
      ks->closed = true;
      ks->active = false;
    }
    ks->cv.notify_all();
    if (m) mysql_close(m);
  }
  bool broken() const { return broken_; }
  bool noBackslashEscapes() const { return (m->server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) != 0; }
};

using MyPool = detail::Pool<MyConn>;
using Lease = MyPool::Lease;

Result<std::unique_ptr<MyConn>> connect(const std::shared_ptr<const Config>& cfg, const Context& ctx) {
  std::optional<std::chrono::milliseconds> limit;
  if (auto d = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now());
    if (left.count() <= 0) return *ctx.err();
    limit = left;
  }
  auto m = connectRaw(*cfg, limit);
  if (!m) {
    if (auto e = ctx.err()) return *e;
    return m.error();
  }
  auto c = std::make_unique<MyConn>();
  c->m = *m;
  c->threadId = mysql_thread_id(c->m);
  c->ks->fd = static_cast<int>(mysql_get_socket(c->m));
  std::string init = fmt::format("SET NAMES {} COLLATE {}", cfg->collation.substr(0, cfg->collation.find('_')),
                                 cfg->collation);
  for (const auto& [k, v] : cfg->sessionVars) init += fmt::format(", {}={}", k, v);
  if (mysql_real_query(c->m, init.data(), init.size()) != 0) return serverError(c->m);
  return c;
}

// Stops the statement running on a connection: KILL QUERY from a fresh connection, then, if the
// statement still holds the connection two seconds later (or the kill could not be sent), a
// shutdown of its socket so the blocked call returns.
void startKill(std::shared_ptr<const Config> cfg, std::shared_ptr<KillState> ks, unsigned long threadId) {
  ks->killed.store(true);
  std::thread([cfg = std::move(cfg), ks = std::move(ks), threadId] {
    bool sent = false;
    Config kc = *cfg;
    kc.database.clear();  // the kill needs no database (and must not fail if it was dropped)
    auto k = connectRaw(kc, std::chrono::milliseconds(3000));
    if (k.ok()) {
      std::string q = fmt::format("KILL QUERY {}", threadId);
      sent = mysql_real_query(*k, q.data(), q.size()) == 0;
      mysql_close(*k);
    }
    std::unique_lock lk(ks->mu);
    if (sent) ks->cv.wait_for(lk, 2s, [&] { return !ks->active || ks->closed; });
    ks->shutdownSocketLocked();
  }).detach();
}

// The connection a result set or statement runs on: owned (plain query) or a transaction's.
struct Holder {
  Lease lease;
  bool inTx = false;
  bool rowsOpen = false;
  bool txAbandoned = false;
  std::shared_ptr<const Config> cfg;
};

// Runs one statement up to the point where its result (if any) can be read. The watch stays
// armed for the caller when a result set follows.
struct Started {
  uint64_t watch = 0;
  bool hasResult = false;
  ExecResult exec;
};

void markActive(MyConn& c, bool on) {
  {
    std::lock_guard lk(c.ks->mu);
    c.ks->active = on;
  }
  if (!on) c.ks->cv.notify_all();
}

// Ends the watch; true when the context ended the statement (the connection is then unusable).
bool endWatch(MyConn& c, uint64_t watch) {
  bool fired = detail::watchDisarm(watch) || c.ks->killed.load();
  if (fired) {
    // Make sure no half-read result remains on a socket we will drop anyway.
    std::lock_guard lk(c.ks->mu);
    c.ks->shutdownSocketLocked();
  }
  markActive(c, false);
  if (fired) c.broken_ = true;
  return fired;
}

void drainMoreResults(MyConn& c) {
  while (mysql_more_results(c.m)) {
    if (mysql_next_result(c.m) > 0) {
      c.broken_ = true;
      return;
    }
    if (MYSQL_RES* r = mysql_use_result(c.m)) {
      while (mysql_fetch_row(r)) {}
      mysql_free_result(r);
    }
  }
}

Result<Started> startStatement(Holder& h, const Context& ctx, std::string_view sql, const std::vector<Value>& args) {
  if (auto e = ctx.err()) return *e;
  MyConn& c = *h.lease;
  auto text = mysql::interpolate(sql, args, c.noBackslashEscapes());
  if (!text) return text.error();
  Started s;
  markActive(c, true);
  s.watch = detail::watchArm(ctx, [cfg = h.cfg, ks = c.ks, tid = c.threadId] { startKill(cfg, ks, tid); });
  int rc = mysql_real_query(c.m, text->data(), text->size());
  if (c.ks->killed.load()) {
    endWatch(c, s.watch);
    return *ctx.err();
  }
  if (rc != 0) {
    Error e = serverError(c.m);
    if (mysql_errno(c.m) >= CR_MIN_ERROR) c.broken_ = true;
    endWatch(c, s.watch);
    return e;
  }
  if (mysql_field_count(c.m) == 0) {
    my_ulonglong n = mysql_affected_rows(c.m);
    s.exec.rowsAffected = n == static_cast<my_ulonglong>(-1) ? 0 : static_cast<int64_t>(n);
    s.exec.lastInsertId = static_cast<int64_t>(mysql_insert_id(c.m));
    drainMoreResults(c);
    endWatch(c, s.watch);
    s.watch = 0;
    return s;
  }
  s.hasResult = true;
  return s;
}

class MyRows final : public Rows {
 public:
  MyRows(std::shared_ptr<Holder> h, Context ctx, uint64_t watch, bool parseTime)
      : h_(std::move(h)), ctx_(std::move(ctx)), watch_(watch) {
    MyConn& c = *h_->lease;
    res_ = mysql_use_result(c.m);
    if (!res_) {
      err_ = serverError(c.m);
      finish(false);
      return;
    }
    unsigned n = mysql_num_fields(res_);
    MYSQL_FIELD* f = mysql_fetch_fields(res_);
    cols_.reserve(n);
    isTime_.resize(n);
    for (unsigned i = 0; i < n; ++i) {
      cols_.emplace_back(f[i].name, f[i].name_length);
      auto t = f[i].type;
      isTime_[i] = parseTime && (t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP ||
                                 t == MYSQL_TYPE_NEWDATE);
    }
    row_.resize(n);
  }
  ~MyRows() override { close(); }

  const std::vector<std::string>& columns() const override { return cols_; }
  const std::vector<Value>& row() const override { return row_; }
  std::optional<Error> initError() const { return err_; }

  Result<bool> next() override {
    if (!res_) {
      if (err_) return *err_;
      return false;
    }
    MyConn& c = *h_->lease;
    if (c.ks->killed.load(std::memory_order_relaxed)) return fail(*ctx_.err());
    MYSQL_ROW r = mysql_fetch_row(res_);
    if (!r) {
      if (c.ks->killed.load()) return fail(*ctx_.err());
      if (mysql_errno(c.m)) {
        Error e = serverError(c.m);
        c.broken_ = true;
        return fail(e);
      }
      finish(true);
      return false;
    }
    unsigned long* len = mysql_fetch_lengths(res_);
    const size_t n = row_.size();
    for (size_t i = 0; i < n; ++i) {
      Value& v = row_[i];
      if (!r[i]) {
        v.kind = Value::Kind::Null;
        continue;
      }
      if (isTime_[i] && mysql::parseDateTime(r[i], len[i], v)) continue;
      v.kind = Value::Kind::Bytes;
      v.s.assign(r[i], len[i]);
    }
    return true;
  }

  void close() override {
    if (!res_) {
      finish(false);
      return;
    }
    MyConn& c = *h_->lease;
    // Left mid-stream: read a little more to keep the connection; a big remainder is cheaper
    // to drop with the connection than to drain.
    bool atEnd = false;
    if (!c.ks->killed.load()) {
      for (int i = 0; i < 1000; ++i) {
        if (!mysql_fetch_row(res_)) {
          atEnd = mysql_errno(c.m) == 0;
          break;
        }
      }
    }
    if (!atEnd) {
      c.broken_ = true;
      std::lock_guard lk(c.ks->mu);
      c.ks->shutdownSocketLocked();
    }
    finish(atEnd);
  }

 private:
  Error fail(Error e) {
    err_ = e;
    MyConn& c = *h_->lease;
    c.broken_ = true;
    {
      std::lock_guard lk(c.ks->mu);
      c.ks->shutdownSocketLocked();
    }
    finish(false);
    return e;
  }

  // Frees the result and hands the connection back. `clean`: read to the end without error.
  void finish(bool clean) {
    if (!h_) return;
    if (h_->lease) {
      MyConn& c = *h_->lease;
      if (res_) {
        mysql_free_result(res_);  // the socket is shut down when unread rows remain
        res_ = nullptr;
      }
      if (clean) drainMoreResults(c);
      if (watch_) {
        endWatch(c, watch_);
        watch_ = 0;
      }
    }
    h_->rowsOpen = false;
    if (h_->txAbandoned) h_->lease.release(false);
    else if (!h_->inTx) h_->lease.release(clean);
    h_.reset();
  }

  std::shared_ptr<Holder> h_;
  Context ctx_;
  uint64_t watch_ = 0;
  MYSQL_RES* res_ = nullptr;
  std::vector<std::string> cols_;
  std::vector<char> isTime_;
  std::vector<Value> row_;
  std::optional<Error> err_;
};

class EmptyRows final : public Rows {
 public:
  const std::vector<std::string>& columns() const override { return cols_; }
  Result<bool> next() override { return false; }
  const std::vector<Value>& row() const override { return row_; }
  void close() override {}

 private:
  std::vector<std::string> cols_;
  std::vector<Value> row_;
};

Result<std::unique_ptr<Rows>> runQuery(const std::shared_ptr<Holder>& h, const Context& ctx, std::string_view sql,
                                       const std::vector<Value>& args, bool parseTime) {
  auto s = startStatement(*h, ctx, sql, args);
  if (!s) return s.error();
  if (!s->hasResult) {
    if (!h->inTx) h->lease.release(true);
    return std::unique_ptr<Rows>(std::make_unique<EmptyRows>());
  }
  h->rowsOpen = true;
  auto rows = std::make_unique<MyRows>(h, ctx, s->watch, parseTime);
  if (auto e = rows->initError()) return *e;
  return std::unique_ptr<Rows>(std::move(rows));
}

Result<ExecResult> runExec(const std::shared_ptr<Holder>& h, const Context& ctx, std::string_view sql,
                           const std::vector<Value>& args) {
  auto s = startStatement(*h, ctx, sql, args);
  if (!s) return s.error();
  if (s->hasResult) {
    // A statement that returned rows through exec: read them off and discard.
    h->rowsOpen = true;
    MyRows rows(h, ctx, s->watch, false);
    for (;;) {
      auto n = rows.next();
      if (!n) return n.error();
      if (!*n) break;
    }
    return ExecResult{};
  }
  if (!h->inTx) h->lease.release(true);
  return s->exec;
}

constexpr const char* kTxDone = "sql: transaction has already been committed or rolled back";

class MyTx final : public Tx {
 public:
  MyTx(std::shared_ptr<Holder> h, bool parseTime) : h_(std::move(h)), parseTime_(parseTime) {}
  ~MyTx() override {
    if (done_) return;
    if (h_->rowsOpen) {
      // The open result set still reads from this connection: drop it when that ends (the server
      // rolls back on disconnect).
      h_->txAbandoned = true;
      return;
    }
    (void)rollback();
  }
  Result<std::unique_ptr<Rows>> query(const Context& ctx, std::string_view sql,
                                      const std::vector<Value>& args) override {
    if (auto e = usable()) return *e;
    return runQuery(h_, ctx, sql, args, parseTime_);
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
  Status finish(const char* stmt) {
    if (done_) return Error(kTxDone);
    if (h_->rowsOpen) return Error("sql: a result set of this transaction is still open");
    done_ = true;
    if (!h_->lease || h_->lease->broken()) {
      h_->lease.release(false);
      return Error("sql: transaction connection is broken");
    }
    h_->inTx = false;
    auto r = runExec(h_, Context::background(), stmt, {});
    h_->lease.release(false);  // no-op when runExec already gave it back
    if (!r) return r.error();
    return {};
  }
  std::shared_ptr<Holder> h_;
  bool parseTime_;
  bool done_ = false;
};

class MyDB final : public DB {
 public:
  explicit MyDB(std::shared_ptr<const Config> cfg)
      : cfg_(std::move(cfg)), pool_(std::make_shared<MyPool>([cfg = cfg_](const Context& ctx) {
          return connect(cfg, ctx);
        })) {}
  ~MyDB() override { pool_->close(); }

  const std::string& driver() const override {
    static const std::string d = "mysql";
    return d;
  }

  Status ping(const Context& ctx) override {
    auto h = holder(ctx);
    if (!h) return h.error();
    MyConn& c = *(*h)->lease;
    if (mysql_ping(c.m) != 0) {
      c.broken_ = true;
      return serverError(c.m);
    }
    return {};
  }

  Result<std::unique_ptr<Rows>> query(const Context& ctx, std::string_view sql,
                                      const std::vector<Value>& args) override {
    for (int attempt = 0;; ++attempt) {
      auto h = holder(ctx);
      if (!h) return h.error();
      auto r = runQuery(*h, ctx, sql, args, cfg_->parseTime);
      if (r || !retryable(**h, attempt)) return r;
    }
  }

  Result<ExecResult> exec(const Context& ctx, std::string_view sql, const std::vector<Value>& args) override {
    for (int attempt = 0;; ++attempt) {
      auto h = holder(ctx);
      if (!h) return h.error();
      auto r = runExec(*h, ctx, sql, args);
      if (r || !retryable(**h, attempt)) return r;
    }
  }

  Result<std::unique_ptr<Tx>> begin(const Context& ctx) override {
    for (int attempt = 0;; ++attempt) {
      auto h = holder(ctx);
      if (!h) return h.error();
      (*h)->inTx = true;
      auto r = runExec(*h, ctx, "START TRANSACTION", {});
      if (r) return std::unique_ptr<Tx>(std::make_unique<MyTx>(*h, cfg_->parseTime));
      if (!retryable(**h, attempt)) return r.error();
    }
  }

  void setMaxOpenConns(int n) override { pool_->setMaxOpen(n); }
  void setMaxIdleConns(int n) override { pool_->setMaxIdle(n); }
  void setConnMaxLifetime(std::chrono::seconds d) override { pool_->setLifetime(d); }
  void close() override { pool_->close(); }

 private:
  Result<std::shared_ptr<Holder>> holder(const Context& ctx) {
    auto l = pool_->get(ctx);
    if (!l) return l.error();
    auto h = std::make_shared<Holder>();
    h->lease = std::move(*l);
    h->cfg = cfg_;
    return h;
  }
  // A pooled connection the server dropped while idle fails before the statement is sent
  // ("server has gone away"): try once more on a fresh one.
  static bool retryable(Holder& h, int attempt) {
    if (attempt > 0 || !h.lease) return false;
    bool gone = mysql_errno(h.lease->m) == CR_SERVER_GONE_ERROR && !h.lease->ks->killed.load();
    if (gone) h.lease.release(false);
    return gone;
  }

  std::shared_ptr<const Config> cfg_;
  std::shared_ptr<MyPool> pool_;
};

}  // namespace

namespace detail {

Result<std::shared_ptr<DB>> openMysql(std::string_view dsn) {
  auto cfg = mysql::parseDSN(dsn);
  if (!cfg) return cfg.error();
  return std::shared_ptr<DB>(std::make_shared<MyDB>(std::make_shared<const Config>(std::move(*cfg))));
}

}  // namespace detail
}  // namespace zs::sql
