// One table pass end to end: the wide fixture table read through the SQL layer, encoded into
// JSON records, gzipped and posted in batches of 500 to a dashboard on loopback; next to the
// stock client's read of the same table in the same run.
//
//   bench_pipeline_e2e [--rows N] [--devdash]
//
// By default the dashboard is a null sink (reads each body, answers success) so the numbers are
// the agent's own; --devdash posts to a real devdash instead (its SQLite ingest then dominates).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "bench_support.h"
#include "cloud/base.h"
#include "connection/query_builder.h"
#include "connection/table_sync.h"
#include "connection/watermark.h"
#include "platform/sql/local_db.h"
#include "../tests/support/devdash.h"

namespace {

using namespace zs;
using zs::bench::Clock;

// Accepts keep-alive HTTP/1.1 POSTs, reads each body by Content-Length, answers a batch result.
class NullDashboard {
 public:
  // Times one syncOneTable pass over the fixture table and sets it beside the stock client. main
  // makes sure the table exists and runs both the pass's own preset query and a plain SELECT *
  // through the stock client. It then points the pass at either NullDashboard or a devdash
  // instance and records the pass's wall time and CPU. NullDashboard listens on an ephemeral
  // loopback port, accepts on one thread and serves each connection on its own detached thread,
  // adding up request body bytes. The run fails unless the pass reports exactly rows sent.
  NullDashboard() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] { serve(c); }).detach();
      }
    });
  }
  // shutdown makes the blocked accept fail, so the accept thread returns before join; detached
  // serve threads are not waited for.
  ~NullDashboard() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    th_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1"; }
  // Sum of Content-Length over all served requests, which main prints as the gzip megabytes sent.
  uint64_t bodyBytes() const { return bytes_; }

 private:
  // Handles requests one after another on a keep-alive connection: reads to the header end, takes
  // Content-Length in either spelling, reads until the whole body is buffered, then answers with a
  // fixed JSON result. A read hitting EOF or an error, or a failed write, closes the socket and
  // ends the thread.
  void serve(int c) {
    std::string buf;
    char tmp[65536];
    for (;;) {
      size_t hdrEnd;
      while ((hdrEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = read(c, tmp, sizeof tmp);
        if (n <= 0) return (void)close(c);
        buf.append(tmp, static_cast<size_t>(n));
      }
      size_t cl = 0;
      auto p = buf.find("Content-Length:");
      if (p == std::string::npos) p = buf.find("content-length:");
      // A match past hdrEnd would lie in the body, so it is ignored and the length stays 0; 15 is
      // the length of the header name with its colon.
      if (p != std::string::npos && p < hdrEnd) cl = std::stoul(buf.substr(p + 15));
      while (buf.size() < hdrEnd + 4 + cl) {
        ssize_t n = read(c, tmp, sizeof tmp);
        if (n <= 0) return (void)close(c);
        buf.append(tmp, static_cast<size_t>(n));
      }
      bytes_ += cl;
      // Only this request is erased, so any pipelined bytes stay for the next turn of the loop.
      buf.erase(0, hdrEnd + 4 + cl);
      // The reply always claims 500 inserted, whatever the batch held.
      static const std::string body = R"({"success":true,"inserted":500,"updated":0,"rejected":0})";
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
      if (write(c, out.data(), out.size()) < 0) return (void)close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread th_;
  std::atomic<uint64_t> bytes_{0};
};

// User plus system CPU of the whole process, all threads together, in seconds.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  long rows = 1000000;
  bool useDevdash = false;
  // Any unknown argument, or --rows without a value, prints usage and exits with 2.
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) rows = std::atol(argv[++i]);
    else if (a == "--devdash") useDevdash = true;
    else {
      std::fprintf(stderr, "usage: %s [--rows N] [--devdash]\n", argv[0]);
      return 2;
    }
  }
  auto settings = testsupport::mariadbSettings();
  auto admin = sql::open("mysql", testsupport::mysqlDSN(""));
  if (!bench::must(admin, "open")) return 1;
  std::string table = "stream_" + std::to_string(rows);
  if (!bench::ensureTable(**admin, "zs_bench", table, rows)) return 1;
  auto source = sql::open("mysql", testsupport::mysqlDSN("zs_bench"));
  if (!bench::must(source, "open source")) return 1;

  profile::TableMapping m;
  m.Source = table;
  m.Target = "bench";
  m.IncrementalColumn = "created_at";
  // The stock client runs the pass's own statement (ordered by the incremental column for
  // resumable scans), so both sides ask the server for the same work.
  auto stmt = connection::buildPresetQuery(m, SysTime{}, true, false);
  if (!bench::must(stmt, "query")) return 1;
  double rawSecs = 0, plainSecs = 0;
  long rawPeak = 0, plainPeak = 0;
  // Both stock-client reads finish before the pass starts, so neither overlaps its timing.
  if (!bench::streamRawQuery(settings, "USE zs_bench; " + stmt->sql, rawSecs, rawPeak) ||
      !bench::streamRaw(settings, "zs_bench." + table, plainSecs, plainPeak)) {
    std::fprintf(stderr, "raw client failed\n");
    return 1;
  }

  NullDashboard sink;
  std::unique_ptr<test::Devdash> dash;
  // The null sink is always started; with --devdash it just sits idle.
  std::string base = sink.base();
  if (useDevdash) {
    dash = std::make_unique<test::Devdash>();
    if (!dash->running()) {
      std::fprintf(stderr, "devdash: %s\n", dash->error().c_str());
      return 1;
    }
    base = dash->apiBase();
  }
  char tmpl[] = "/tmp/zs-bench-XXXXXX";
  // mkdtemp fills in the XXXXXX of tmpl in place; the pass's watermark database lives there and
  // the directory is removed at the end.
  std::string dir = mkdtemp(tmpl);
  auto local = sql::OpenLocalDB(dir + "/connections.db");
  if (!bench::must(local, "local") || !connection::ensureWatermarkSchema(**local).ok()) return 1;

  connection::Connection conn;
  conn.ID = "bench";
  conn.Name = "bench";
  conn.APIKey = test::Devdash::kKey;
  http::Client client(std::chrono::seconds(60));
  activity::Logger log;
  connection::TableSyncInput in;
  in.local = local->get();
  in.source = source->get();
  in.conn = &conn;
  in.mapping = &m;
  in.batchURL = base + "/sync/batch";
  in.client = &client;
  in.log = &log;

  double cpu0 = cpuSeconds();
  auto t0 = Clock::now();
  auto r = connection::syncOneTable(in);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpuSeconds() - cpu0;
  // The pass fails on an error or on any other sent count; the five newest activity entries are
  // printed with it.
  if (r.err || r.sent != rows) {
    std::fprintf(stderr, "pass failed: sent=%lld failed=%lld %s\n", static_cast<long long>(r.sent),
                 static_cast<long long>(r.failed), r.err ? r.err->text().c_str() : "");
    for (auto& e : log.GetEntries(5)) std::fprintf(stderr, "  %s\n", e.Message.c_str());
    return 1;
  }
  // jsonBytes is the JSON size before gzip, and the MB/s figure divides it by wall time.
  double jsonMB = r.jsonBytes / 1e6;
  std::printf("pass   %ld rows: %.3f s, %.0f rows/s, %.1f MB JSON (%.1f MB/s), %.1f MB gzip sent, cpu %.2f s "
              "(%.2f cores), peak rss %ld KiB\n",
              rows, secs, rows / secs, jsonMB, jsonMB / secs, sink.bodyBytes() / 1e6, cpu, cpu / secs,
              bench::peakRssKb());
  std::printf("raw    mariadb --quick, same statement: %.3f s, %.0f rows/s, peak rss %ld KiB\n", rawSecs,
              rows / rawSecs, rawPeak);
  std::printf("raw    mariadb --quick, SELECT * unordered: %.3f s\n", plainSecs);
  // The goals compare wall time with the ordered stock-client read, and this process's peak RSS
  // with 64 MiB.
  std::printf("result: pass/raw = %.2fx (goal <= 1.50x), peak rss %ld KiB (goal <= 65536 KiB)\n", secs / rawSecs,
              bench::peakRssKb());
  std::filesystem::remove_all(dir);
  return 0;
}
