/*
 * Builds and runs the agent's HTTP server: an API under /api/v1 plus the web console's pages and
 * assets. New() sets engine, config, embedded files and log level, then setupRoutes() installs
 * global middleware in this order: request log, exception recovery, Host/Origin/content-type
 * guard, cross-origin headers. It then adds a token check on the API group and placeholder routes,
 * which the register calls replace. Start() binds, reports readiness through a one-slot queue and
 * serves. Stop() acts once: it cancels a running sync cycle, shuts the listener down and waits for
 * tasks_.
 */
#include "api/server.h"

#include <arpa/inet.h>

#include "api/auth.h"
#include "api/connection_handlers.h"
#include "platform/plog.h"
#include "platform/system.h"

namespace zs::api {

namespace {

struct RouteDef {
  const char* method;
  const char* path;
};

// The whole API under /api/v1, in registration order. Endpoints that have not landed yet answer
// 501 until they are plugged in with Server::Handle.
constexpr RouteDef kRoutes[] = {
    {"GET", "/status"},
    {"GET", "/health"},
    {"GET", "/config"},
    {"POST", "/config"},
    {"POST", "/config/test-db"},
    {"POST", "/sync/start"},
    {"POST", "/sync/stop"},
    {"POST", "/sync/pause"},
    {"POST", "/sync/resume"},
    {"GET", "/sync/status"},
    {"GET", "/sync/stats"},
    {"GET", "/sync/logs"},
    {"GET", "/ws/logs"},
    {"GET", "/mappings"},
    {"POST", "/mappings"},
    {"PUT", "/mappings/:id"},
    {"DELETE", "/mappings/:id"},
    {"POST", "/mappings/detect"},
    {"GET", "/profiles"},
    {"GET", "/profiles/current"},
    {"POST", "/profiles/install"},
    {"POST", "/profiles/uninstall"},
    {"GET", "/profiles/:id/validate"},
    {"GET", "/profiles/:id/preview"},
    {"GET", "/profiles/:id/download"},
    {"POST", "/profiles/upload"},
    {"POST", "/profiles/:id/dry-run-vars"},
    {"GET", "/profiles/:id"},
    {"GET", "/system/info"},
    {"GET", "/system/version"},
    {"GET", "/system/binlog-stats"},
    {"GET", "/servers"},
    {"POST", "/servers"},
    {"GET", "/servers/:id"},
    {"PUT", "/servers/:id"},
    {"DELETE", "/servers/:id"},
    {"GET", "/connections"},
    {"POST", "/connections"},
    {"GET", "/connections/:id"},
    {"PUT", "/connections/:id"},
    {"DELETE", "/connections/:id"},
    {"POST", "/connections/:id/start"},
    {"POST", "/connections/:id/stop"},
    {"POST", "/connections/:id/pause"},
    {"POST", "/connections/:id/resume"},
    {"GET", "/connections/:id/stats"},
    {"POST", "/connections/test"},
    {"POST", "/connections/:id/test-extract"},
    {"GET", "/connections/:id/test-results"},
    {"GET", "/connections/:id/probe-modes"},
    {"POST", "/connections/:id/install-triggers"},
    {"GET", "/connections/:id/install-progress"},
    {"POST", "/connections/:id/uninstall-triggers"},
    {"GET", "/connections/:id/triggers-status"},
    {"GET", "/connections/:id/deletion-status"},
    {"POST", "/connections/:id/cloud-sync"},
    {"GET", "/connections/:id/cloud-status"},
    {"POST", "/connections/:id/reset-sync"},
};

constexpr const char* kAPIBase = "/api/v1";

// Same segment-boundary rule as the router's: "/api" covers "/api/x" but not "/apix".
bool under(std::string_view path, std::string_view prefix) {
  return path == prefix || (startsWith(path, prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
}

// Only the media type before any ";" counts, trimmed and lowercased, so "Application/JSON;
// charset=utf-8" passes and an empty Content-Type fails.
bool isJSONType(std::string_view ct) {
  auto semi = ct.find(';');
  return toLower(trimSpace(ct.substr(0, semi))) == "application/json";
}

// Accepts dotted IPv4, or IPv6 only inside brackets as in a Host header: "[::1]" passes, a bare
// "::1" does not.
bool isIPLiteral(const std::string& name) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, name.c_str(), buf) == 1) return true;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    return inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), buf) == 1;
  return false;
}

// Case-sensitive suffix match. Any unlisted or extensionless name is served as
// application/octet-stream.
const char* contentTypeFor(std::string_view name) {
  if (endsWith(name, ".html")) return "text/html";
  if (endsWith(name, ".css")) return "text/css";
  if (endsWith(name, ".js")) return "application/javascript";
  if (endsWith(name, ".json")) return "application/json";
  if (endsWith(name, ".png")) return "image/png";
  if (endsWith(name, ".svg")) return "image/svg+xml";
  if (endsWith(name, ".ico")) return "image/x-icon";
  return "application/octet-stream";
}

// Any status not listed falls back to "Internal Server Error".
const char* statusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
  }
}

// Deeply nested input would exhaust the stack of the recursive decoders behind it.
constexpr int kMaxJSONDepth = 64;

// Counts brackets outside string literals, skipping escaped characters, and fails as soon as depth
// passes limit: 65 leading "[" fail at the 65th. Balance and validity are left to the parser, so
// unbalanced input can pass here.
bool nestingWithin(std::string_view s, int limit) {
  int depth = 0;
  bool inStr = false, esc = false;
  for (char c : s) {
    if (inStr) {
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') inStr = false;
      continue;
    }
    if (c == '"') inStr = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return true;
}

}  // namespace

// ------------------------------------------------------------------------------------ replies

httpd::Response errorReply(int status, std::string_view text) {
  // Endpoint replies use an "error" key, while the router and middleware replies from messageReply
  // use "message".
  return httpd::Response::json(status, Json{{"error", text}}.dump());
}

httpd::Response statusReply(std::string_view word) { return httpd::Response::json(200, Json{{"status", word}}.dump()); }

httpd::Response jsonReply(int status, const Json& body) { return httpd::Response::json(status, body.dump()); }
httpd::Response jsonReply(int status, const OrderedJson& body) { return httpd::Response::json(status, body.dump()); }

Result<Json> decodeBody(const httpd::Request& req) {
  // A blank or whitespace-only body decodes as an empty object. The depth check runs before
  // parsing, so the parser never receives over-deep input.
  if (trimSpace(req.body).empty()) return Json::object();
  if (!nestingWithin(req.body, kMaxJSONDepth))
    return errorf("json: nesting deeper than {} levels", kMaxJSONDepth);
  return parseJson(req.body);
}

HTTPLogLevel readHTTPLogLevel() {
  // Only the exact values "all" and "none" are recognised; an unset or any other value means
  // errors only.
  std::string v = sys::getenv("HTTP_LOG_LEVEL");
  if (v == "all") return HTTPLogLevel::All;
  if (v == "none") return HTTPLogLevel::None;
  return HTTPLogLevel::Errors;
}

const char* logLevelName(HTTPLogLevel l) {
  switch (l) {
    case HTTPLogLevel::All: return "all";
    case HTTPLogLevel::None: return "none";
    default: return "errors";
  }
}

// ------------------------------------------------------------------------------- construction

std::unique_ptr<Server> Server::New(std::shared_ptr<SyncEngineInterface> engine, scheduler::Scheduler* scheduler,
                                    config::Config cfg, std::string port, connection::Manager* connManager,
                                    const EmbeddedFS* embedded, Options opts) {
  std::unique_ptr<Server> s(new Server());
  // A null engine is replaced by an idle one, so engine_ is set from here on.
  s->engine_ = engine ? std::move(engine) : NewIdleEngine();
  s->scheduler_ = scheduler;
  s->setConfig(std::move(cfg));
  s->port_ = std::move(port);
  s->connManager_ = connManager;
  s->opts_ = std::move(opts);

  if (!embedded || embedded->empty()) {
    ZLOG("[Server] Warning: Could not access embedded PWA: {}", "open web/dist: file does not exist");
    ZLOG("[Server] Will try filesystem fallback");
  } else {
    s->webFS_ = embedded;
    ZLOG("[Server] Using embedded PWA files");
    // Lists each top-level entry once, as a name plus whether an embedded path continues below it.
    // A name seen both as a file and as a directory prefix appears twice.
    std::vector<std::pair<std::string, bool>> top;
    for (auto& f : embedded->files) {
      auto slash = f.path.find('/');
      std::pair<std::string, bool> e{std::string(f.path.substr(0, slash)), slash != std::string_view::npos};
      if (std::find(top.begin(), top.end(), e) == top.end()) top.push_back(e);
    }
    ZLOG("[Server] Embed files ({}):", top.size());
    for (auto& [name, dir] : top) ZLOG("  - {} (dir={})", name, dir);
  }

  s->httpLogLevel_ = readHTTPLogLevel();
  ZLOG("[Server] HTTP Log Level: {}", logLevelName(s->httpLogLevel_));
  // One slot: Start pushes its readiness result there, and WaitForReady pops it.
  s->ready_ = std::make_shared<BoundedQueue<bool>>(1);
  // Comes last because setupRoutes reads opts_, webFS_ and httpLogLevel_, which are set above.
  s->setupRoutes();
  return s;
}

// Stop acts only on its first call, so destroying a server already stopped does nothing more. The
// returned status is discarded.
Server::~Server() { (void)Stop(); }

void Server::setupHTTPLogger() {
  if (httpLogLevel_ == HTTPLogLevel::None) {
    ZLOG("[Server] HTTP logging: disabled");
    return;
  }
  bool all = httpLogLevel_ == HTTPLogLevel::All;
  ZLOG("{}", all ? "[Server] HTTP logging: all requests" : "[Server] HTTP logging: errors only (status >= 400)");
  // Registered first, this middleware wraps every other one. It therefore logs the final status,
  // including recovery 500s and guard or token refusals, together with the c.err text they set.
  router_.use([all](Ctx& c, const Next& next) {
    httpd::Response r = next(c);
    if (r.status >= 400) {
      if (!c.err.empty()) ZLOG("[HTTP ERROR] {} {} status={} error={}", c.req.method, c.req.path, r.status, c.err);
      else ZLOG("[HTTP ERROR] {} {} status={}", c.req.method, c.req.path, r.status);
    } else if (all) {
      ZLOG("[HTTP {}] {} {}", r.status, c.req.method, c.req.path);
    }
    return r;
  });
}

// Splits Host into name and port, with port 80 when none is given, and requires the port to equal
// the bound one. "localhost:8080" on port 8080 passes. A missing Host gives an empty name and is
// refused. An unbracketed IPv6 address splits at its last colon and fails.
bool Server::hostAllowed(std::string_view hostHeader) const {
  std::string h = toLower(trimSpace(hostHeader));
  std::string name, port;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string::npos) return false;
    name = h.substr(0, close + 1);
    std::string rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    auto colon = h.rfind(':');
    name = h.substr(0, colon);
    if (colon != std::string::npos) port = h.substr(colon + 1);
  }
  if (port.empty()) port = "80";
  if (name.empty() || port != std::to_string(BoundPort())) return false;
  if (name == "localhost" || name == "127.0.0.1" || name == "[::1]") return true;
  std::string bind = toLower(bindHost_);
  // A bare IPv6 bind address is bracketed so it compares with the bracketed name taken from Host.
  if (bind.find(':') != std::string::npos && bind.front() != '[') bind = "[" + bind + "]";
  if (name == bind) return true;
  // Bound to every interface: the operator reaches it by address or by this machine's name. A
  // rebinding page always arrives with a foreign domain name, which stays refused.
  if (bind == "0.0.0.0" || bind == "[::]") return isIPLiteral(name) || name == toLower(sys::hostName());
  return false;
}

void Server::setupRoutes() {
  // 1. request log
  setupHTTPLogger();

  // 2. crash recovery
  router_.use([](Ctx& c, const Next& next) -> httpd::Response {
    std::string what;
    // Wraps the guard, the cross-origin layer, the group middleware and the handler. An exception
    // from any of them becomes a 500 with its text in c.err for the outer logger.
    try {
      return next(c);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    ZLOG("[Server] PANIC RECOVER {} {}: {}\n{}", c.req.method, c.req.path, what, httpd::currentStack(4096));
    c.err = what;
    return messageReply(500, "Internal Server Error");
  });

  // Only this listener's own names, and for the API only its own pages, may drive it: with the
  // token check off, this is what keeps other sites and rebinding pages out.
  router_.use([this](Ctx& c, const Next& next) {
    auto& rq = c.req;
    std::string host = rq.header("Host");
    if (!hostAllowed(host)) {
      c.err = "host not allowed: " + goQuote(host);
      return messageReply(403, "Forbidden");
    }
    // API requests without Origin pass. Any other Origin is refused, including an https one or one
    // differing only in case, since the check compares against the raw Host header.
    if (under(rq.path, "/api") && rq.hasHeader("Origin") && rq.header("Origin") != "http://" + host) {
      c.err = "cross-origin request refused: " + goQuote(rq.header("Origin"));
      return messageReply(403, "Forbidden");
    }
    // Applies to every path, not only the API: any non-empty body must be declared JSON.
    if (!rq.body.empty() && !isJSONType(rq.header("Content-Type"))) {
      c.err = "request body must be application/json";
      return messageReply(415, "Unsupported Media Type");
    }
    return next(c);
  });

  // 3. cross-origin headers: only ever naming our own origin.
  router_.use([](Ctx& c, const Next& next) {
    std::string origin = c.req.header("Origin");
    bool own = !origin.empty() && origin == "http://" + c.req.header("Host");
    // Preflights for any path are answered here without reaching a handler or the API token check.
    // Only the Host/Origin guard has run before this point.
    if (c.req.method == "OPTIONS") {
      httpd::Response r;
      r.status = 204;
      r.add("Vary", "Origin");
      r.add("Vary", "Access-Control-Request-Method");
      r.add("Vary", "Access-Control-Request-Headers");
      if (own) r.set("Access-Control-Allow-Origin", origin);
      r.set("Access-Control-Allow-Methods", "GET,HEAD,PUT,PATCH,POST,DELETE");
      r.set("Access-Control-Allow-Headers", "Origin,Content-Type,Accept,Authorization");
      return r;
    }
    httpd::Response r = next(c);
    r.add("Vary", "Origin");
    if (own) r.set("Access-Control-Allow-Origin", origin);
    return r;
  });

  // 4. token check, API only.
  auto tr = loadOrCreateToken(opts_.dir + "/api_token");
  token_ = tr.token;
  authRequired_ = isAuthRequired();
  if (tr.err) ZLOG("[Server] WARN — falha ao inicializar auth token: {}", *tr.err);
  else if (authRequired_) ZLOG("[Server] API auth ATIVA — token: {} (arquivo: api_token)", maskToken(token_));
  else ZLOG("[Server] API auth desligada (loopback). Para ativar: ZELTO_SYNC_REQUIRE_AUTH=true");

  api_ = router_.group(kAPIBase);
  api_->mw.push_back([this](Ctx& c, const Next& next) {
    // c.route holds the matched pattern, so the exemption covers only registered health routes,
    // never a request path that merely ends in "/health".
    if (!authRequired_ || endsWith(c.route, "/health")) return next(c);
    std::string t = extractToken(c.req);
    if (t.empty()) {
      c.err = "code=401, message=missing auth token";
      return messageReply(401, "missing auth token");
    }
    if (!tokenEquals(t, token_)) {
      c.err = "code=401, message=invalid token";
      return messageReply(401, "invalid token");
    }
    return next(c);
  });

  // Every listed endpoint first gets an inline 501 placeholder. The register calls that follow
  // replace handlers in place through Router::add, which keeps table order for matching.
  for (auto& r : kRoutes)
    router_.add(r.method, r.path, [](Ctx&) { return errorReply(501, "not implemented"); }, Exec::Inline, api_);
  registerSystemHandlers();
  registerSyncHandlers();
  registerConnectionHandlers(*this);
  setupConsoleRoutes();
}

// The path is relative to /api/v1 and runs behind the API group's middleware. An existing method
// and path gets its handler and exec replaced.
void Server::Handle(const std::string& method, const std::string& path, Handler h, Exec exec) {
  router_.add(method, path, std::move(h), exec, api_);
}

// --------------------------------------------------------------------------------- console

void Server::setupConsoleRoutes() {
  const std::string distDir = opts_.dir + "/web/dist";
  // Checked once at setup: when web/dist/index.html exists on disk, the index page is read from
  // disk even if embedded files exist. Other files still come from the embedded set when one was
  // given.
  diskIndex_ = sys::fileExists(distDir + "/index.html");
  if (!webFS_ && !diskIndex_) {
    ZLOG("[Server] ERROR: No PWA files available (embed or filesystem)");
    ZLOG("[Server] Build the console (cd web && npm ci && npm run build) and rebuild the agent");
    return;
  }

  auto index = [this, distDir](Ctx&) {
    httpd::Response r;
    if (!token_.empty()) r.add("Set-Cookie", tokenCookie(token_));
    if (diskIndex_) {
      auto data = sys::readFile(distDir + "/index.html");
      if (!data) {
        ZLOG("[HTTP 404] index.html not found on disk: {}", data.error());
        return messageReply(404, "Not Found");
      }
      r.body = std::move(*data);
    } else {
      auto* f = webFS_->open("index.html");
      if (!f) {
        ZLOG("[HTTP 404] index.html not found in embed: {}", "open index.html: file does not exist");
        return messageReply(404, "Not Found");
      }
      r.body = std::string(f->data);
    }
    r.set("Content-Type", "text/html");
    return r;
  };

  httpd::Response (*notFound)() = [] { return messageReply(404, "Not Found"); };
  std::function<httpd::Response(Ctx&)> files;
  if (webFS_) {
    ZLOG("[Server] Setting up routes with embedded PWA files");
    files = [this, notFound](Ctx& c) {
      // The request path minus its leading slash names the file; the root path maps to index.html.
      std::string name = c.req.path.substr(1);
      if (name.empty()) name = "index.html";
      auto* f = webFS_->open(name);
      if (!f) {
        ZLOG("[HTTP 404] File not found in embed: {} (error: open {}: file does not exist)", name, name);
        return notFound();
      }
      httpd::Response r;
      r.set("Content-Type", contentTypeFor(name));
      ZLOG("[HTTP 200] Serving: {} (type: {})", name, contentTypeFor(name));
      r.body = std::string(f->data);
      return r;
    };
  } else {
    ZLOG("[Server] Setting up routes with filesystem fallback");
    files = [distDir, notFound](Ctx& c) {
      std::string name = c.req.path.substr(1);
      // A plain relative name inside web/dist only.
      for (auto& seg : split(name, '/'))
        if (seg.empty() || seg == "." || seg == ".." || seg.find('\\') != std::string::npos ||
            seg.find('\0') != std::string::npos)
          return notFound();
      auto data = sys::readFile(distDir + "/" + name);
      if (!data) return notFound();
      httpd::Response r;
      r.set("Content-Type", contentTypeFor(name));
      r.body = std::move(*data);
      return r;
    };
  }

  router_.add("GET", "/", index, Exec::Pool);
  router_.add("GET", "/assets/*", files, Exec::Pool);
  // These top-level files get exact static routes, so they win over the catch-all below.
  for (const char* p : {"/manifest.json", "/manifest.webmanifest", "/sw.js", "/registerSW.js"})
    router_.add("GET", p, files, Exec::Pool);
  router_.add("GET", "/*", [index, files, notFound](Ctx& c) {
    if (startsWith(c.req.path, "/workbox-")) return files(c);
    if (startsWith(c.req.path, "/api")) return notFound();  // a mistyped API path never gets the page
    return index(c);
  }, Exec::Pool);
}

// ------------------------------------------------------------------------------ start / stop

uint16_t Server::BoundPort() const {
  // Once the listener exists, its own port is reported. Before that, port_ is parsed, and a
  // non-numeric value gives 0.
  if (http_) return http_->boundPort();
  return static_cast<uint16_t>(std::atoi(port_.c_str()));
}

// Used for refusals the HTTP layer makes through app.refuse rather than through the router, so no
// middleware runs for them. A log line is written at any level except none.
httpd::Response Server::refuse(int status, const httpd::Request& req) {
  if (httpLogLevel_ != HTTPLogLevel::None) ZLOG("[HTTP ERROR] {} {} status={}", req.method, req.path, status);
  return messageReply(status, statusText(status));
}

Status Server::Start() {
  // The bind host comes from ZELTO_SYNC_BIND, loopback when unset, and is recorded so hostAllowed
  // can accept it as a Host name.
  std::string host = sys::getenv("ZELTO_SYNC_BIND");
  if (host.empty()) host = "127.0.0.1";
  std::string addr = host + ":" + port_;
  ZLOG("[Server] Starting HTTP server on {}", addr);
  if (host == "127.0.0.1") ZLOG("[Server] API disponível em http://localhost:{}/api/v1 (loopback only)", port_);
  else ZLOG("[Server] ⚠ API exposta na rede ({}) — sem autenticação. Use reverse proxy em produção.", addr);

  httpd::Options ho = opts_.http;
  ho.host = host;
  ho.port = port_;
  httpd::App app;
  app.handle = [this](httpd::Request& r) { return router_.serve(r); };
  app.blocking = [this](const httpd::Request& r) { return router_.blocking(r); };
  app.refuse = [this](int st, const httpd::Request& r) { return refuse(st, r); };
  httpd::HttpServer* h;
  {
    // Holding httpMu_ means a Stop that ran earlier makes Start fail, and a Stop that runs later
    // finds http_ to shut down.
    std::lock_guard lk(httpMu_);
    if (stopped_) return Error("http: Server closed");
    bindHost_ = host;
    http_ = std::make_unique<httpd::HttpServer>(ho, app);
    h = http_.get();
  }
  if (auto st = h->listen(); !st) {
    // WaitForReady receives false when listen fails and true once listening, before serve runs.
    ready_->tryPush(false);
    return st;
  }
  ready_->tryPush(true);
  return h->serve();
}

Status Server::Stop() {
  httpd::HttpServer* h;
  {
    std::lock_guard lk(httpMu_);
    // exchange lets Stop act once; every later call, including the destructor's, returns OK
    // immediately.
    if (stopped_.exchange(true)) return OkStatus();
    h = http_.get();
  }
  {
    std::lock_guard lk(syncMu);
    // Calls the running sync cycle's cancel operation, if one is set, under syncMu, the lock that
    // guards it.
    if (syncCancel) syncCancel();
  }
  // With no listener, because Start never got that far, shutdown is skipped. Stop then waits on
  // tasks_ whether or not a listener existed.
  Status st = h ? h->shutdown(opts_.stopGrace) : OkStatus();
  tasks_.wait();
  return st;
}

bool Server::WaitForReady() {
  // Blocks until Start reports; an empty pop counts as not ready.
  auto v = ready_->pop();
  return v.value_or(false);
}

}  // namespace zs::api
