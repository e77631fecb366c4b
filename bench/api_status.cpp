// Latency of GET /api/v1/status under many keep-alive clients, and the server's resident memory
// idle and under that load.
//
//   bench_api_status [--clients 200] [--seconds 10] [--load wrk|builtin] [--pin yes|no]
//                    [--target 127.0.0.1:8282 --pid <agent pid>]
//
// The load is wrk (one thread, --latency) when it is on PATH, else a built-in epoll client.
//
// With two or more CPUs the load runs on the last one and the server on the others (--pin no
// turns that off). Left alone on a small machine, the kernel puts the two together on one core
// for stretches, and the figures then show that contention rather than the server.
//
// Without --target the API server runs in a child process started here (idle engine, scheduler
// running, console embedded), so its memory is measured apart from this load client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "platform/plog.h"
#include "scheduler/interval.h"

using Clock = std::chrono::steady_clock;

namespace {

// Measures GET /api/v1/status. main either forks a child that runs the server, reports its bound
// port over one pipe and quits when a second pipe closes, or takes host, port and pid from
// --target and --pid. It can split the CPUs with choosePinning and pinProcess, samples the
// server's VmRSS and thread count from /proc while idle, then drives load with runWrk or its own
// epoll loop, sampling peaks every 250 ms. Both load paths print load, latency percentiles in
// microseconds and memory lines. Closing the quit pipe's write end stops the child, which is then
// reaped.
long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Same scan as rssKiB, for the Threads: line; gives -1 when the file can't be opened or has no
// such line, for instance after the process has exited.
int threadsOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// on stays false unless both sets were filled; load then holds one CPU and server the rest of the
// allowed CPUs.
struct Pinning {
  bool on = false;
  cpu_set_t load{}, server{};
};

// Takes the highest-numbered CPU this process may run on for the load and the rest for the server:
// allowed CPUs 0-3 give load=3 and server=0,1,2. Returns on=false when pinning isn't wanted, the
// affinity query fails, or fewer than two CPUs are allowed.
Pinning choosePinning(bool wanted) {
  Pinning p;
  cpu_set_t avail;
  CPU_ZERO(&avail);
  if (!wanted || sched_getaffinity(0, sizeof avail, &avail) != 0 || CPU_COUNT(&avail) < 2) return p;
  int last = -1;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &avail)) last = c;
  CPU_ZERO(&p.load);
  CPU_SET(last, &p.load);
  p.server = avail;
  CPU_CLR(last, &p.server);
  p.on = true;
  return p;
}

// CPU numbers in ascending order separated by commas: {0,1,2} gives "0,1,2", and an empty set
// gives an empty string.
std::string cpuList(const cpu_set_t& set) {
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &set)) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

// Every thread of the process, including those it starts later (they inherit it).
void pinProcess(pid_t pid, const cpu_set_t& set) {
  // With the error_code overload, a missing or unreadable /proc task directory yields no entries
  // instead of throwing. Each entry name is a thread id passed to sched_setaffinity.
  std::error_code ec;
  for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    sched_setaffinity(static_cast<pid_t>(std::stoi(t.path().filename().string())), sizeof set, &set);
}

// The child: serve until the parent closes the pipe.
[[noreturn]] void runServer(int portPipe, int quitPipe) {
  // The agent's own malloc settings (app start-up), so the memory figures match it.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  zs::plog::captureForTest(true);  // keep the log out of the measurement
  zs::scheduler::Scheduler sched;
  sched.Start();
  zs::config::Config cfg = zs::config::defaultConfig();
  zs::api::Options o;
  // ZS_BENCH_IO_THREADS overrides the server's I/O thread count; when it is unset the Options
  // default stays.
  if (const char* n = getenv("ZS_BENCH_IO_THREADS")) o.http.ioThreads = atoi(n);
  auto srv = zs::api::Server::New(nullptr, &sched, cfg, "0", nullptr, &zs::api::embeddedWebFiles(), o);
  std::thread t([&] { (void)srv->Start(); });
  // BoundPort is read only after WaitForReady, so the parent receives the port the server actually
  // listens on.
  srv->WaitForReady();
  uint16_t port = srv->BoundPort();
  (void)!write(portPipe, &port, sizeof port);
  // read blocks until the parent writes or closes; only EOF or an error ends the loop, so the
  // parent signals shutdown by closing quit[1].
  char c;
  while (read(quitPipe, &c, 1) > 0) {
  }
  (void)srv->Stop();
  t.join();
  sched.Stop();
  // _exit skips the atexit handlers and static destructors the forked child inherited from the
  // parent.
  _exit(0);
}

// One keep-alive client socket: sent is when its outstanding request went out, and in collects
// response bytes until a whole response is there.
struct Conn {
  int fd = -1;
  Clock::time_point sent;
  std::string in;
};

// wrk's "99%    4.43ms" in microseconds.
double wrkMicros(const std::string& out, const std::string& label) {
  auto at = out.find("\n" + label);
  if (at == std::string::npos) return -1;
  std::istringstream in(out.substr(at + 1 + label.size()));
  double v;
  std::string unit;
  in >> v >> unit;
  if (unit.rfind("us", 0) == 0) return v;
  if (unit.rfind("ms", 0) == 0) return v * 1e3;
  if (unit.rfind("s", 0) == 0) return v * 1e6;
  return -1;
}

// Splits PATH on ':' and checks each non-empty directory for an executable prog; an unset PATH
// finds nothing.
bool onPath(const char* prog) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  std::istringstream dirs(path);
  std::string d;
  while (std::getline(dirs, d, ':'))
    if (!d.empty() && access((d + "/" + prog).c_str(), X_OK) == 0) return true;
  return false;
}

// Runs wrk against the server while sampling its memory; prints the same lines as the built-in load.
void runWrk(const std::string& host, uint16_t port, int clients, int seconds, pid_t pid, long idleRss, int idleThreads,
            const Pinning& pin) {
  int out[2];
  if (pipe(out) != 0) return;
  std::string url = "http://" + host + ":" + std::to_string(port) + "/api/v1/status";
  std::string conns = std::to_string(clients), dur = std::to_string(seconds) + "s";
  // The child sends wrk's stdout into the pipe, pins itself to the load CPU, and exits with 127 if
  // wrk can't be started.
  pid_t w = fork();
  if (w == 0) {
    dup2(out[1], 1);
    close(out[0]);
    if (pin.on) sched_setaffinity(0, sizeof pin.load, &pin.load);
    execlp("wrk", "wrk", "-t1", "-c", conns.c_str(), "-d", dur.c_str(), "--latency", url.c_str(), (char*)nullptr);
    _exit(127);
  }
  close(out[1]);
  // Non-blocking, so each pass drains what is there and goes on to sampling instead of waiting for
  // wrk's output, which mostly arrives when it finishes.
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::string text;
  long peakRss = 0;
  int peakThreads = 0, st = 0;
  char buf[4096];
  for (;;) {
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    // pid is 0 when --target is given without --pid, and memory is then not sampled.
    if (pid) {
      peakRss = std::max(peakRss, rssKiB(pid));
      peakThreads = std::max(peakThreads, threadsOf(pid));
    }
    // WNOHANG keeps the loop sampling every 250 ms until wrk exits; st then holds its status.
    if (waitpid(w, &st, WNOHANG) == w) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long afterRss = pid ? rssKiB(pid) : -1;
  double rps = 0;
  // 13 is the length of "Requests/sec:", so atof starts at the number.
  if (auto at = text.find("Requests/sec:"); at != std::string::npos) rps = std::atof(text.c_str() + at + 13);
  long requests = 0;
  if (auto at = text.find(" requests in "); at != std::string::npos) {
    // The request count begins the line holding " requests in ", so parsing starts just after the
    // preceding newline.
    auto start = text.rfind('\n', at);
    requests = std::atol(text.c_str() + (start == std::string::npos ? 0 : start + 1));
  }
  std::printf("load=wrk clients=%d duration=%ds requests=%ld rps=%.0f\n", clients, seconds, requests, rps);
  std::printf("latency_us p50=%.0f p75=%.0f p90=%.0f p99=%.0f\n", wrkMicros(text, "     50%"),
              wrkMicros(text, "     75%"), wrkMicros(text, "     90%"), wrkMicros(text, "     99%"));
  if (pid)
    std::printf("server_rss_kib idle=%ld load_peak=%ld after=%ld threads idle=%d load_peak=%d\n", idleRss, peakRss,
                afterRss, idleThreads, peakThreads);
  // A non-zero exit or death by signal prints wrk's whole output to stderr.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::fprintf(stderr, "wrk failed:\n%s\n", text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 200, seconds = 10;
  std::string target, load = onPath("wrk") ? "wrk" : "builtin";
  pid_t pid = 0;
  bool pinWanted = true;
  // Arguments are read as flag and value pairs: a trailing flag without a value is ignored, and an
  // unknown flag is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--clients") clients = std::stoi(argv[i + 1]);
    else if (a == "--seconds") seconds = std::stoi(argv[i + 1]);
    else if (a == "--target") target = argv[i + 1];
    else if (a == "--pid") pid = std::stoi(argv[i + 1]);
    else if (a == "--load") load = argv[i + 1];
    else if (a == "--pin") pinWanted = std::string(argv[i + 1]) != "no";
  }
  Pinning pin = choosePinning(pinWanted);

  int quit[2] = {-1, -1};
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  if (target.empty()) {
    int portPipe[2];
    // portPipe carries the child's port once; quit stays open for the whole run.
    if (pipe(portPipe) != 0 || pipe(quit) != 0) return 1;
    pid = fork();
    if (pid == 0) {
      close(portPipe[0]);
      close(quit[1]);
      runServer(portPipe[1], quit[0]);
    }
    close(portPipe[1]);
    close(quit[0]);
    // Blocks until the child is serving; a short read, as when the child dies first, ends the run
    // with 1.
    if (read(portPipe[0], &port, sizeof port) != sizeof port) return 1;
  } else {
    auto colon = target.rfind(':');
    host = target.substr(0, colon);
    port = static_cast<uint16_t>(std::stoi(target.substr(colon + 1)));
  }

  cpu_set_t before;
  // Placement is saved before pinning only when there is a pid to pin and its affinity can be
  // read.
  bool restore = pin.on && pid && sched_getaffinity(pid, sizeof before, &before) == 0;
  if (pin.on) {
    if (pid) pinProcess(pid, pin.server);
    std::printf("pinned load=cpu%s server=cpu%s\n", cpuList(pin.load).c_str(), cpuList(pin.server).c_str());
  }
  // A running agent keeps its own placement afterwards.
  auto unpin = [&] {
    if (restore && !target.empty()) pinProcess(pid, before);
  };

  // One second for the server to settle before the idle samples.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long idleRss = pid ? rssKiB(pid) : -1;
  int idleThreads = pid ? threadsOf(pid) : -1;

  if (load == "wrk") {
    runWrk(host, port, clients, seconds, pid, idleRss, idleThreads, pin);
    unpin();
    // quit[1] is open only when this process started the server.
    if (quit[1] >= 0) {
      close(quit[1]);
      int st;
      waitpid(pid, &st, 0);
    }
    return 0;
  }

  if (pin.on) sched_setaffinity(0, sizeof pin.load, &pin.load);  // this process is the load
  // With no Connection header, HTTP/1.1 keeps the connection open, so each socket carries one
  // request after another.
  const std::string req = "GET /api/v1/status HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\n\r\n";
  int ep = epoll_create1(0);
  std::vector<Conn> conns(static_cast<size_t>(clients));
  for (size_t i = 0; i < conns.size(); i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    // Connections are made blocking, one at a time; any failure ends the run with 1 before the
    // load starts.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      perror("connect");
      return 1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Non-blocking only after connect, so recv in the loop returns instead of waiting.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    conns[i].fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The epoll data is the index into conns, used to find the Conn on each event.
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }

  std::vector<double> lat;  // microseconds
  // Room for about four million samples, so the timed loop rarely reallocates.
  lat.reserve(1 << 22);
  long peakRss = 0;
  int peakThreads = 0;
  size_t errors = 0;
  auto start = Clock::now();
  // The first second is warm-up: its responses are answered but not recorded, and memory sampling
  // begins at warmEnd.
  auto warmEnd = start + std::chrono::seconds(1);
  auto end = warmEnd + std::chrono::seconds(seconds);
  auto nextSample = warmEnd;
  // Each client starts with one request in flight and every response sends the next, so
  // concurrency stays at clients.
  for (auto& c : conns) {
    c.sent = Clock::now();
    (void)!send(c.fd, req.data(), req.size(), MSG_NOSIGNAL);
  }
  std::vector<epoll_event> evs(256);
  char buf[8192];
  while (Clock::now() < end) {
    // The 100 ms timeout lets the loop reach end and the sampling time even with no traffic.
    int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
    auto now = Clock::now();
    if (pid && now >= nextSample) {
      peakRss = std::max(peakRss, rssKiB(pid));
      peakThreads = std::max(peakThreads, threadsOf(pid));
      nextSample = now + std::chrono::milliseconds(250);
    }
    for (int k = 0; k < n; k++) {
      Conn& c = conns[evs[k].data.u64];
      ssize_t r = recv(c.fd, buf, sizeof buf, 0);
      // EOF or an error counts once and removes the socket from epoll; that client sends nothing
      // more.
      if (r <= 0) {
        errors++;
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        continue;
      }
      c.in.append(buf, static_cast<size_t>(r));
      // A response is complete when the header end is found and he+4+Content-Length bytes are
      // buffered; with no Content-Length the body counts as empty. Headers ending at offset 120
      // with Content-Length 300 need 424 bytes.
      auto he = c.in.find("\r\n\r\n");
      if (he == std::string::npos) continue;
      auto cl = c.in.find("Content-Length: ");
      size_t len = cl == std::string::npos ? 0 : std::stoul(c.in.substr(cl + 16));
      if (c.in.size() < he + 4 + len) continue;
      // A non-200 response counts as an error, but its latency is still recorded.
      if (c.in.compare(0, 12, "HTTP/1.1 200") != 0) errors++;
      // Only the finished response is erased; any bytes after it stay buffered.
      c.in.erase(0, he + 4 + len);
      auto done = Clock::now();
      if (done >= warmEnd) lat.push_back(std::chrono::duration<double, std::micro>(done - c.sent).count());
      // The next request's clock starts when this response completed.
      c.sent = done;
      (void)!send(c.fd, req.data(), req.size(), MSG_NOSIGNAL);
    }
  }
  for (auto& c : conns) close(c.fd);
  unpin();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long afterRss = pid ? rssKiB(pid) : -1;

  // Sorted so that percentiles become indexes.
  std::sort(lat.begin(), lat.end());
  // Index floor(p*size), clamped to the last element: with 1000 samples p99 is lat[990]; no
  // samples gives 0.
  auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, size_t(p * lat.size()))]; };
  // rps divides recorded requests by the timed seconds, leaving out warm-up.
  std::printf("load=builtin clients=%d duration=%ds requests=%zu errors=%zu rps=%.0f\n", clients, seconds, lat.size(), errors,
              lat.size() / double(seconds));
  std::printf("latency_us p50=%.0f p90=%.0f p99=%.0f max=%.0f\n", pct(0.50), pct(0.90), pct(0.99),
              lat.empty() ? 0.0 : lat.back());
  if (pid)
    std::printf("server_rss_kib idle=%ld load_peak=%ld after=%ld threads idle=%d load_peak=%d\n", idleRss, peakRss,
                afterRss, idleThreads, peakThreads);

  if (quit[1] >= 0) {
    close(quit[1]);
    int st;
    waitpid(pid, &st, 0);
  }
  return 0;
}
