// Against a throwaway PostgreSQL started by the test itself (skipped when the server binaries
// of Debian's postgresql package are not installed).
#include <arpa/inet.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "platform/sql/sql.h"

using namespace std::chrono_literals;
using zs::Context;
using zs::sql::Value;

namespace {

std::string g_bin, g_dir, g_dsn, g_skip;

// Gets a free loopback port: binding to port 0 lets the kernel choose one, getsockname reads it
// back, and the socket is closed so the server can bind that port.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Output is appended to fixture.log in g_dir, so g_dir must be set before the first call. The
// return value is std::system's raw status, where 0 means success.
int run(const std::string& cmd) {
  // The server refuses to run as root: use its own account then.
  std::string full = ::geteuid() == 0 ? "runuser -u postgres -- " + cmd : cmd;
  return std::system((full + " >>" + g_dir + "/fixture.log 2>&1").c_str());
}

class PostgresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // glob returns its matches in sorted order, and the last path in that order is the one used.
    glob_t g{};
    if (::glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
      g_bin = std::filesystem::path(g.gl_pathv[g.gl_pathc - 1]).parent_path().string();
    globfree(&g);
    if (g_bin.empty()) {
      g_skip = "PostgreSQL server binaries not installed";
      return;
    }
    // The process id in the name keeps concurrent test programs apart.
    g_dir = fmt::format("/tmp/zs-pg-{}", ::getpid());
    std::filesystem::create_directories(g_dir);
    // As root the server runs under the postgres account (see run), so that account must own the
    // folder.
    if (::geteuid() == 0) std::system(("chown postgres " + g_dir).c_str());
    int port = freePort();
    // trust authentication means the password in g_dsn is never checked. --no-sync and fsync=off
    // skip disk syncs for this throwaway cluster, pg_ctl -w waits up to 60 s for startup, and -k
    // puts the Unix socket inside g_dir.
    if (run(fmt::format("{}/initdb -D {}/data -A trust -U postgres -E UTF8 --no-sync", g_bin, g_dir)) != 0 ||
        run(fmt::format("{}/pg_ctl -D {}/data -w -t 60 -l {}/server.log -o \"-p {} -k {} -c listen_addresses=127.0.0.1 -c fsync=off\" start",
                        g_bin, g_dir, g_dir, port, g_dir)) != 0) {
      // g_dsn stays empty here, so TearDownTestSuite does not try to stop a server that never
      // started.
      g_skip = "could not start a throwaway PostgreSQL (see " + g_dir + "/fixture.log)";
      return;
    }
    // The form the connection store builds.
    g_dsn = fmt::format("host=127.0.0.1 port={} user=postgres password=x dbname=postgres sslmode=disable connect_timeout=30", port);
  }
  static void TearDownTestSuite() {
    // Immediate mode stops the server without a clean shutdown, which is enough because the data
    // folder is deleted right after.
    if (!g_dsn.empty()) run(fmt::format("{}/pg_ctl -D {}/data -m immediate stop", g_bin, g_dir));
    if (!g_dir.empty()) std::filesystem::remove_all(g_dir);
  }
  void SetUp() override {
    // Every test opens its own pool on the shared server.
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    auto d = zs::sql::open("postgres", g_dsn);
    ASSERT_TRUE(d.ok()) << d.error().text();
    db_ = *d;
  }
  std::shared_ptr<zs::sql::DB> db_;
};

// Collects every row until next() yields false or an error. Failures are recorded as non-fatal
// expectations, and whatever rows were read so far are returned.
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

}  // namespace

TEST_F(PostgresTest, TypesParametersAndErrors) {
  auto& d = *db_;
  ASSERT_TRUE(d.exec(Context::background(),
                     "CREATE TABLE t (id int8 PRIMARY KEY, small int2, f float8, amount numeric(12,4), ok bool, s text,"
                     " b bytea, d date, ts timestamp(6), tz timestamptz, n int4)").ok());
  // The length is given explicitly because the literal starts with a NUL byte, where the const
  // char* constructor would stop.
  const std::string blob("\0\x01'\\\xff", 5);
  // numeric, date and timestamptz go in as text bytes, the bytea goes in as hex text through
  // decode(), and the null is bound to n.
  auto ins = d.exec(Context::background(), "INSERT INTO t VALUES ($1, $2, $3, $4, $5, $6, decode($7, 'hex'), $8, $9, $10, $11)",
                    {Value::integer(1), Value::integer(-3), Value::real(0.25), Value::bytes("-12.5000"), Value::boolean(true),
                     Value::bytes("ação 🚀 O'Brien \\"), Value::bytes("0001275cff"), Value::bytes("2024-05-01"),
                     Value::time(1714558830123456), Value::bytes("2024-05-01 10:20:30-03"), Value::null()});
  ASSERT_TRUE(ins.ok()) << ins.error().text();
  EXPECT_EQ(ins->rowsAffected, 1);

  // Aliasing n as missing checks that columns() reports the alias and not the column name.
  auto rows = d.query(Context::background(), "SELECT id, small, f, amount, ok, s, b, d, ts, tz, n AS missing FROM t");
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  EXPECT_EQ((*rows)->columns(), (std::vector<std::string>{"id", "small", "f", "amount", "ok", "s", "b", "d", "ts", "tz", "missing"}));
  ASSERT_TRUE(*(*rows)->next());
  const auto& r = (*rows)->row();
  EXPECT_EQ(r[0].kind, Value::Kind::Int);
  EXPECT_EQ(r[0].i, 1);
  EXPECT_EQ(r[1].i, -3);
  EXPECT_EQ(r[2].kind, Value::Kind::Float);
  EXPECT_EQ(r[2].f, 0.25);
  // numeric comes back as Bytes holding the text at the column's scale, not as a Float.
  EXPECT_EQ(r[3].kind, Value::Kind::Bytes);
  EXPECT_EQ(r[3].s, "-12.5000");
  EXPECT_EQ(r[4].kind, Value::Kind::Bool);
  // A Bool keeps its truth value in i.
  EXPECT_EQ(r[4].i, 1);
  EXPECT_EQ(r[5].s, "ação 🚀 O'Brien \\");
  EXPECT_EQ(r[6].s, blob);
  EXPECT_EQ(r[7].kind, Value::Kind::Time);
  // A date column is read as a Time value.
  EXPECT_EQ(r[7].micros, 1714521600000000);
  EXPECT_EQ(r[8].micros, 1714558830123456);
  EXPECT_EQ(r[9].kind, Value::Kind::Time);
  EXPECT_EQ(r[9].micros, 1714558830000000 + 3 * 3600 * 1000000LL);  // the instant, whatever the session zone
  EXPECT_TRUE(r[10].isNull());
  EXPECT_FALSE(*(*rows)->next());

  auto bad = d.query(Context::background(), "SELECT * FROM nope");
  ASSERT_FALSE(bad.ok());
  // A server error comes back as its message with a "pq: " prefix.
  EXPECT_EQ(bad.error().text(), "pq: relation \"nope\" does not exist");
  // The quote in the argument checks that a parameter containing a quote comes back unchanged.
  EXPECT_EQ(readAll(d, "SELECT $1::text", {Value::bytes("it's")})[0][0].s, "it's");
}

TEST_F(PostgresTest, DeadlineCancelsAndTransactions) {
  auto& d = *db_;
  auto ctx = Context::withTimeout(Context::background(), 300ms);
  auto t0 = std::chrono::steady_clock::now();
  auto r = d.query(ctx, "SELECT pg_sleep(30) AS zs_pg_marker");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "context deadline exceeded");
  // Ending well under 3 s against a 30 s sleep shows the call returned at the 300 ms deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // The statement must also be gone on the server side, not just abandoned by the client. pid <>
  // pg_backend_pid() leaves out this checking query, whose own text contains the marker.
  auto active = readAll(d, "SELECT COUNT(*) FROM pg_stat_activity WHERE query LIKE '%zs_pg_marker%' AND state = 'active' AND pid <> pg_backend_pid()");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0][0].i, 0);

  // A long stream left early, then the pool still serves.
  auto rows = d.query(Context::background(), "SELECT g, repeat('x', 50) FROM generate_series(1, 5000000) g");
  ASSERT_TRUE(rows.ok());
  // Only 100 of the 5000000 rows are read before close(); the statements after it run on the same
  // pool.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(*(*rows)->next());
  // generate_series starts at 1, so the 100th row holds g = 100.
  EXPECT_EQ((*rows)->row()[0].i, 100);
  (*rows)->close();

  ASSERT_TRUE(d.exec(Context::background(), "CREATE TABLE k (v int)").ok());
  {
    auto tx = d.begin(Context::background());
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->exec(Context::background(), "INSERT INTO k VALUES (1)").ok());
    // The rollback discards v = 1, so only the committed 2 is left for the check below.
    ASSERT_TRUE((*tx)->rollback().ok());
  }
  {
    auto tx = d.begin(Context::background());
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->exec(Context::background(), "INSERT INTO k VALUES (2)").ok());
    ASSERT_TRUE((*tx)->commit().ok());
  }
  auto k = readAll(d, "SELECT v FROM k");
  ASSERT_EQ(k.size(), 1u);
  EXPECT_EQ(k[0][0].i, 2);
  EXPECT_TRUE(d.ping(Context::background()).ok());
}
