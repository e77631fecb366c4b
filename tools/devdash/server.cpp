/*
 * Serves HTTP and worker WebSocket connections with Boost.Beast coroutines and passes each parsed
 * request to App. Server::listen binds the acceptor and spawns acceptLoop, which starts one
 * detached session per connection on its own strand; the shared `active` counter tracks live
 * sessions against maxConnections. A session reads requests in a loop, turns each into a Request,
 * consults App::takeFault on API paths before App::handle, logs API traffic and writes the answer.
 * An upgrade to /ws/worker hands the stream to workerSocket. Each coroutine holds a shared_ptr to
 * Impl, so Impl lives as long as any connection does.
 */
#include "server.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/text.h"

namespace devdash {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {
// Request headers larger than this are refused with 431.
constexpr size_t kHeaderLimit = 16 * 1024;
// A worker WebSocket message larger than this makes the read fail and ends the socket loop.
constexpr size_t kMaxWsMessage = 64 * 1024;
// Upper bound on bytes discarded after a refused request.
constexpr size_t kMaxDrain = 256u << 20;

// Only these paths get fault injection and request-log entries.
bool isApiPath(const std::string& p) { return zs::startsWith(p, "/api/") || zs::startsWith(p, "/ws/"); }

// Splits the target at the first '?'. The path is decoded with '+' kept literal, while query parts
// decode '+' as a space. For example "/a%20b?x=1+2&&flag" gives path "/a b" and query [("x","1
// 2"), ("flag","")]. Empty parts are skipped, and repeated names are kept in order.
Request toRequest(const bhttp::request<bhttp::string_body>& m) {
  Request r;
  r.method = std::string(m.method_string());
  std::string_view target = m.target();
  auto q = target.find('?');
  r.path = percentDecode(target.substr(0, q), false);
  if (q != std::string_view::npos) {
    for (auto& part : zs::split(target.substr(q + 1), '&')) {
      if (part.empty()) continue;
      auto eq = part.find('=');
      r.query.emplace_back(percentDecode(part.substr(0, eq), true),
                           eq == std::string::npos ? "" : percentDecode(part.substr(eq + 1), true));
    }
  }
  // Names are lower-cased here so that Request::header lookups with lower-case names match
  // regardless of client casing.
  for (auto& f : m) r.headers.emplace_back(zs::toLower(f.name_string()), std::string(f.value()));
  r.body = m.body();
  return r;
}
}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  asio::io_context& ioc;
  App& app;
  ServerLimits limits;
  tcp::acceptor acceptor;
  // Incremented and decremented by sessions on any thread and read by the accept loop, hence
  // atomic.
  std::atomic<int> active{0};

  Impl(asio::io_context& io, App& a, ServerLimits l) : ioc(io), app(a), limits(l), acceptor(io) {}

  asio::awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      beast::error_code ec;
      // Each accepted socket gets its own strand, so one connection's handlers never run
      // concurrently even with several threads running the io_context.
      tcp::socket sock = co_await acceptor.async_accept(asio::make_strand(ioc), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // Accept errors on an open acceptor are skipped. Only closing the acceptor through stop()
        // ends the loop.
        if (!acceptor.is_open()) co_return;
        continue;
      }
      // At the limit the socket is closed without any answer.
      if (active.load() >= limits.maxConnections) {
        sock.close(ec);
        continue;
      }
      auto exec = sock.get_executor();
      asio::co_spawn(exec, session(beast::tcp_stream(std::move(sock))), asio::detached);
    }
  }

  // An exception from App becomes a 500 whose body carries the exception text, so the session
  // keeps serving.
  Response safeHandle(const Request& req) {
    try {
      return app.handle(req);
    } catch (const std::exception& e) {
      return errorResponse(500, std::string("internal error: ") + e.what());
    }
  }

  // Logging errors are swallowed so that the answer is still written.
  void safeLog(const Request& req, const Response& res) {
    try {
      app.logRequest(req, res);
    } catch (...) {
    }
  }

  // Answers with the request's HTTP version. Headers from `res.headers` are set after
  // Content-Type, so they can replace it, and prepare_payload fills in Content-Length. Returns
  // false on a write error or when the 30 s deadline passes.
  static asio::awaitable<bool> write(beast::tcp_stream& stream, unsigned version, bool keepAlive, const Response& res) {
    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
    out.set(bhttp::field::server, "devdash");
    out.set(bhttp::field::content_type, res.contentType);
    for (auto& [k, v] : res.headers) out.set(k, v);
    out.body() = res.body;
    out.keep_alive(keepAlive);
    out.prepare_payload();
    beast::error_code ec;
    stream.expires_after(30s);
    co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // Reads and discards what a refused client is still sending, so it sees our answer
  // instead of a reset.
  static asio::awaitable<void> drain(beast::tcp_stream& stream) {
    beast::error_code ec;
    // Half-closes first so the client sees the end of the answer. One 3 s deadline covers all the
    // reads, so draining stops at EOF, an error, 3 s or 256 MiB, whichever comes first.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    char tmp[16384];
    size_t total = 0;
    stream.expires_after(3s);
    while (total < kMaxDrain) {
      size_t n = co_await stream.async_read_some(asio::buffer(tmp), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      total += n;
    }
  }

  asio::awaitable<void> session(beast::tcp_stream stream) {
    auto self = shared_from_this();
    // `leave` decrements the counter on every exit path, including co_return and exceptions.
    active++;
    struct Leave {
      std::atomic<int>& a;
      ~Leave() { a--; }
    } leave{active};
    // The buffer outlives each parser, so bytes a client pipelines after one request are kept for
    // the next iteration.
    beast::flat_buffer buf;
    for (;;) {
      // A Beast parser handles one message, so a fresh one with fresh limits is built for each
      // request.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(limits.maxBody);
      beast::error_code ec;
      // The 60 s deadline covers both the idle wait between keep-alive requests and reading the
      // whole request.
      stream.expires_after(60s);
      co_await bhttp::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      // These mean the peer went away or stayed idle, so the session ends without an answer.
      if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
        break;
      if (ec) {
        Response r;
        if (ec == bhttp::error::body_limit) r = errorResponse(413, "request body too large");
        else if (ec == bhttp::error::header_limit) r = errorResponse(431, "request header too large");
        else r = errorResponse(400, "malformed HTTP request: " + ec.message());
        // When the header was parsed, the target is known and the refusal can be logged with an
        // empty body. Errors before the start line leave the target empty, and nothing is logged.
        if (!parser.get().target().empty()) {
          Request req = toRequest(parser.get());
          req.body.clear();
          r.note = "refused before reading the body";
          if (isApiPath(req.path)) safeLog(req, r);
        }
        // Uses HTTP/1.1 because the request's version may be unknown here; keep-alive is off since
        // the connection is closed after draining.
        co_await write(stream, 11, false, r);
        co_await drain(stream);
        break;
      }
      auto& msg = parser.get();
      Request req = toRequest(msg);
      bool keepAlive = msg.keep_alive();
      unsigned version = msg.version();

      // Only /ws/worker may upgrade; any other upgrade gets a 404 and the connection closes.
      if (websocket::is_upgrade(msg)) {
        if (req.path != "/ws/worker") {
          co_await write(stream, version, false, errorResponse(404, "not found"));
          break;
        }
        // Both the stream and the parsed upgrade request move into workerSocket, so the session
        // must return without touching the stream again.
        co_await workerSocket(std::move(stream), parser.release(), req);
        co_return;
      }

      Response res;
      bool answered = false;
      if (isApiPath(req.path)) {
        // takeFault consumes the fault before any handling. A delay applies first; then the fault
        // either drops the connection, answers with its status, or, with status 0, lets the
        // request be handled normally.
        if (auto f = app.takeFault(req.method, req.path)) {
          if (f->delayMs > 0) {
            asio::steady_timer t(co_await asio::this_coro::executor);
            t.expires_after(std::chrono::milliseconds(f->delayMs));
            // A timer error is not checked; the request simply continues after the wait.
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          }
          // Logged as status 0 before the socket is closed, so the client receives no bytes at
          // all.
          if (f->drop) {
            Response dropped;
            dropped.status = 0;
            dropped.note = fmt::format("fault {}: connection dropped", f->id);
            safeLog(req, dropped);
            stream.socket().close(ec);
            co_return;
          }
          if (f->status) {
            // With no body given, the standard error JSON is sent. Otherwise the body goes out
            // verbatim with the default application/json content type.
            if (f->body.empty()) {
              res = errorResponse(f->status, "injected fault");
            } else {
              res.status = f->status;
              res.body = f->body;
            }
            if (!f->retryAfter.empty()) res.headers.emplace_back("Retry-After", f->retryAfter);
            res.note = fmt::format("fault {}", f->id);
            answered = true;
          }
        }
      }
      if (!answered) res = safeHandle(req);
      if (isApiPath(req.path)) safeLog(req, res);
      // The loop ends on a write failure or when the client did not ask for keep-alive.
      if (!co_await write(stream, version, keepAlive, res) || !keepAlive) break;
    }
    beast::error_code ec;
    // A half-close lets the client read to EOF before the socket is destroyed.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::awaitable<void> workerSocket(beast::tcp_stream stream, bhttp::request<bhttp::string_body> upgrade, Request req) {
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    // Clears the HTTP deadlines set by the session; Beast's suggested server timeouts take over
    // for the WebSocket.
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(kMaxWsMessage);
    beast::error_code ec;
    co_await ws.async_accept(upgrade, asio::redirect_error(asio::use_awaitable, ec));
    Response logged;
    // The handshake is logged once, as 101 on success or 400 on failure.
    logged.status = ec ? 400 : 101;
    logged.note = "websocket";
    safeLog(req, logged);
    if (ec) co_return;
    for (;;) {
      beast::flat_buffer b;
      co_await ws.async_read(b, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // `company` is filled by workerMessage but not used here.
      int64_t company = 0;
      std::string out;
      try {
        out = app.workerMessage(beast::buffers_to_string(b.data()), company);
      } catch (const std::exception&) {
        // An exception is answered with a fixed error message and the socket stays open for
        // further messages.
        out = R"({"payload":{"message":"internal error"},"type":"error"})";
      }
      // Replies always go out as text frames.
      ws.text(true);
      co_await ws.async_write(asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
  }
};

Server::Server(asio::io_context& ioc, App& app, ServerLimits limits)
    : impl_(std::make_shared<Impl>(ioc, app, limits)) {}

zs::Result<unsigned short> Server::listen(const std::string& host, unsigned short port) {
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return zs::errorf("invalid listen address {}: {}", host, ec.message());
  tcp::endpoint ep(addr, port);
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  // reuse_address lets a restarted devdash bind a port still held in TIME_WAIT.
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return zs::errorf("listen {}:{}: {}", host, port, ec.message());
  // The accept loop is spawned only after a successful bind and listen.
  asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
  // This is the real port, which differs from the requested one when 0 was given.
  return a.local_endpoint().port();
}

// Closing the acceptor ends acceptLoop; sessions already running continue until they finish.
void Server::stop() {
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

}  // namespace devdash
