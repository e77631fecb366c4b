// Streams a wide table from the test MariaDB through the SQL layer and through the raw
// `mariadb --quick` client, in the same run, and prints rows/s, wall time and peak RSS of each.
//
//   bench_sql_stream [--rows N] [--rounds R] [--no-raw] [--no-small]
//
// The table (about 12 columns: integers, decimals, texts, date-times, some NULLs) is created in
// the database zs_bench when missing. A 100,000-row read runs first so the peak RSS of both sizes
// can be compared: memory must not grow with the row count.
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "../tests/support/mariadb.h"
#include "platform/sql/sql.h"

namespace {

std::atomic<uint64_t> g_allocs{0};

using Clock = std::chrono::steady_clock;
using zs::Context;
using zs::sql::Value;

long peakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

template <class T>
bool must(const zs::Result<T>& r, const char* what) {
  if (!r.ok()) std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
  return r.ok();
}

// Creates `db`.`table` with `rows` rows unless it already holds exactly that many.
bool ensureTable(zs::sql::DB& admin, const std::string& db, const std::string& table, long rows) {
  auto ctx = Context::background();
  if (!must(admin.exec(ctx, "CREATE DATABASE IF NOT EXISTS `" + db + "` CHARACTER SET utf8mb4"), "create database"))
    return false;
  auto cnt = admin.query(ctx, "SELECT TABLE_ROWS FROM information_schema.TABLES WHERE TABLE_SCHEMA=? AND TABLE_NAME=?",
                         {Value::bytes(db), Value::bytes(table)});
  if (!must(cnt, "probe")) return false;
  bool exists = *(*cnt)->next();
  (*cnt)->close();
  if (exists) {
    auto exact = admin.query(ctx, fmt::format("SELECT COUNT(*) FROM `{}`.`{}`", db, table));
    if (!must(exact, "count")) return false;
    if (*(*exact)->next() && (*exact)->row()[0].s == std::to_string(rows)) return true;
  }
  std::fprintf(stderr, "creating %s.%s with %ld rows...\n", db.c_str(), table.c_str(), rows);
  auto t0 = Clock::now();
  // One connection for the whole load, so the session setting below holds for all of it.
  auto one = zs::sql::open("mysql", zs::testsupport::mysqlDSN(db));
  if (!must(one, "open")) return false;
  auto& t = **one;
  t.setMaxOpenConns(1);
  // Bulk load without writing the binlog (the capture tests do not need a million events).
  if (!must(t.exec(ctx, "SET SESSION sql_log_bin = 0"), "sql_log_bin")) return false;
  if (!must(t.exec(ctx, fmt::format("DROP TABLE IF EXISTS `{}`.`{}`", db, table)), "drop")) return false;
  if (!must(t.exec(ctx, fmt::format(
                            "CREATE TABLE `{}`.`{}` ("
                            " id BIGINT PRIMARY KEY, customer_id INT NOT NULL, qty SMALLINT NOT NULL,"
                            " price DECIMAL(12,2) NOT NULL, total DECIMAL(14,4) NOT NULL, name VARCHAR(64) NOT NULL,"
                            " city VARCHAR(40) NULL, note VARCHAR(200) NULL, created_at DATETIME NOT NULL,"
                            " updated_at DATETIME(6) NULL, status TINYINT NOT NULL, ratio DOUBLE NULL"
                            ") ENGINE=InnoDB",
                            db, table)),
            "create"))
    return false;
  auto ins = t.exec(ctx, fmt::format(
                             "INSERT INTO `{}`.`{}` SELECT seq, seq % 50021, seq % 97, (seq % 100000) / 100,"
                             " seq * 1.0625, CONCAT('Cliente ', seq, ' Comércio Ltda'),"
                             " IF(seq % 7 = 0, NULL, ELT(1 + seq % 5, 'São Paulo', 'Curitiba', 'Recife', 'Belém', 'Natal')),"
                             " IF(seq % 3 = 0, NULL, REPEAT(CONCAT('obs ', seq % 1000, ' '), 1 + seq % 8)),"
                             " '2020-01-01' + INTERVAL (seq % 1500) DAY + INTERVAL (seq % 86400) SECOND,"
                             " IF(seq % 11 = 0, NULL, '2024-01-01 00:00:00' + INTERVAL seq SECOND + INTERVAL (seq % 999999) MICROSECOND),"
                             " seq % 4, IF(seq % 13 = 0, NULL, seq / 7)"
                             " FROM seq_1_to_{}",
                             db, table, rows));
  if (!must(ins, "load")) return false;
  t.close();
  std::fprintf(stderr, "  loaded in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  return true;
}

struct Stream {
  double seconds = 0;
  long rows = 0;
  uint64_t bytes = 0;
  uint64_t allocsAfterWarmup = 0;
};

bool streamOurs(zs::sql::DB& db, const std::string& from, Stream& out) {
  auto ctx = Context::background();
  auto t0 = Clock::now();
  auto rows = db.query(ctx, "SELECT * FROM " + from);
  if (!must(rows, "query")) return false;
  auto& r = **rows;
  uint64_t bytes = 0, allocStart = 0;
  long n = 0;
  for (;;) {
    auto more = r.next();
    if (!must(more, "next")) return false;
    if (!*more) break;
    for (const Value& v : r.row()) {
      switch (v.kind) {
        case Value::Kind::Bytes: bytes += v.s.size(); break;
        case Value::Kind::Time: bytes += 8; break;
        default: break;
      }
    }
    if (++n == 1000) allocStart = g_allocs.load(std::memory_order_relaxed);
  }
  r.close();
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  out.rows = n;
  out.bytes = bytes;
  out.allocsAfterWarmup = n >= 1000 ? g_allocs.load(std::memory_order_relaxed) - allocStart : 0;
  return true;
}

// The stock client reading the same rows, output discarded: the reference time.
bool streamRaw(const zs::testsupport::MariaDBSettings& s, const std::string& from, double& seconds, long& peakKb) {
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    setenv("MYSQL_PWD", s.password.c_str(), 1);
    std::string host = "-h" + s.host, port = "-P" + std::to_string(s.port), user = "-u" + s.user;
    std::string q = "SELECT * FROM " + from;
    execlp("mariadb", "mariadb", "--no-defaults", "--quick", "--batch", "--skip-column-names", "--protocol=tcp",
           host.c_str(), port.c_str(), user.c_str(), "-e", q.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage u{};
  wait4(pid, &status, 0, &u);
  seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  peakKb = u.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Counts allocations made through operator new, to show the row loop does none once warm.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  long rows = 1000000;
  int rounds = 2;
  bool raw = true, small = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) rows = std::atol(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (a == "--no-raw") raw = false;
    else if (a == "--no-small") small = false;
    else {
      std::fprintf(stderr, "usage: %s [--rows N] [--rounds R] [--no-raw] [--no-small]\n", argv[0]);
      return 2;
    }
  }
  auto settings = zs::testsupport::mariadbSettings();
  auto admin = zs::sql::open("mysql", zs::testsupport::mysqlDSN(""));
  if (!must(admin, "open")) return 1;
  const std::string db = "zs_bench";
  const std::string big = fmt::format("stream_{}", rows), smallT = "stream_100000";
  if (!ensureTable(**admin, db, big, rows)) return 1;
  if (small && rows != 100000 && !ensureTable(**admin, db, smallT, 100000)) return 1;
  (*admin)->close();

  auto pool = zs::sql::open("mysql", zs::testsupport::mysqlDSN(db));
  if (!must(pool, "open")) return 1;
  std::printf("sql_stream: %ld rows x 12 columns from the fixture (%s:%d)\n", rows, settings.host.c_str(), settings.port);

  if (small && rows != 100000) {
    Stream s;
    if (!streamOurs(**pool, db + "." + smallT, s)) return 1;
    std::printf("  ours   100000 rows: %.3f s, %.0f rows/s, peak rss %ld KiB, %.3f allocations/row after warm-up\n",
                s.seconds, s.rows / s.seconds, peakRssKb(), double(s.allocsAfterWarmup) / std::max(1L, s.rows - 1000));
  }
  long peakAfterSmall = peakRssKb();

  double bestOurs = 1e9, bestRaw = 1e9;
  long rawPeak = 0;
  Stream last;
  for (int r = 0; r < rounds; ++r) {
    if (raw) {
      double sec;
      long pk;
      if (!streamRaw(settings, db + "." + big, sec, pk)) {
        std::fprintf(stderr, "raw client failed\n");
        return 1;
      }
      std::printf("  raw    mariadb --quick: %.3f s, %.0f rows/s, peak rss %ld KiB\n", sec, rows / sec, pk);
      bestRaw = std::min(bestRaw, sec);
      rawPeak = std::max(rawPeak, pk);
    }
    Stream s;
    if (!streamOurs(**pool, db + "." + big, s)) return 1;
    if (s.rows != rows) {
      std::fprintf(stderr, "read %ld rows, want %ld\n", s.rows, rows);
      return 1;
    }
    std::printf("  ours   SQL layer:       %.3f s, %.0f rows/s, peak rss %ld KiB, %.1f MB of values, %.3f allocations/row after warm-up\n",
                s.seconds, s.rows / s.seconds, peakRssKb(), s.bytes / 1e6,
                double(s.allocsAfterWarmup) / std::max(1L, s.rows - 1000));
    bestOurs = std::min(bestOurs, s.seconds);
    last = s;
  }
  std::printf("result: ours best %.3f s (%.0f rows/s)", bestOurs, rows / bestOurs);
  if (raw) std::printf(", raw client best %.3f s (%.0f rows/s), ratio %.2fx (goal <= 1.30x)", bestRaw, rows / bestRaw, bestOurs / bestRaw);
  std::printf("\nmemory: peak rss %ld KiB after 100000 rows, %ld KiB after %ld rows (raw client peak %ld KiB)\n",
              peakAfterSmall, peakRssKb(), rows, rawPeak);
  return 0;
}
