#pragma once
// A small HTTP/1.1 + WebSocket server over Boost.Beast. The application sees plain request and
// reply records; sockets, parsing, limits, timeouts and threads stay in here.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zs::httpd {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // as sent ("GET", "POST", ...)
  std::string target;  // raw request target
  std::string path;    // target without the query, not decoded
  std::string query;
  std::vector<Header> headers;
  std::string body;
  std::string remote;  // peer "ip:port"
  bool websocketUpgrade = false;

  // First header of that name (case-insensitive); empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // Value of a cookie from the Cookie headers; empty when absent.
  std::string cookie(std::string_view name) const;
};

// The server side of an accepted WebSocket. Safe to use from any one thread besides the io threads.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Queues one text message. False once the connection is closed (by either side, by a write that
  // missed its deadline, or because the peer stopped reading and the send queue overflowed).
  virtual bool sendText(std::string msg) = 0;
  // Queues a ping control frame with an empty payload; false once closed.
  virtual bool ping() = 0;
  // Waits up to `d` for the connection to end; true when it has.
  virtual bool waitClosed(std::chrono::milliseconds d) = 0;
  virtual bool closed() const = 0;
  // Runs `f` once when the connection ends (at once when it already has), on an io thread.
  virtual void onClose(std::function<void()> f) = 0;
  // Sends a close frame (best effort) and ends the connection.
  virtual void close() = 0;
};
// Runs on a thread of its own for the life of the WebSocket.
using WebSocketHandler = std::function<void(std::shared_ptr<WebSocket>)>;

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // When set on a reply to a WebSocket upgrade request, the handshake is accepted and the socket
  // handed to this handler instead of writing the reply.
  WebSocketHandler upgrade;

  void set(std::string name, std::string value);  // replaces any header of that name
  void add(std::string name, std::string value);
  std::string get(std::string_view name) const;
  static Response json(int status, std::string body);
};

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "8282";
  size_t bodyLimit = 4u << 20;
  size_t headerLimit = 16u << 10;
  // Time allowed to receive a request (header and body) once its first byte arrived.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(10)};
  // Time a connection may sit idle waiting for its next request.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(30)};
  size_t maxConnections = 1024;
  // One io thread: handlers that block run on the workers, and a second io thread on a two-core
  // machine only competes with the clients and the sync for the same cores.
  int ioThreads = 1;
  int workerThreads = 4;
  size_t wsMessageLimit = 64u << 10;
  size_t wsQueueLimit = 512;
  std::chrono::milliseconds wsWriteTimeout{std::chrono::seconds(5)};
};

struct App {
  // Produces the reply. May throw; a throw becomes a bare 500.
  std::function<Response(Request&)> handle;
  // True when the request's handler may block (database, files): it then runs on the worker pool
  // instead of an io thread. Empty: everything runs on the pool.
  std::function<bool(const Request&)> blocking;
  // The reply for a request the server refuses before the application sees it (400, 413, 431).
  std::function<Response(int status, const Request& partial)> refuse;
};

class HttpServer {
 public:
  HttpServer(Options opts, App app);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; the error names the address when that fails.
  Status listen();
  // The port bound by listen() (useful with port "0"); 0 before.
  uint16_t boundPort() const;
  // Serves on the calling thread plus the other io threads until shutdown; needs listen() first.
  Status serve();
  // Stops accepting, lets requests in progress finish within `grace`, then closes every
  // connection and WebSocket. Error when something was still running at the deadline.
  Status shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The calling thread's stack as text, cut at `maxBytes`.
std::string currentStack(size_t maxBytes = 4096);

}  // namespace zs::httpd
