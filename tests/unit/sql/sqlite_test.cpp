#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/sql/local_db.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zs::Context;
using zs::sql::Value;

namespace {

// The directory name combines the process id with the object's address, so parallel test processes
// and several TempDir objects in one process get distinct directories; the destructor removes the
// directory with everything in it.
struct TempDir {
  fs::path dir;
  TempDir() {
    dir = fs::temp_directory_path() / ("zs-sqlite-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(dir);
  }
  ~TempDir() { fs::remove_all(dir); }
  std::string file(const char* n) const { return (dir / n).string(); }
};

// Runs a query and collects every row as a vector of values. A failing query or step is recorded
// as a test failure rather than thrown. The result holds the rows read so far, and is empty when
// the query itself fails.
std::vector<std::vector<Value>> all(zs::sql::DB& db, std::string_view q, std::vector<Value> args = {}) {
  auto rows = db.query(Context::background(), q, args);
  EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().text());
  std::vector<std::vector<Value>> out;
  if (!rows.ok()) return out;
  for (;;) {
    auto n = (*rows)->next();
    EXPECT_TRUE(n.ok());
    // next() yields false once the rows are exhausted; an error also ends the loop.
    if (!n.ok() || !*n) break;
    out.push_back((*rows)->row());
  }
  return out;
}

}  // namespace

TEST(LocalDB, PragmasValuesAndBoundParameters) {
  TempDir t;
  auto db = zs::sql::OpenLocalDB(t.file("a.db"));
  ASSERT_TRUE(db.ok()) << db.error().text();
  auto& d = **db;
  // OpenLocalDB is expected to switch the journal to WAL and set a 5000 ms busy timeout; the lock
  // test below depends on that timeout.
  EXPECT_EQ(all(d, "PRAGMA journal_mode")[0][0].s, "wal");
  EXPECT_EQ(all(d, "PRAGMA busy_timeout")[0][0].i, 5000);

  // A script of several statements runs as one exec.
  auto r = d.exec(Context::background(),
                  "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, f REAL, s TEXT, b BLOB);"
                  "CREATE INDEX t_n ON t(n);");
  ASSERT_TRUE(r.ok()) << r.error().text();

  // The SQL-like text goes in as a bound value, so it is stored verbatim and never parsed as SQL;
  // because it is passed as bytes it reads back as Kind::Bytes.
  const std::string evil = "x'); DROP TABLE t; --";
  // The blob contains a NUL byte, so it is built with an explicit length of 3; a plain C string
  // would stop at the NUL.
  const std::string blob("\0\1\xff", 3);
  r = d.exec(Context::background(), "INSERT INTO t (n, f, s, b) VALUES (?, ?, ?, ?)",
             {Value::integer(-7), Value::real(2.5), Value::bytes(evil), Value::bytes(blob)});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->rowsAffected, 1);
  EXPECT_EQ(r->lastInsertId, 1);
  r = d.exec(Context::background(), "INSERT INTO t (n, f, s, b) VALUES (?, ?, ?, ?)",
             {Value::boolean(true), Value::null(), Value::null(), Value::null()});
  ASSERT_TRUE(r.ok());

  auto sel = d.exec(Context::background(), "SELECT * FROM t");
  ASSERT_TRUE(sel.ok());
  EXPECT_EQ(sel->rowsAffected, 0);  // not the count of the previous write

  auto rows = all(d, "SELECT n, f, s, b, CAST(b AS BLOB) FROM t ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0].kind, Value::Kind::Int);
  EXPECT_EQ(rows[0][0].i, -7);
  EXPECT_EQ(rows[0][1].kind, Value::Kind::Float);
  EXPECT_EQ(rows[0][1].f, 2.5);
  EXPECT_EQ(rows[0][2].kind, Value::Kind::Bytes);
  EXPECT_EQ(rows[0][2].s, evil);
  EXPECT_EQ(rows[0][3].s, blob);
  EXPECT_EQ(rows[1][0].i, 1);
  EXPECT_TRUE(rows[1][1].isNull());
  EXPECT_TRUE(rows[1][2].isNull());

  auto q = d.query(Context::background(), "SELECT id AS ident, s FROM t WHERE id = ?", {Value::integer(1)});
  ASSERT_TRUE(q.ok());
  // columns() reports result column names as written in the query, so the alias ident replaces id.
  EXPECT_EQ((*q)->columns(), (std::vector<std::string>{"ident", "s"}));

  // Empty result, errors with SQLite's own text, argument count mismatches.
  EXPECT_TRUE(all(d, "SELECT * FROM t WHERE id = ?", {Value::integer(99)}).empty());
  auto bad = d.query(Context::background(), "SELECT * FROM missing");
  ASSERT_FALSE(bad.ok());
  // The error carries SQLite's own message with no driver prefix.
  EXPECT_EQ(bad.error().text(), "no such table: missing");
  EXPECT_FALSE(d.exec(Context::background(), "SELECT ?", {}).ok());
  EXPECT_FALSE(d.exec(Context::background(), "SELECT ?", {Value::integer(1), Value::integer(2)}).ok());
}

// Handle b holds an open write transaction, so the insert through a waits for the busy timeout set
// at open (5000 ms) before failing with SQLite's locked error.
TEST(LocalDB, LockedFileWaitsThenFailsCleanly) {
  TempDir t;
  auto a = zs::sql::OpenLocalDB(t.file("l.db"));
  auto b = zs::sql::OpenLocalDB(t.file("l.db"));
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE((*a)->exec(Context::background(), "CREATE TABLE k (v INTEGER)").ok());

  auto tx = (*b)->begin(Context::background());
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->exec(Context::background(), "INSERT INTO k VALUES (1)").ok());

  auto t0 = std::chrono::steady_clock::now();
  auto r = (*a)->exec(Context::background(), "INSERT INTO k VALUES (2)");
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("database is locked"), std::string::npos) << r.error().text();
  // The 4.5 s lower bound allows slack below the 5000 ms timeout; the 15 s upper bound shows the
  // wait is bounded.
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 15s);
  // WAL: readers go on while the write is pending, and the handle is usable afterwards.
  EXPECT_EQ(all(**a, "SELECT COUNT(*) FROM k")[0][0].i, 0);
  ASSERT_TRUE((*tx)->commit().ok());
  // Once b commits, the lock is gone and the same insert that failed now succeeds, so the table
  // holds two rows.
  ASSERT_TRUE((*a)->exec(Context::background(), "INSERT INTO k VALUES (2)").ok());
  EXPECT_EQ(all(**a, "SELECT COUNT(*) FROM k")[0][0].i, 2);
}

// Four threads each run 200 inserts and 200 counts through one shared handle, so with no failures
// the table ends with 4 × 200 = 800 rows.
TEST(LocalDB, OneHandleSerialisesThreadsAndTransactions) {
  TempDir t;
  auto db = zs::sql::OpenLocalDB(t.file("c.db"));
  ASSERT_TRUE(db.ok());
  auto& d = **db;
  ASSERT_TRUE(d.exec(Context::background(), "CREATE TABLE c (v INTEGER)").ok());

  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int k = 0; k < 4; ++k)
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!d.exec(Context::background(), "INSERT INTO c VALUES (?)", {Value::integer(i)}).ok()) ++failures;
        auto rows = d.query(Context::background(), "SELECT COUNT(*) FROM c");
        if (!rows.ok()) ++failures;
      }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(all(d, "SELECT COUNT(*) FROM c")[0][0].i, 800);

  // An open transaction holds the handle: other callers wait (their context bounds the wait),
  // and a rolled-back transaction leaves nothing behind.
  auto tx = d.begin(Context::background());
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->exec(Context::background(), "DELETE FROM c").ok());
  std::thread other([&] {
    // The 200 ms deadline bounds how long this thread waits for the handle held by the open
    // transaction; the error is the context's own text.
    auto ctx = Context::withTimeout(Context::background(), 200ms);
    auto blocked = d.exec(ctx, "INSERT INTO c VALUES (1)");
    // An ASSERT inside the lambda returns only from the lambda, not from the test.
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().text(), "context deadline exceeded");
  });
  other.join();
  // The holder's own thread would wait for itself forever: it gets an error at once.
  auto self = d.exec(Context::background(), "INSERT INTO c VALUES (1)");
  ASSERT_FALSE(self.ok());
  EXPECT_NE(self.error().text().find("open transaction"), std::string::npos);
  ASSERT_TRUE((*tx)->rollback().ok());
  // After rollback the transaction is finished, so a later commit has nothing to commit and fails.
  EXPECT_FALSE((*tx)->commit().ok());
  // The DELETE was rolled back, so all 800 rows remain.
  EXPECT_EQ(all(d, "SELECT COUNT(*) FROM c")[0][0].i, 800);

  // A transaction dropped without commit rolls back and frees the handle.
  {
    auto tx2 = d.begin(Context::background());
    ASSERT_TRUE(tx2.ok());
    ASSERT_TRUE((*tx2)->exec(Context::background(), "DELETE FROM c").ok());
  }
  EXPECT_EQ(all(d, "SELECT COUNT(*) FROM c")[0][0].i, 800);
  // After close, every call fails with the fixed closed-database message.
  d.close();
  auto closed = d.exec(Context::background(), "SELECT 1");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().text(), "sql: database is closed");
  d.close();  // twice is harmless
}

TEST(LocalDB, OpenByDriverNameWithPragmaParameters) {
  TempDir t;
  // The _pragma values are percent-encoded: %28 and %29 are parentheses, so they decode to
  // busy_timeout(1234) and journal_mode(WAL).
  auto db = zs::sql::open("sqlite3", t.file("p.db") + "?_pragma=busy_timeout%281234%29&_pragma=journal_mode%28WAL%29");
  ASSERT_TRUE(db.ok()) << db.error().text();
  EXPECT_EQ(all(**db, "PRAGMA busy_timeout")[0][0].i, 1234);
  EXPECT_EQ(all(**db, "PRAGMA journal_mode")[0][0].s, "wal");
  EXPECT_FALSE(zs::sql::open("sqlite3", t.file("q.db") + "?_pragma=foo%3Bdrop").ok());
  // Opening a file inside a directory that does not exist fails; the directories are not created.
  EXPECT_FALSE(zs::sql::OpenLocalDB(t.file("no/such/dir/x.db")).ok());
}
