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

#include "bench_support.h"
#include "platform/sql/sql.h"

namespace {

using zs::bench::ensureTable;
using zs::bench::must;
using zs::bench::peakRssKb;
using zs::bench::streamRaw;

// Compares row streaming through the SQL layer with the stock client. A replacement global
// operator new counts every allocation in g_allocs. streamOurs reads a table row by row, adds up
// the sizes of byte and time values, and reads the counter after the first 1000 rows and at the
// end to show allocations once warm. main builds the tables with ensureTable, can read the
// 100,000-row table first, then runs rounds of the stock client and streamOurs and prints the best
// times and peak RSS.
std::atomic<uint64_t> g_allocs{0};

using Clock = std::chrono::steady_clock;
using zs::Context;
using zs::sql::Value;

// One read's result; allocsAfterWarmup stays 0 when fewer than 1000 rows were read.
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
        // Each time value counts as 8 bytes; other kinds add nothing.
        case Value::Kind::Time: bytes += 8; break;
        default: break;
      }
    }
    // The baseline is taken at the 1000th row, so statement setup and the first buffers are left
    // out.
    if (++n == 1000) allocStart = g_allocs.load(std::memory_order_relaxed);
  }
  r.close();
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  out.rows = n;
  out.bytes = bytes;
  out.allocsAfterWarmup = n >= 1000 ? g_allocs.load(std::memory_order_relaxed) - allocStart : 0;
  return true;
}

}  // namespace

// Counts allocations made through operator new, to show the row loop does none once warm.
void* operator new(std::size_t n) {
  // Relaxed ordering is enough, since only the total is read.
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // A zero-size request asks malloc for 1 byte so that a non-null pointer comes back; failure
  // throws bad_alloc.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The matching deletes free what the malloc-based new returned.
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
  // The small table is needed only when the main read isn't already 100,000 rows.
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
  // peakRssKb is a high-water mark, so this is the peak before the big read; setting it against
  // the final figure shows whether memory grew with the row count.
  long peakAfterSmall = peakRssKb();

  // 1e9 seconds seeds the minimum search; with --no-raw bestRaw keeps it and is never printed.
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
    // A short read fails the run, because the rows/s figures assume the full count.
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
