/*
 * Drives the "mysql" SQL driver against a scratch MariaDB server through one shared database for
 * the whole suite, plus an admin connection for inspection. The tests cover the mapping of column
 * types to `Value`, parameter binding and escaping, transactions, large rows, DSN session settings
 * and passwords, server error text, and pool limits. Deadlines and cancellation must stop the
 * statement on the server, checked through PROCESSLIST and the kill counter. Timeouts against
 * unreachable or silent peers are also bounded.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/sql/sql.h"
#include "support/mariadb.h"

using namespace std::chrono_literals;
using zs::Context;
using zs::sql::Value;
using zs::testsupport::ScratchDatabase;

namespace {

// Created once in `SetUpTestSuite` and deleted in `TearDownTestSuite`, so every test in the suite
// shares one database and its tables.
ScratchDatabase* g_db = nullptr;

class MysqlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_db = new ScratchDatabase("zs_it_sql"); }
  static void TearDownTestSuite() {
    delete g_db;
    g_db = nullptr;
  }
  // Stops each test early with the setup error if the scratch database could not be prepared.
  void SetUp() override { ASSERT_TRUE(g_db->ok()) << g_db->error(); }
  zs::sql::DB& db() { return g_db->db(); }
  void exec(const std::string& q, std::vector<Value> args = {}) {
    auto r = db().exec(Context::background(), q, args);
    ASSERT_TRUE(r.ok()) << q << ": " << r.error().text();
  }
};

// Collects every row in order. On a failed query it records a failure and returns nothing; on a
// failed `next()` it returns the rows read so far.
std::vector<std::vector<Value>> readAll(zs::sql::DB& db, std::string_view q, std::vector<Value> args = {}) {
  std::vector<std::vector<Value>> out;
  auto rows = db.query(Context::background(), q, args);
  EXPECT_TRUE(rows.ok()) << q << ": " << (rows.ok() ? "" : rows.error().text());
  if (!rows.ok()) return out;
  for (;;) {
    auto n = (*rows)->next();
    EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().text());
    if (!n.ok() || !*n) break;
    out.push_back((*rows)->row());
  }
  return out;
}

// Statements of other sessions whose text contains `marker`.
int runningWith(const std::string& marker) {
  // Runs through the admin connection and excludes that connection's own statement, so the
  // inspecting query itself is not counted.
  auto rows = readAll(g_db->admin(),
                      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE ? AND DB = ? AND ID <> CONNECTION_ID()",
                      {Value::bytes("%" + marker + "%"), Value::bytes(g_db->name())});
  // Returns -1 when the count query gave no row, so callers comparing to 0 fail.
  return rows.empty() ? -1 : std::stoi(rows[0][0].s);
}

}  // namespace

TEST_F(MysqlTest, TypeMapping) {
  exec("CREATE TABLE types (id INT PRIMARY KEY, dt DATETIME(6) NULL, ts TIMESTAMP NULL DEFAULT NULL, d DATE NULL,"
       " amount DECIMAL(14,4) NULL, b BLOB NULL, t VARCHAR(100) NULL, n INT NULL, f DOUBLE NULL, u BIGINT UNSIGNED NULL,"
       " tm TIME NULL)");
  const std::string blob("\0\x01'\"\\\xff\n", 7);
  const std::string text = "ação ✓ 🚀 O'Brien \\ \"q\"";
  exec("INSERT INTO types VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
       {Value::integer(1), Value::bytes("2024-05-01 10:20:30.123456"), Value::time(1714558830000000),
        Value::bytes("2024-05-01"), Value::bytes("-12345.6700"), Value::bytes(blob), Value::bytes(text), Value::null(),
        Value::real(0.1), Value::bytes("18446744073709551615"), Value::bytes("-12:30:00")});
  // Zero dates need a permissive session; one connection for the whole exchange.
  {
    // The transaction pins one connection, so the permissive `sql_mode` applies to the zero-date
    // insert. That mode is reset to DEFAULT before the connection goes back to the pool.
    auto tx = db().begin(Context::background());
    ASSERT_TRUE(tx.ok()) << tx.error().text();
    ASSERT_TRUE((*tx)->exec(Context::background(), "SET SESSION sql_mode = ''").ok());
    auto r = (*tx)->exec(Context::background(),
                         "INSERT INTO types (id, dt, ts, d) VALUES (2, '0000-00-00 00:00:00', '0000-00-00 00:00:00', '0000-00-00')");
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE((*tx)->exec(Context::background(), "SET SESSION sql_mode = DEFAULT").ok());
    ASSERT_TRUE((*tx)->commit().ok());
  }

  auto rows = db().query(Context::background(), "SELECT id, dt, ts, d, amount, b, t, n, f, u, tm, CURRENT_TIMESTAMP AS now FROM types ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  EXPECT_EQ((*rows)->columns(), (std::vector<std::string>{"id", "dt", "ts", "d", "amount", "b", "t", "n", "f", "u", "tm", "now"}));
  ASSERT_TRUE(*(*rows)->next());
  {
    const auto& r = (*rows)->row();
    // INT columns arrive as Bytes holding their decimal text, not as a numeric kind.
    EXPECT_EQ(r[0].kind, Value::Kind::Bytes);
    EXPECT_EQ(r[0].s, "1");
    EXPECT_EQ(r[1].kind, Value::Kind::Time);
    EXPECT_EQ(r[1].micros, 1714558830123456);
    EXPECT_FALSE(r[1].zeroTime);
    EXPECT_EQ(r[2].kind, Value::Kind::Time);
    EXPECT_EQ(r[2].micros, 1714558830000000);  // the wall-clock digits, whatever the session zone
    EXPECT_EQ(r[3].kind, Value::Kind::Time);
    EXPECT_EQ(r[3].micros, 1714521600000000);
    EXPECT_EQ(r[4].s, "-12345.6700");
    EXPECT_EQ(r[5].s, blob);
    EXPECT_EQ(r[6].s, text);
    EXPECT_TRUE(r[7].isNull());
    EXPECT_EQ(r[8].s, "0.1");
    // The largest unsigned 64-bit value survives as exact text.
    EXPECT_EQ(r[9].s, "18446744073709551615");
    // TIME is not mapped to Time; it stays text and may be negative.
    EXPECT_EQ(r[10].kind, Value::Kind::Bytes);
    EXPECT_EQ(r[10].s, "-12:30:00");
    EXPECT_EQ(r[11].kind, Value::Kind::Time);
    auto nowMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // The fixture's clock is this machine's; its zone may shift the digits by whole hours.
    EXPECT_LT(std::llabs(r[11].micros - nowMicros) % 3600000000LL, 120000000LL);
  }
  ASSERT_TRUE(*(*rows)->next());
  {
    const auto& r = (*rows)->row();
    for (int i : {1, 2, 3}) {
      EXPECT_EQ(r[i].kind, Value::Kind::Time) << i;
      EXPECT_TRUE(r[i].zeroTime) << i;
    }
    // Row 2 set only `id` and the three date columns, so every other column is NULL.
    for (int i : {4, 5, 6, 7, 8, 9, 10}) EXPECT_TRUE(r[i].isNull()) << i;
  }
  // `next()` keeps returning false after the end and does not report an error.
  EXPECT_FALSE(*(*rows)->next());
  EXPECT_FALSE(*(*rows)->next());
}

TEST_F(MysqlTest, TwoColumnsEmptyResultsLargeRowsAndTransactions) {
  exec("CREATE TABLE big (id INT PRIMARY KEY, payload LONGBLOB, note TEXT)");
  // 6 << 20 is 6291456 bytes. Every 997th byte is set to `i % 251`, so corruption anywhere in the
  // payload shows.
  std::string large(6 << 20, 'x');
  for (size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>(i % 251);
  exec("INSERT INTO big VALUES (?, ?, ?)", {Value::integer(1), Value::bytes(large), Value::bytes("first")});
  exec("INSERT INTO big VALUES (?, ?, ?)", {Value::integer(2), Value::bytes(""), Value::bytes("second ?")});

  // The `?` inside '%?%' is literal text, not a placeholder. Only the bare `?` takes the argument,
  // and row 2 matches through its note "second ?".
  auto two = readAll(db(), "SELECT id, note FROM big WHERE note LIKE '%?%' OR id = ? ORDER BY id", {Value::integer(1)});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0][1].s, "first");
  EXPECT_EQ(two[1][1].s, "second ?");

  auto rows = readAll(db(), "SELECT payload FROM big ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0].s, large);
  EXPECT_EQ(rows[1][0].kind, Value::Kind::Bytes);  // empty, not NULL
  EXPECT_EQ(rows[1][0].s, "");

  auto empty = db().query(Context::background(), "SELECT id, note FROM big WHERE id > 100");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->columns().size(), 2u);
  EXPECT_FALSE(*(*empty)->next());

  auto upd = db().exec(Context::background(), "UPDATE big SET note = ? WHERE id >= ?", {Value::bytes("n"), Value::integer(1)});
  ASSERT_TRUE(upd.ok());
  // Both rows match `id >= 1`, so 2 rows are reported as affected.
  EXPECT_EQ(upd->rowsAffected, 2);

  {
    auto tx = db().begin(Context::background());
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->exec(Context::background(), "DELETE FROM big").ok());
    auto inside = (*tx)->query(Context::background(), "SELECT COUNT(*) FROM big");
    ASSERT_TRUE(inside.ok());
    ASSERT_TRUE(*(*inside)->next());
    EXPECT_EQ((*inside)->row()[0].s, "0");
    // The transaction's single connection still has an unread result set, so another statement on
    // it fails until `close()`.
    EXPECT_FALSE((*tx)->exec(Context::background(), "SELECT 1").ok());  // its result set is still open
    (*inside)->close();
    ASSERT_TRUE((*tx)->rollback().ok());
    // After rollback the transaction is finished, so a later commit is refused.
    EXPECT_FALSE((*tx)->commit().ok());
  }
  EXPECT_EQ(readAll(db(), "SELECT COUNT(*) FROM big")[0][0].s, "2");
  {
    auto tx = db().begin(Context::background());
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->exec(Context::background(), "DELETE FROM big WHERE id = 2").ok());
    ASSERT_TRUE((*tx)->commit().ok());
  }
  {
    auto tx = db().begin(Context::background());  // dropped without commit: rolled back
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->exec(Context::background(), "DELETE FROM big").ok());
  }
  // Only the committed delete of row 2 took effect; the dropped transaction's delete did not.
  EXPECT_EQ(readAll(db(), "SELECT COUNT(*) FROM big")[0][0].s, "1");
}

TEST_F(MysqlTest, SessionFollowsTheDSN) {
  auto r = readAll(db(), "SELECT @@SESSION.collation_connection, @@SESSION.character_set_client, @@SESSION.net_write_timeout, DATABASE()");
  ASSERT_EQ(r.size(), 1u);
  // The scratch DSN's charset, collation, write timeout and database all reach the session.
  EXPECT_EQ(r[0][0].s, "utf8mb4_unicode_ci");
  EXPECT_EQ(r[0][1].s, "utf8mb4");
  EXPECT_EQ(r[0][2].s, "600");
  EXPECT_EQ(r[0][3].s, g_db->name());
  // parseTime=false hands dates over as their text.
  auto s = zs::testsupport::mariadbSettings();
  // This DSN names no database and no options, so the defaults apply.
  auto raw = zs::sql::open("mysql", fmt::format("{}:{}@tcp({}:{})/", s.user, s.password, s.host, s.port));
  ASSERT_TRUE(raw.ok());
  auto d = readAll(**raw, "SELECT CAST('2024-05-01 10:20:30' AS DATETIME)");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0][0].kind, Value::Kind::Bytes);
  EXPECT_EQ(d[0][0].s, "2024-05-01 10:20:30");
}

TEST_F(MysqlTest, SqlErrorsCarryTheServerText) {
  auto r = db().query(Context::background(), "SELECT * FROM no_such_table");
  ASSERT_FALSE(r.ok());
  // Server errors read "Error <code> (<SQLSTATE>): <server message>".
  EXPECT_EQ(r.error().text(), "Error 1146 (42S02): Table '" + g_db->name() + ".no_such_table' doesn't exist");
  auto e = db().exec(Context::background(), "SELEC 1");
  ASSERT_FALSE(e.ok());
  // `rfind(prefix, 0) == 0` is a prefix test; the rest of the syntax message varies.
  EXPECT_EQ(e.error().text().rfind("Error 1064 (42000): You have an error in your SQL syntax", 0), 0u) << e.error().text();
  // The pool is still fine afterwards.
  EXPECT_EQ(readAll(db(), "SELECT 1")[0][0].s, "1");
}

TEST_F(MysqlTest, DeadlineStopsTheStatementOnTheServer) {
  // Reads the server-wide count of KILL commands; a rise shows the driver sent one.
  auto kills = [] { return std::stol(readAll(g_db->admin(), "SHOW GLOBAL STATUS LIKE 'Com_kill'").at(0).at(1).s); };
  long killsBefore = kills();
  auto ctx = Context::withTimeout(Context::background(), 300ms);
  auto t0 = std::chrono::steady_clock::now();
  // The alias carries a marker, so `runningWith` can find this statement in PROCESSLIST.
  auto r = db().query(ctx, "SELECT SLEEP(30) AS zs_deadline_marker");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "context deadline exceeded");
  EXPECT_TRUE(r.error().is(zs::ErrCode::DeadlineExceeded));
  EXPECT_LT(took, 3s);
  // Zero right after return: the statement is already gone on the server, not left sleeping.
  EXPECT_EQ(runningWith("zs_deadline_marker"), 0);
  EXPECT_GT(kills(), killsBefore);  // stopped by KILL QUERY, not merely abandoned

  // Cancelled while a large result streams: next() reports it and the server stops sending.
  auto cctx = Context::withCancel(Context::background());
  // `seq_1_to_50000000` is MariaDB's sequence engine, giving a result far larger than the socket
  // buffers.
  auto rows = db().query(cctx, "SELECT seq AS zs_stream_marker, REPEAT('x', 100) FROM seq_1_to_50000000");
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(*(*rows)->next());
  // A reader that stopped reading: the server fills the socket and blocks writing, where
  // KILL QUERY alone does not reach it.
  std::this_thread::sleep_for(500ms);
  cctx.cancel();
  auto t1 = std::chrono::steady_clock::now();
  // Drains rows until `next()` fails or the result ends; the cancellation must turn up as an
  // error.
  zs::Result<bool> n = true;
  while (n.ok() && *n) n = (*rows)->next();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 3s);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "context canceled");
  (*rows)->close();
  // Polls for up to 50 × 100 ms = 5 s for the server to drop the statement.
  for (int i = 0; i < 50 && runningWith("zs_stream_marker") != 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runningWith("zs_stream_marker"), 0);

  // Exec is bound the same way; the pool still serves afterwards.
  auto ectx = Context::withTimeout(Context::background(), 200ms);
  // DO has no column alias, so the marker goes in a comment that stays in the statement text.
  auto e = db().exec(ectx, "DO SLEEP(30) /* zs_exec_marker */");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "context deadline exceeded");
  EXPECT_EQ(runningWith("zs_exec_marker"), 0);
  EXPECT_EQ(readAll(db(), "SELECT 2")[0][0].s, "2");
}

TEST_F(MysqlTest, PasswordsWithDelimitersConnect) {
  // The password holds DSN delimiters (@ : / ? = & parentheses) plus a quote and a backslash,
  // which `mysqlDSN` must carry through.
  const std::string pw = "p@ss:w/rd?x=1&@tcp(h:1)/d'\\";
  std::string q = pw;
  auto& admin = g_db->admin();
  // Dropped first so that a rerun after an aborted test starts clean.
  ASSERT_TRUE(admin.exec(Context::background(), "DROP USER IF EXISTS 'zs_pw_user'@'127.0.0.1'").ok());
  auto c = admin.exec(Context::background(), "CREATE USER 'zs_pw_user'@'127.0.0.1' IDENTIFIED BY ?", {Value::bytes(pw)});
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto s = zs::testsupport::mariadbSettings();
  s.user = "zs_pw_user";
  s.password = pw;
  auto pdb = zs::sql::open("mysql", zs::testsupport::mysqlDSN("", s));
  ASSERT_TRUE(pdb.ok()) << pdb.error().text();
  auto who = readAll(**pdb, "SELECT CURRENT_USER(), DATABASE()");
  ASSERT_EQ(who.size(), 1u);
  EXPECT_EQ(who[0][0].s, "zs_pw_user@127.0.0.1");
  // With "" as the database, the session is expected to land in information_schema.
  EXPECT_EQ(who[0][1].s, "information_schema");
  s.password = "wrong";
  auto bad = zs::sql::open("mysql", zs::testsupport::mysqlDSN("", s));
  // Opening does not connect; the wrong password surfaces only at `ping()`.
  ASSERT_TRUE(bad.ok());
  auto ping = (*bad)->ping(Context::background());
  ASSERT_FALSE(ping.ok());
  EXPECT_EQ(ping.error().text().rfind("Error 1045 (28000): Access denied for user 'zs_pw_user'", 0), 0u) << ping.error().text();
  (void)admin.exec(Context::background(), "DROP USER IF EXISTS 'zs_pw_user'@'127.0.0.1'");
}

TEST_F(MysqlTest, UnreachableServersFailWithinTheTimeout) {
  auto s = zs::testsupport::mariadbSettings();
  // Refused: a loopback port nobody listens on.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  int freePort = ntohs(a.sin_port);
  ::close(probe);
  s.port = freePort;
  auto refused = zs::sql::open("mysql", zs::testsupport::mysqlDSN("", s));
  ASSERT_TRUE(refused.ok());
  auto t0 = std::chrono::steady_clock::now();
  auto p = (*refused)->ping(Context::background());
  ASSERT_FALSE(p.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Connect failures start with "dial tcp <host>:<port>: ", followed by the system's reason.
  EXPECT_EQ(p.error().text().rfind(fmt::format("dial tcp 127.0.0.1:{}: ", freePort), 0), 0u) << p.error().text();

  // A peer that accepts TCP but never speaks: the DSN's timeout bounds the wait.
  int lst = ::socket(AF_INET, SOCK_STREAM, 0);
  a.sin_port = 0;
  ASSERT_EQ(::bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lst, 8), 0);
  len = sizeof a;
  ::getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len);
  auto silent = zs::sql::open("mysql", fmt::format("u:p@tcp(127.0.0.1:{})/x?timeout=1s", ntohs(a.sin_port)));
  ASSERT_TRUE(silent.ok());
  t0 = std::chrono::steady_clock::now();
  auto q = (*silent)->query(Context::background(), "SELECT 1");
  auto took = std::chrono::steady_clock::now() - t0;
  ::close(lst);
  ASSERT_FALSE(q.ok());
  // At least 900 ms shows that the 1 s DSN timeout, not an early error, ended the wait.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s) << q.error().text();

  // A context deadline shorter than the DSN's timeout wins.
  int lst2 = ::socket(AF_INET, SOCK_STREAM, 0);
  a.sin_port = 0;
  ASSERT_EQ(::bind(lst2, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lst2, 8), 0);
  len = sizeof a;
  ::getsockname(lst2, reinterpret_cast<sockaddr*>(&a), &len);
  auto slow = zs::sql::open("mysql", fmt::format("u:p@tcp(127.0.0.1:{})/x?timeout=30s", ntohs(a.sin_port)));
  auto ctx = Context::withTimeout(Context::background(), 1s);
  t0 = std::chrono::steady_clock::now();
  // The DSN allows 30 s, but the 1 s context must end the query first.
  auto q2 = (*slow)->query(ctx, "SELECT 1");
  took = std::chrono::steady_clock::now() - t0;
  ::close(lst2);
  ASSERT_FALSE(q2.ok());
  EXPECT_EQ(q2.error().text(), "context deadline exceeded");
  EXPECT_LT(took, 5s);
}

TEST_F(MysqlTest, PoolLimits) {
  // A separate pool, so its limits and `close()` leave the shared `db()` untouched.
  auto pool = zs::sql::open("mysql", g_db->dsn());
  ASSERT_TRUE(pool.ok());
  auto& p = **pool;
  p.setMaxOpenConns(1);
  // One row read and the result left open keep the single allowed connection busy.
  auto held = p.query(Context::background(), "SELECT 1 UNION SELECT 2");
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(*(*held)->next());
  // The only connection is busy: a second caller waits, bounded by its context.
  auto ctx = Context::withTimeout(Context::background(), 200ms);
  auto second = p.query(ctx, "SELECT 3");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "context deadline exceeded");
  (*held)->close();
  auto id1 = readAll(p, "SELECT CONNECTION_ID()")[0][0].s;
  EXPECT_EQ(readAll(p, "SELECT CONNECTION_ID()")[0][0].s, id1);  // reused while idle

  p.setConnMaxLifetime(std::chrono::seconds(1));
  // 1100 ms is past the 1 s lifetime, so the idle connection must be replaced.
  std::this_thread::sleep_for(1100ms);
  auto id2 = readAll(p, "SELECT CONNECTION_ID()")[0][0].s;
  EXPECT_NE(id2, id1);  // expired and replaced

  p.setConnMaxLifetime(std::chrono::seconds(0));
  p.setMaxIdleConns(0);
  // With no idle connections kept, each query gets a new connection and a different id.
  auto id3 = readAll(p, "SELECT CONNECTION_ID()")[0][0].s;
  auto id4 = readAll(p, "SELECT CONNECTION_ID()")[0][0].s;
  EXPECT_NE(id3, id4);  // nothing kept idle
  // An absent marker gives 0, not -1, which confirms the helper the other checks rely on.
  EXPECT_EQ(runningWith("zs_never_seen"), 0);
  EXPECT_TRUE(p.ping(Context::background()).ok());
  p.close();
  // A closed pool refuses further use.
  EXPECT_FALSE(p.ping(Context::background()).ok());
}

TEST_F(MysqlTest, EscapingHoldsUnderBothQuoteModes) {
  exec("CREATE TABLE esc (mode VARCHAR(10), v VARBINARY(200))");
  const std::vector<std::string> nasty = {
      "O'Brien", "\\", "\\'", "'\\", "a\\'; DROP TABLE esc; --", std::string("nul\0byte", 8), "\x1a\r\n\t\"",
      "?", "'?'", "emoji 🚀 ç"};
  // "%27" is an encoded single quote, so the session mode is 'NO_BACKSLASH_ESCAPES'. In that mode
  // a backslash is an ordinary character, and binding must still round-trip every value.
  auto nb = zs::sql::open("mysql", g_db->dsn() + "&sql_mode=%27NO_BACKSLASH_ESCAPES%27");
  ASSERT_TRUE(nb.ok()) << nb.error().text();
  for (auto* d : {&db(), nb->get()}) {
    // Rows are tagged by pool so that each mode reads back only its own inserts.
    std::string mode = d == &db() ? "default" : "nobs";
    for (const auto& v : nasty) {
      auto r = d->exec(Context::background(), "INSERT INTO esc VALUES (?, ?)", {Value::bytes(mode), Value::bytes(v)});
      ASSERT_TRUE(r.ok()) << mode << " " << r.error().text();
    }
    auto back = readAll(*d, "SELECT v FROM esc WHERE mode = ?", {Value::bytes(mode)});
    ASSERT_EQ(back.size(), nasty.size()) << mode;
    for (size_t i = 0; i < nasty.size(); ++i) EXPECT_EQ(back[i][0].s, nasty[i]) << mode << " #" << i;
  }
  // The mode set on the second pool must not reach the shared pool's sessions.
  EXPECT_EQ(readAll(db(), "SELECT @@SESSION.sql_mode LIKE '%NO_BACKSLASH%'")[0][0].s, "0");
  EXPECT_EQ(readAll(**nb, "SELECT @@SESSION.sql_mode")[0][0].s, "NO_BACKSLASH_ESCAPES");
}

// Statements cut by their deadlines never take a neighbour down with them: every kill lands on
// its own statement, and the pool keeps serving the others correctly.
TEST_F(MysqlTest, ConcurrentDeadlinesHitOnlyTheirOwnStatements) {
  // `wrong` counts any unexpected outcome; `killedOk` counts deadline failures that were expected.
  std::atomic<int> wrong{0}, killedOk{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // For each thread, 5 of the 15 values of i satisfy `(t + i) % 3 == 0`, so 6 threads make
        // the 30 timed-out queries checked below.
        if ((t + i) % 3 == 0) {
          // Deadlines of 20 to 50 ms, all far shorter than the 5 s sleep.
          auto ctx = Context::withTimeout(Context::background(), std::chrono::milliseconds(20 + 10 * (i % 4)));
          auto r = db().query(ctx, "SELECT SLEEP(5)");
          if (!r.ok() && r.error().is(zs::ErrCode::DeadlineExceeded)) ++killedOk;
          else ++wrong;
        } else {
          std::string want = fmt::format("t{}-i{}", t, i);
          // Each value is unique to its thread and iteration, so a result crossed with another
          // statement, or cut short, shows. SLEEP returns 0 only when it ran to the end.
          auto r = db().query(Context::background(), "SELECT ?, SLEEP(0.05)", {Value::bytes(want)});
          if (!r.ok()) { ++wrong; continue; }
          auto n = (*r)->next();
          if (!n.ok() || !*n || (*r)->row()[0].s != want || (*r)->row()[1].s != "0") ++wrong;
        }
      }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(killedOk.load(), 30);
  // No five-second sleep may still be running on the server once every thread has returned.
  EXPECT_EQ(runningWith("SLEEP(5)"), 0);
}
