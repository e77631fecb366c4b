#include "app/server_body.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <thread>

#include "api/engine.h"
#include "api/server.h"
#include "api/web_files.h"
#include "connection/telemetry.h"
#include "cloud/base.h"
#include "connection/manager.h"
#include "scheduler/interval.h"
#include "config/config.h"
#include "platform/browser.h"
#include "platform/plog.h"
#include "platform/sql/local_db.h"
#include "platform/system.h"
#include "platform/text.h"

namespace zs::app {

namespace {

[[noreturn]] void fatal(const std::string& msg) {
  ZLOG("{}", msg);
  _exit(1);
}

void openBrowserAt(const std::string& port) {
  if (auto st = browser::open("http://localhost:" + port); !st) ZLOG("[Main] Open browser: {}", st.error());
}

// A damaged config.yaml is kept beside the new one, so an operator's settings are never lost silently.
void keepDamagedConfig(const std::string& path) {
  if (!sys::fileExists(path)) return;
  auto p = localParts(std::chrono::system_clock::now());
  std::string bad = fmt::format("{}.bad-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", path, p.year, p.month, p.day, p.hour,
                                p.minute, p.second);
  if (auto st = sys::renameFile(path, bad); st) ZLOG("[Main] WARNING: config.yaml could not be loaded; kept as {}", bad);
  else ZLOG("[Main] WARNING: Cannot keep damaged config: {}", st.error());
}

}  // namespace

long long memoryLimitBytes() {
  std::string v = trimSpace(sys::getenv("ZELTO_SYNC_MEMORY_LIMIT"));
  if (v.empty()) return LLONG_MAX;
  long long n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || n <= 0) return LLONG_MAX;
  std::string unit(p, static_cast<size_t>(v.data() + v.size() - p));
  struct { const char* s; int shift; } units[] = {{"", 0}, {"B", 0}, {"KiB", 10}, {"MiB", 20}, {"GiB", 30}, {"TiB", 40}};
  for (auto& u : units)
    if (unit == u.s) return (u.shift && n > (LLONG_MAX >> u.shift)) ? LLONG_MAX : n << u.shift;
  return LLONG_MAX;
}

void runServerBody(const BodyOptions& o) {
  // 1-3: who we are and where.
  ZLOG("[Main] zeltopanel-sync {} starting - Mode: {}", ZS_VERSION, o.mode);
  ZLOG("[Main] Memory limit: {} MB", memoryLimitBytes() / 1048576);
  if (auto cwd = sys::currentDir()) ZLOG("[Main] Working dir: {}", *cwd);

  // 4: data directory.
  if (auto st = sys::mkdirAll("data", 0755); !st) fatal("[Main] Cannot create data directory: " + st.error().text());

  // 5: configuration (defaults written when it cannot be loaded).
  const std::string cfgPath = "config.yaml";
  config::Config cfg;
  if (auto loaded = config::Load(cfgPath)) {
    cfg = std::move(loaded).value();
  } else {
    ZLOG("[Main] Creating default config...");
    keepDamagedConfig(cfgPath);
    cfg = config::defaultConfig();
    if (auto st = config::Save(cfg, cfgPath); !st) ZLOG("[Main] WARNING: Cannot save default config: {}", st.error());
  }

  // 6: process-wide cloud API base.
  cloud::SetCloudAPIBase(cfg.server.api_url);
  ZLOG("[Main] Cloud API base: {}", cloud::GetCloudAPIBase());

  // 7: a second start only opens the console of the first.
  if (o.guiOnly) {
    openBrowserAt(o.port);
    return;
  }

  // 8: legacy state database.
  auto stateDB = sql::OpenLocalDB("data/state.db");
  if (!stateDB) fatal("[Main] State DB error: " + stateDB.error().text());

  // 9-10: legacy engine and its active built-in profile (plugged in with the legacy engine).

  // 11: interval scheduler; its fallback job is the legacy engine's full sync (none yet).
  scheduler::Scheduler sched;
  sched.SetInterval(cfg.scheduler.sync_interval_minutes);
  bool schedStarted = false;
  if (cfg.scheduler.enabled) {
    sched.Start();
    schedStarted = true;
  }

  // 12: connection store.
  auto store = connection::NewManager("data/connections.db");
  if (!store) fatal("[Main] Connection manager error: " + store.error().text());
  ZLOG("[Main] Connection manager ready");

  // 13: on-disk console.
  if (sys::fileExists("web/dist/index.html")) ZLOG("[Main] PWA found at web/dist/index.html (using disk version)");

  // 14: the HTTP server.
  api::Options apiOpts;
  apiOpts.telemetryLastSync = [] { return connection::GetTelemetrySnapshot().LastSync; };
  auto server = api::Server::New(std::make_shared<api::IdleEngine>(), &sched, cfg, o.port, store->get(),
                                 &api::embeddedWebFiles(), apiOpts);

  // 15: the server's global sync cycle becomes the scheduler's job.
  api::Server* srv = server.get();
  sched.SetRunner([srv] { srv->SyncAllEnabled(); });

  // 16: serve on a task of its own; a serving failure ends the process.
  std::atomic<bool> stopping{false};
  std::thread serving([srv, &stopping] {
    if (auto st = srv->Start(); !st && !stopping) fatal("[Main] Server error: " + st.error().text());
  });
  ZLOG("[Main] Server ready on http://localhost:{}", o.port);

  // 17: the console in the desktop's browser once the server listens.
  if (o.mode == "desktop" && srv->WaitForReady()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    openBrowserAt(o.port);
  }

  // 18: wait for the first interrupt or termination request.
  o.waitForStop();

  // 19: shutdown in reverse order: HTTP server, connection store, scheduler, legacy engine, state database.
  ZLOG("[Main] Shutting down...");
  stopping = true;
  (void)srv->Stop();
  serving.join();  // a stop that came before the listener was up ends the serving task too
  (void)(*store)->Close();
  if (schedStarted) sched.Stop();
  (*stateDB)->close();
}

}  // namespace zs::app
