/*
 * Runs the devdash tool built under ZS_BINARY_DIR as a child process, in a fresh temporary folder
 * that holds the keys file, a profiles folder, a data folder and the child's log. The constructor
 * writes the keys and calls start, which spawns the child and polls until it writes its chosen
 * port to a file; stop sends SIGTERM and escalates to SIGKILL. call sends plain HTTP to the child,
 * and admin, fault, dropNext, requests and reset go through its /admin endpoints to script
 * failures and read its request log. The destructor stops the child before it deletes the folder.
 */
#pragma once
// Runs a private devdash for a test program: loopback, a free port, a temporary data folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.h"
#include "platform/json.h"

extern char** environ;

namespace zs::test {

class Devdash {
 public:
  // Keys of the default set: an active one and an inactive one.
  static constexpr const char* kKey = "test-key-1";
  static constexpr const char* kInactiveKey = "test-key-off";
  static constexpr int64_t kCompanyId = 7;

  // The second entry is marked active false and carries only ids, so tests get one usable key and
  // one refused key.
  static Json defaultKeys() {
    return Json::array({
        {{"apiKey", kKey},
         {"company",
          {{"id", kCompanyId}, {"name", "Empresa Teste"}, {"document", "12.345.678/0001-90"},
           {"documentDigits", "12345678000190"}, {"syncPurgedAt", ""}, {"apiKeyName", "test"}}},
         {"account", {{"id", 70}, {"slug", "conta-teste"}, {"name", "Conta Teste"}}},
         {"databaseName", "quelvar_test"},
         {"profile", "perfil-teste"}},
        {{"apiKey", kInactiveKey}, {"company", {{"id", 8}}}, {"account", {{"id", 80}}}, {"active", false}},
    });
  }

  // When mkdtemp fails, error_ is set and no child is started, so running() stays false.
  explicit Devdash(Json keys = defaultKeys()) : keys_(std::move(keys)) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zs-devdash-XXXXXX").string();
    // mkdtemp writes the unique suffix straight into the string's buffer through data().
    if (!mkdtemp(tmpl.data())) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/profiles");
    // The keys are written before start() because the child reads this file through --keys.
    std::ofstream(dir_ + "/keys.json") << keys_.dump();
    start();
  }

  ~Devdash() {
    stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  Devdash(const Devdash&) = delete;
  Devdash& operator=(const Devdash&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string apiBase() const { return url() + "/api/v1"; }
  const std::string& dir() const { return dir_; }
  std::string profilesDir() const { return dir_ + "/profiles"; }
  std::string log() const {
    std::ifstream f(dir_ + "/devdash.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  void writeProfile(const std::string& slug, const std::string& json) const {
    std::ofstream(profilesDir() + "/" + slug + ".json") << json;
  }

  bool start() {
    if (pid_ > 0) return true;
    std::string portFile = dir_ + "/port";
    // A port file left by an earlier run is deleted so the poll below cannot pick up that run's
    // port.
    std::filesystem::remove(portFile);
    std::string bin = std::string(ZS_BINARY_DIR) + "/tools/devdash/devdash";
    // Listening on port 0 lets devdash choose a free port and report it through --port-file.
    std::vector<std::string> args = {bin,        "--listen", "127.0.0.1:0", "--port-file", portFile,
                                     "--data",   dir_ + "/data", "--profiles", profilesDir(), "--keys",
                                     dir_ + "/keys.json", "--threads", "2"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string logPath = dir_ + "/devdash.log";
    // In the child, fd 1 is opened on the log in append mode and fd 2 is then duplicated from it,
    // so both streams end up in the same file.
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    // Passing environ gives the child the test program's own environment.
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      error_ = "cannot start " + bin;
      return false;
    }
    pid_ = pid;
    // Polls every 10 ms for up to 20 s. Each round first checks whether the child has already
    // exited, and if so puts its log in error_. It then tries to read the port file; a file that
    // is missing or does not yet hold a positive number just means another round.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "devdash exited: " + log();
        return false;
      }
      std::ifstream f(portFile);
      int p = 0;
      if (f >> p && p > 0) {
        port_ = p;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error_ = "devdash did not start: " + log();
    // The child never reported a port, so it is stopped rather than left running.
    stop();
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int st = 0;
    // waitpid returns 0 while the child runs; once it has been reaped or the call fails, the loop
    // ends. After 5 s the child is killed and reaped with a blocking wait.
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  bool restart() {
    stop();
    return start();
  }

  // Any request to devdash; the path is appended to url().
  http::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                      http::Headers headers = {}) const {
    // Each call uses a new client with a 30 s timeout.
    http::Client c(std::chrono::seconds(30));
    auto r = c.send({method, url() + path, std::move(headers), body});
    // A transport failure becomes status 0 with the error text as the body, so callers only need
    // to check the status.
    if (!r.ok()) {
      http::Response failed;
      failed.status = 0;
      failed.body = r.error().text();
      return failed;
    }
    return std::move(r.value());
  }

  Json admin(const std::string& method, const std::string& path, const Json& body = nullptr) const {
    auto r = call(method, "/admin" + path, body.is_null() ? "" : body.dump(), {{"Content-Type", "application/json"}});
    auto j = parseJson(r.body);
    // A reply that is not JSON comes back as a JSON string holding the raw body.
    return j.ok() ? *j : Json(r.body);
  }

  // The next `count` requests to an API path answer `status` (with Retry-After when given).
  void fault(const std::string& path, int status, int count = 1, const std::string& retryAfter = "",
             const std::string& body = "") const {
    Json f = {{"path", path}, {"status", status}, {"count", count}};
    if (!retryAfter.empty()) f["retryAfter"] = retryAfter;
    if (!body.empty()) f["body"] = body;
    admin("POST", "/faults", f);
  }
  void dropNext(const std::string& path, int count = 1) const {
    admin("POST", "/faults", {{"path", path}, {"drop", true}, {"count", count}});
  }
  // Entries of the request log for one API path, oldest first.
  Json requests(const std::string& apiPath, bool bodies = false) const {
    // The API path is escaped because it is placed inside the query string.
    return admin("GET", "/requests?limit=1000&path=" + http::queryEscape(apiPath) + (bodies ? "&bodies=1" : ""));
  }
  void reset() const { admin("POST", "/reset"); }

 private:
  Json keys_;
  std::string dir_;
  std::string error_;
  // pid_ is -1 whenever there is no child, and port_ stays 0 until start() has read the port file.
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zs::test
