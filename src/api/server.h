#pragma once
// The local control API: one listener for /api/v1 and the console files.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/engine.h"
#include "api/router.h"
#include "api/web_files.h"
#include "config/config.h"
#include "platform/error.h"
#include "platform/http_server.h"
#include "platform/queue.h"
#include "platform/tasks.h"
#include "platform/text.h"

namespace zs::scheduler {
class Scheduler;
}
namespace zs::connection {
class Manager;
}

namespace zs::api {

enum class HTTPLogLevel { All, Errors, None };
HTTPLogLevel readHTTPLogLevel();  // HTTP_LOG_LEVEL; anything but all/errors/none is "errors"
const char* logLevelName(HTTPLogLevel l);

// Settings beyond the start-up arguments; the defaults are production's.
struct Options {
  // Directory holding config.yaml and api_token, and where web/dist is looked for.
  std::string dir = ".";
  httpd::Options http;  // host and port are set by Start
  std::chrono::milliseconds wsPingInterval{std::chrono::seconds(30)};
  std::chrono::milliseconds stopGrace{std::chrono::seconds(5)};
  // Last-sync instant of the sync telemetry, for /status when the engine has none.
  std::function<std::optional<SysTime>()> telemetryLastSync;
};

class Server {
 public:
  // Never fails; problems are logged. `scheduler`, `connManager` and `embedded` may be null.
  static std::unique_ptr<Server> New(std::shared_ptr<SyncEngineInterface> engine, scheduler::Scheduler* scheduler,
                                     config::Config cfg, std::string port, connection::Manager* connManager,
                                     const EmbeddedFS* embedded, Options opts = {});
  ~Server();

  // Binds, signals ready, and serves until Stop. Error when the address cannot be bound.
  Status Start();
  // Graceful stop: requests in progress get up to 5 seconds.
  Status Stop();
  // True once listening; false when Start failed to bind.
  bool WaitForReady();
  std::shared_ptr<BoundedQueue<bool>> ready() const { return ready_; }
  uint16_t BoundPort() const;

  // The current configuration; POST /config replaces it.
  std::shared_ptr<const config::Config> currentConfig() const { return config_.load(); }
  void setConfig(config::Config cfg) { config_.store(std::make_shared<const config::Config>(std::move(cfg))); }

  SyncEngineInterface& engine() const { return *engine_; }
  scheduler::Scheduler* scheduler() const { return scheduler_; }
  connection::Manager* connManager() const { return connManager_; }
  const std::string& token() const { return token_; }
  bool authRequired() const { return authRequired_; }

  // Plugs an endpoint into the route table (path relative to /api/v1), replacing its placeholder.
  // Call before Start: the table is read without a lock while serving.
  void Handle(const std::string& method, const std::string& path, Handler h, Exec exec = Exec::Pool);

  // The global sync cycle (defined with the cycle): one run at a time.
  void SyncAllEnabled();

  // Shared with the global cycle and the legacy ingest.
  std::atomic<int32_t> syncRunning{0};
  std::mutex syncMu;
  std::function<void()> syncCancel;  // under syncMu

  Router& router() { return router_; }
  httpd::Response dispatch(httpd::Request& req) { return router_.serve(req); }

 private:
  Server() = default;
  void setupRoutes();
  void setupHTTPLogger();
  void setupConsoleRoutes();
  void registerSystemHandlers();
  void registerSyncHandlers();
  httpd::Response refuse(int status, const httpd::Request& req);
  bool hostAllowed(std::string_view host) const;

  std::shared_ptr<SyncEngineInterface> engine_;
  scheduler::Scheduler* scheduler_ = nullptr;
  std::atomic<std::shared_ptr<const config::Config>> config_;
  std::string port_;
  connection::Manager* connManager_ = nullptr;
  const EmbeddedFS* webFS_ = nullptr;
  HTTPLogLevel httpLogLevel_ = HTTPLogLevel::Errors;
  Options opts_;
  std::shared_ptr<BoundedQueue<bool>> ready_;

  Router router_;
  Router::Group* api_ = nullptr;
  std::string token_;
  bool authRequired_ = false;
  bool diskIndex_ = false;
  std::string bindHost_;
  std::mutex httpMu_;
  std::unique_ptr<httpd::HttpServer> http_;
  std::atomic<bool> stopped_{false};
  TaskGroup tasks_;  // manual sync cycles; Stop cancels and waits for them

  // The last /status body and what it was made from: dashboards poll it, and it changes rarely.
  struct StatusBody {
    std::shared_ptr<const config::Config> cfg;
    bool running = false;
    int64_t interval = 0;
    std::optional<SysTime> next, last;
    std::string body;
  };
  std::mutex statusMu_;
  StatusBody status_;
};

// {"error": text} with status: a handler's refusal.
httpd::Response errorReply(int status, std::string_view text);
// {"status": word} with 200.
httpd::Response statusReply(std::string_view word);
httpd::Response jsonReply(int status, const Json& body);
httpd::Response jsonReply(int status, const OrderedJson& body);
// Decodes a request body; an empty body is an empty object. The error is the decoder's text.
Result<Json> decodeBody(const httpd::Request& req);

}  // namespace zs::api
