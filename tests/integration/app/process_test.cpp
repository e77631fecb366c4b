// The agent binary run as an operator would: copied to a folder, started from elsewhere.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "support/http_stub.h"
#include "support/process.h"

namespace fs = std::filesystem;
using zs::test::spawn;

namespace {

// Copies the built binary into a fresh mkdtemp folder; the destructor removes the folder whole.
struct Install {
  fs::path dir;
  std::string exe;
  Install() {
    char tmpl[] = "/tmp/zs-agent-XXXXXX";
    dir = mkdtemp(tmpl);
    exe = (dir / "zeltopanel-sync").string();
    fs::copy_file(fs::path(ZS_BINARY_DIR) / "zeltopanel-sync", exe);
  }
  ~Install() { fs::remove_all(dir); }
  // Returns an empty string when the file cannot be opened.
  std::string read(const std::string& rel) const {
    std::ifstream f(dir / rel);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Overwrites the file each time.
  void write(const std::string& rel, const std::string& text) const { std::ofstream(dir / rel) << text; }
};

const std::vector<std::string> kDesktopEnv = {"-INVOCATION_ID", "-NOTIFY_SOCKET", "ZELTO_SYNC_BROWSER_OPENER=true"};

}  // namespace

TEST(Process, StartsBesideTheExecutableAndShutsDownOnInterrupt) {
  Install in;
  // Started with "/" as working dir, so a logged working dir equal to the install folder shows it
  // follows the executable.
  auto p = spawn(in.exe, {"--mode=desktop", "--port=0"}, "/", kDesktopEnv);
  ASSERT_TRUE(p.waitForOutput("[Main] Cloud API base: ")) << p.stderrText();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // After an interrupt, the process must exit with status 0.
  kill(p.pid, SIGINT);
  EXPECT_EQ(p.wait(), 0);
  auto log = p.stderrText();
  for (const char* line : {"[Main] zeltopanel-sync 1.0.32 starting - Mode: desktop", "[Main] Memory limit: ",
                           "[Main] Working dir: " , "[Main] Creating default config...", "[Main] Shutting down..."})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_NE(log.find("[Main] Working dir: " + in.dir.string()), std::string::npos) << log;
  // "YYYY/MM/DD HH:MM:SS " before every line.
  EXPECT_EQ(log[4], '/');
  EXPECT_EQ(log[19], ' ');
  EXPECT_TRUE(fs::is_directory(in.dir / "data"));
  auto cfg = in.read("config.yaml");
  for (const char* want : {"name: Default Client", "auto_start: true", "timeout: 30", "retry_attempts: 3",
                           "batch_size: 1000", "enabled: true", "sync_interval_minutes: 30", "max_parallel_jobs: 2",
                           "full_resync_hour: 3", "type: mysql", "host: localhost", "port: 3306", "api_key: \"\"",
                           "password: \"\"", "is_active: false", "use_profile_config: true"})
    EXPECT_NE(cfg.find(want), std::string::npos) << want;
  // The created config may be read and written by its owner only.
  EXPECT_EQ(fs::status(in.dir / "config.yaml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Process, DamagedConfigIsKeptAndExistingOneIsUsed) {
  Install in;
  in.write("config.yaml", "server: [unclosed\n");
  // Run from /tmp; SIGTERM must also give exit status 0.
  auto p = spawn(in.exe, {"--mode=desktop", "--port=0"}, "/tmp", kDesktopEnv);
  ASSERT_TRUE(p.waitForOutput("[Main] Cloud API base:")) << p.stderrText();
  kill(p.pid, SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  int kept = 0;
  for (auto& e : fs::directory_iterator(in.dir))
    if (e.path().filename().string().rfind("config.yaml.bad-", 0) == 0) {
      kept++;
      std::ifstream f(e.path());
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "server: [unclosed\n");
    }
  EXPECT_EQ(kept, 1);

  // The file now holds readable defaults; a configured base is normalised and used.
  in.write("config.yaml", "server:\n    api_url: https://cloud.example/api/v1/sync/batch/\n");
  auto q = spawn(in.exe, {"--mode=other", "--port=0"}, "/", kDesktopEnv);
  // A URL ending in "/sync/batch/" is cut back to the base ending in "/api/v1".
  ASSERT_TRUE(q.waitForOutput("[Main] Cloud API base: https://cloud.example/api/v1\n")) << q.stderrText();
  kill(q.pid, SIGINT);
  EXPECT_EQ(q.wait(), 0);
  // The file already exists, so no defaults are written.
  EXPECT_EQ(q.stderrText().find("Creating default config"), std::string::npos);
}

TEST(Process, OneShotRequestsAndGuiOnly) {
  Install in;
  // --version wins over everything and creates nothing.
  auto v = spawn(in.exe, {"--check-update", "--version", "--mode=service"}, "/", kDesktopEnv);
  EXPECT_EQ(v.wait(), 0);
  EXPECT_NE(v.stderrText().find(" zeltopanel-sync 1.0.32\n"), std::string::npos) << v.stderrText();
  EXPECT_EQ(v.stderrText().find("update-check"), std::string::npos);
  EXPECT_FALSE(fs::exists(in.dir / "data"));

  auto bad = spawn(in.exe, {"--nope"}, "/", kDesktopEnv);
  // An unknown flag exits with 2 and prints usage that names -mode.
  EXPECT_EQ(bad.wait(), 2);
  EXPECT_NE(bad.stderrText().find("-mode string"), std::string::npos);

  // --gui-only opens the console address and builds nothing else.
  std::string marker = (in.dir / "opened").string();
  std::string opener = (in.dir / "opener.sh").string();
  // The opener script writes its first argument into the marker file.
  in.write("opener.sh", "#!/bin/sh\necho \"$1\" > " + marker + "\n");
  fs::permissions(opener, fs::perms::owner_all);
  auto g = spawn(in.exe, {"--gui-only"}, "/", {"-INVOCATION_ID", "-NOTIFY_SOCKET", "ZELTO_SYNC_BROWSER_OPENER=" + opener});
  EXPECT_EQ(g.wait(), 0) << g.stderrText();
  // Polls up to 100 times 20ms (2s), since the opener may finish after the agent exits.
  for (int i = 0; i < 100 && !fs::exists(marker); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(in.read("opened"), "http://localhost:8282\n");
  EXPECT_TRUE(fs::exists(in.dir / "config.yaml"));
  // --gui-only writes config.yaml but opens neither database.
  EXPECT_FALSE(fs::exists(in.dir / "data" / "state.db"));
  EXPECT_FALSE(fs::exists(in.dir / "data" / "connections.db"));

  // A browser that cannot be launched is logged and ignored.
  auto nb = spawn(in.exe, {"--gui-only"}, "/", {"-INVOCATION_ID", "ZELTO_SYNC_BROWSER_OPENER=/nonexistent/opener"});
  EXPECT_EQ(nb.wait(), 0);
  EXPECT_NE(nb.stderrText().find("[Main] Open browser: exec: \"/nonexistent/opener\""), std::string::npos)
      << nb.stderrText();
}

TEST(Process, ServiceModeOutsideTheServiceManagerFailsCleanly) {
  Install in;
  // Without the service manager's variables, service mode logs its failure to data/sync.log and
  // exits with 0.
  auto p = spawn(in.exe, {"--mode=service"}, "/", {"-INVOCATION_ID", "-NOTIFY_SOCKET"});
  EXPECT_EQ(p.wait(), 0);
  auto log = in.read("data/sync.log");
  EXPECT_NE(log.find("=== zeltopanel-sync 1.0.32 service starting ==="), std::string::npos) << log;
  EXPECT_NE(log.find("Service failed: "), std::string::npos) << log;
  // Service form: microseconds and file:line.
  EXPECT_EQ(log[19], '.');
  EXPECT_NE(log.find(".cpp:"), std::string::npos);
}

TEST(Process, UpdateCheckOutcomes) {
  zs::test::HttpStub stub;
  Install in;
  in.write("config.yaml", "server:\n    api_url: " + stub.base() + "\n");
  struct Case { int status; std::string body; std::vector<std::string> want; std::vector<std::string> absent; } cases[] = {
      {200, R"({"configured":true,"hasUpdate":true,"mandatory":true,"latestVersion":"1.0.40","downloadUrl":""})",
       {"[update-check] Update OBRIGATÓRIO: 1.0.32 → 1.0.40"}, {"Download:"}},
      {200, R"({"configured":true,"hasUpdate":true,"latestVersion":"1.0.40","downloadUrl":"https://d/x.exe","changelog":"a\nb"})",
       {"[update-check] Update disponível: 1.0.32 → 1.0.40", "[update-check] Download: https://d/x.exe",
        "[update-check] Changelog:\na\nb"}, {}},
      {200, R"({"configured":true,"hasUpdate":false})", {"[update-check] já está na última versão (1.0.32)"}, {}},
      {200, R"({"configured":false})", {"[update-check] servidor não tem SYNC_LATEST_VERSION configurado"}, {}},
      {503, "manutenção", {"[update-check] HTTP 503: manutenção"}, {}},
      {200, "<html>", {"[update-check] JSON inválido: "}, {}},
  };
  for (auto& c : cases) {
    // Each case sets the stub's reply and then runs one update check against it.
    stub.reply(c.status, c.body);
    auto p = spawn(in.exe, {"--check-update", "--mode=service"}, "/", kDesktopEnv);
    EXPECT_EQ(p.wait(), 0);
    auto log = p.stderrText();
    for (auto& w : c.want) EXPECT_NE(log.find(w), std::string::npos) << w << "\n" << log;
    for (auto& a : c.absent) EXPECT_EQ(log.find(a), std::string::npos) << a;
  }
  auto reqs = stub.requests();
  ASSERT_FALSE(reqs.empty());
  // The first request asks for the check with the running version as a query parameter.
  EXPECT_EQ(reqs[0], "GET /api/v1/sync-updates/check?current=1.0.32 HTTP/1.1");
  // No update check creates the data folder.
  EXPECT_FALSE(fs::exists(in.dir / "data"));

  // An api_url made only of slashes counts as not configured.
  in.write("config.yaml", "server:\n    api_url: \"///\"\n");
  auto slashes = spawn(in.exe, {"--check-update"}, "/", kDesktopEnv);
  EXPECT_EQ(slashes.wait(), 0);
  EXPECT_NE(slashes.stderrText().find("[update-check] server.api_url não configurado"), std::string::npos);

  in.write("config.yaml", "server:\n    api_url: http://127.0.0.1:1/api/v1\n");
  // A request that cannot connect is logged, and the exit status is still 0.
  auto down = spawn(in.exe, {"--check-update"}, "/", kDesktopEnv);
  EXPECT_EQ(down.wait(), 0);
  EXPECT_NE(down.stderrText().find("[update-check] falha na requisição: "), std::string::npos);

  // A config that fails to parse is reported with its YAML error, and the exit status is 0.
  in.write("config.yaml", "server:\n    timeout: [x]\n");
  auto broken = spawn(in.exe, {"--check-update"}, "/", kDesktopEnv);
  EXPECT_EQ(broken.wait(), 0);
  EXPECT_NE(broken.stderrText().find("[update-check] não foi possível carregar config.yaml: yaml"), std::string::npos);
}
