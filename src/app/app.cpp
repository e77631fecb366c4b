#include "app/app.h"

#include <malloc.h>

#include <cstdio>
#include <thread>

#include "app/cli.h"
#include "app/server_body.h"
#include "app/update_check.h"
#include "platform/plog.h"
#include "platform/service.h"
#include "platform/signals.h"
#include "platform/system.h"

namespace zs::app {

namespace {

// Keeps the agent small beside a production database: few malloc arenas (CPU work is bounded to
// two threads anyway) and freed memory handed back to the system early.
void tuneProcess() {
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

void setupServiceLogging() {
  if (!sys::mkdirAll("data", 0755)) return;
  if (!plog::redirectToFile("data/sync.log")) return;
  if (!plog::redirectStderrToLog()) ZLOG("[Main] Cannot configure runtime crash log: {}", "dup2 failed");
  ZLOG("=== zeltopanel-sync {} service starting ===", ZS_VERSION);
}

}  // namespace

int run(int argc, char** argv) {
  // Before any thread starts, so every thread inherits the blocked set and only sigwait sees them.
  sig::blockTermination();
  tuneProcess();

  if (auto dir = sys::executableDir()) (void)sys::changeDir(*dir);

  Options opts;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parseOptions(args, opts);
  std::string program = "zeltopanel-sync";
  if (parsed.kind == ParseOutcome::Help) {
    std::fputs(usageText(program).c_str(), stderr);
    return 0;
  }
  if (parsed.kind == ParseOutcome::Bad) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), usageText(program).c_str());
    return 2;
  }

  if (opts.version) {
    ZLOG("zeltopanel-sync {}", ZS_VERSION);
    return 0;
  }
  if (opts.checkUpdate) {
    runUpdateCheck("config.yaml");
    return 0;
  }

  std::string mode = opts.mode;
  if (mode == "auto") mode = service::startedByServiceManager() ? "service" : "desktop";

  if (mode == "service") {
    setupServiceLogging();
    ZLOG("[Main] Dispatching to Windows Service Control Manager...");
    // The service host owns the stop request; the body only waits to be ended with the process.
    BodyOptions body{mode, opts.port, opts.guiOnly, [] { for (;;) std::this_thread::sleep_for(std::chrono::hours(24)); }};
    if (auto st = service::run("ZeltoSync", [body] { runServerBody(body); }); !st) ZLOG("Service failed: {}", st.error());
    return 0;
  }

  runServerBody({mode, opts.port, opts.guiOnly, [] { sig::waitForTermination(); }});
  return 0;
}

}  // namespace zs::app
