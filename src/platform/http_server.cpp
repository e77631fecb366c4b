#include "platform/http_server.h"

#include <execinfo.h>

#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "platform/text.h"

namespace zs::httpd {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

void appendNumber(std::string& out, size_t v) {
  char b[24];
  auto end = std::to_chars(b, b + sizeof b, v).ptr;
  out.append(b, end);
}

// Field names and the tokens compared here are ASCII: no locale lookups on every request.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  for (size_t i = 0; i < a.size(); i++)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Blocking handlers run here so that the io threads never wait on a database or a file.
class Pool {
 public:
  static std::shared_ptr<Pool> start(int n) {
    auto p = std::make_shared<Pool>();
    p->alive_ = n;
    for (int i = 0; i < n; i++) std::thread([p] { p->run(); }).detach();
    return p;
  }
  bool post(std::function<void()> f) {
    {
      std::lock_guard lk(mu_);
      if (stop_) return false;
      q_.push_back(std::move(f));
    }
    cv_.notify_one();
    return true;
  }
  // Waits, however long it takes, for the threads to end; only after stopAndWait.
  void join() {
    std::unique_lock lk(mu_);
    done_.wait(lk, [&] { return alive_ == 0; });
  }
  // Queued tasks still run; true when every thread ended before the deadline.
  bool stopAndWait(Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    stop_ = true;
    cv_.notify_all();
    return done_.wait_until(lk, deadline, [&] { return alive_ == 0; });
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
        if (q_.empty()) break;
        f = std::move(q_.front());
        q_.pop_front();
      }
      f();
    }
    std::lock_guard lk(mu_);
    if (--alive_ == 0) done_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_, done_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  int alive_ = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Ends the connection; `onlyIdle` spares one that is inside a request.
  virtual void abort(bool onlyIdle) = 0;
  // The sweep's question: is a time limit of this connection's past?
  virtual bool overdue(Clock::time_point) const { return false; }
  // Ends the connection if it is still overdue once on its own executor.
  virtual void expire() {}
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Options opts;
  App app;
  // One single-threaded context per io thread, each connection pinned to one of them: no strands,
  // and no thread waking another for every completion.
  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keepRunning;
  std::atomic<size_t> nextCtx{0};
  tcp::acceptor acceptor;
  std::atomic<uint16_t> port{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> served{false};
  std::shared_ptr<Pool> pool;

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> inflight{0};  // requests read and not yet answered; the stop waits on it
  int wsHandlers = 0;  // WebSocket handler threads alive
  bool ioStopped = false;  // set just before the io threads are told to end
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;

  Impl(Options o, App a)
      : opts(std::move(o)), app(std::move(a)), iocs(makeContexts(opts.ioThreads)), acceptor(*iocs[0]) {
    for (auto& c : iocs) keepRunning.push_back(net::make_work_guard(*c));
  }

  static std::vector<std::unique_ptr<net::io_context>> makeContexts(int n) {
    std::vector<std::unique_ptr<net::io_context>> out;
    for (int i = 0; i < std::max(1, n); i++) out.push_back(std::make_unique<net::io_context>(1));
    return out;
  }

  void requestStarted() { inflight.fetch_add(1); }
  void requestEnded() {
    // Only a stop waits for this, so only then is the lock worth taking.
    if (inflight.fetch_sub(1) == 1 && stopping) {
      std::lock_guard lk(mu);
      cv.notify_all();
    }
  }

  void addConn(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    conns[c.get()] = c;
  }
  void dropConn(Conn* c) {
    std::lock_guard lk(mu);
    conns.erase(c);
    cv.notify_all();
  }
  size_t connCount() {
    std::lock_guard lk(mu);
    return conns.size();
  }
  void adjust(int& counter, int d) {
    std::lock_guard lk(mu);
    counter += d;
    cv.notify_all();
  }
  void abortAll(bool onlyIdle) {
    std::vector<std::shared_ptr<Conn>> all;
    {
      std::lock_guard lk(mu);
      for (auto& [_, w] : conns)
        if (auto c = w.lock()) all.push_back(std::move(c));
    }
    for (auto& c : all) c->abort(onlyIdle);
  }

  Response invoke(Request& req) {
    try {
      return app.handle(req);
    } catch (...) {
      // The application has its own recovery; this is the last line.
      return Response::json(500, R"({"message":"Internal Server Error"})");
    }
  }

  void doAccept();

  // Connection time limits are checked by one periodic sweep rather than a timer armed and
  // cancelled around every read and write.
  std::optional<net::steady_timer> sweepTimer;
  Clock::duration sweepEvery() const {
    auto shortest = std::min({opts.requestTimeout, opts.idleTimeout, opts.writeTimeout});
    return std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
  }
  void sweep() {
    sweepTimer->expires_after(sweepEvery());
    sweepTimer->async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->stopping) return;
      auto now = Clock::now();
      std::vector<std::shared_ptr<Conn>> late;
      {
        std::lock_guard lk(self->mu);
        for (auto& [c, w] : self->conns)
          if (c->overdue(now))
            if (auto sp = w.lock()) late.push_back(std::move(sp));
      }
      for (auto& c : late) c->expire();
      self->sweep();
    });
  }
};

namespace {

// ---------------------------------------------------------------------------------- WebSocket

class WsSession : public Conn, public WebSocket, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(std::shared_ptr<HttpServer::Impl> srv, beast::tcp_stream&& s, WebSocketHandler h)
      : srv_(std::move(srv)), ws_(std::move(s)), timer_(ws_.get_executor()), handler_(std::move(h)) {}
  ~WsSession() override { srv_->dropConn(this); }

  void accept(http::request<http::string_body> req) {
    req_ = std::move(req);
    beast::get_lowest_layer(ws_).expires_never();
    auto to = websocket::stream_base::timeout::suggested(beast::role_type::server);
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws_.set_option(to);
    ws_.read_message_max(srv_->opts.wsMessageLimit);
    armTimer();
    ws_.async_accept(req_, [self = shared_from_this()](error_code ec) {
      self->timer_.cancel();
      if (ec) return self->fail();
      self->startHandler();
      self->readLoop();
    });
  }

  bool sendText(std::string msg) override { return enqueue(Item::Text, std::move(msg)); }
  bool ping() override { return enqueue(Item::Ping, {}); }
  bool closed() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }
  bool waitClosed(std::chrono::milliseconds d) override {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return closed_; });
  }
  void onClose(std::function<void()> f) override {
    {
      std::lock_guard lk(mu_);
      if (!closed_) {
        onClose_.push_back(std::move(f));
        return;
      }
    }
    f();
  }
  void close() override {
    if (!markClosed()) return;
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      self->out_.push_back({Item::Close, {}});
      if (!self->writing_) self->writeNext();
    });
  }
  void abort(bool) override {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->fail(); });
  }

 private:
  struct Item {
    enum Kind { Text, Ping, Close } kind;
    std::string data;
  };

  bool enqueue(Item::Kind k, std::string data) {
    if (closed()) return false;
    if (queued_.fetch_add(1) >= srv_->opts.wsQueueLimit) {
      // The peer stopped reading: drop it rather than hold memory for it.
      abort(false);
      return false;
    }
    net::post(ws_.get_executor(), [self = shared_from_this(), k, d = std::move(data)]() mutable {
      if (self->dead_) return;
      self->out_.push_back({k, std::move(d)});
      if (!self->writing_) self->writeNext();
    });
    return true;
  }

  void writeNext() {
    if (out_.empty() || dead_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    armTimer();
    auto& it = out_.front();
    auto done = [self = shared_from_this()](error_code ec, size_t = 0) {
      self->timer_.cancel();
      bool wasClose = self->out_.front().kind == Item::Close;
      self->out_.pop_front();
      self->queued_.fetch_sub(1);
      if (ec || wasClose) return self->fail();
      self->writeNext();
    };
    switch (it.kind) {
      case Item::Text:
        ws_.text(true);
        ws_.async_write(net::buffer(it.data), done);
        break;
      case Item::Ping:
        ws_.async_ping({}, [done](error_code ec) mutable { done(ec); });
        break;
      case Item::Close:
        queued_.fetch_add(1);  // not counted by enqueue
        ws_.async_close(websocket::close_code::normal, [done](error_code ec) mutable { done(ec); });
        break;
    }
  }

  void armTimer() {
    timer_.expires_after(srv_->opts.wsWriteTimeout);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->fail();
    });
  }

  void readLoop() {
    ws_.async_read(rbuf_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->fail();
      self->rbuf_.consume(self->rbuf_.size());
      self->readLoop();
    });
  }

  void startHandler() {
    srv_->adjust(srv_->wsHandlers, 1);
    auto self = shared_from_this();
    std::thread([self] {
      try {
        self->handler_(self);
      } catch (...) {
      }
      self->close();
      self->srv_->adjust(self->srv_->wsHandlers, -1);
    }).detach();
  }

  // Returns true for the caller that closed it first.
  bool markClosed() {
    std::vector<std::function<void()>> fs;
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      closed_ = true;
      fs.swap(onClose_);
    }
    cv_.notify_all();
    for (auto& f : fs) f();
    return true;
  }

  // On the strand: the connection is over.
  void fail() {
    markClosed();
    if (dead_) return;
    dead_ = true;
    timer_.cancel();
    error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  std::shared_ptr<HttpServer::Impl> srv_;
  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer timer_;
  WebSocketHandler handler_;
  http::request<http::string_body> req_;
  beast::flat_buffer rbuf_;
  std::deque<Item> out_;  // strand only
  bool writing_ = false;  // strand only
  bool dead_ = false;     // strand only
  std::atomic<size_t> queued_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::vector<std::function<void()>> onClose_;
};

// --------------------------------------------------------------------------------------- HTTP

class HttpSession : public Conn, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<HttpServer::Impl> srv, tcp::socket&& s)
      : srv_(std::move(srv)), sock_(std::move(s)), ex_(sock_.get_executor()) {
    // Replies are first written straight away; only what the socket cannot take waits.
    error_code ec;
    sock_.non_blocking(true, ec);
    // A reply goes out whole in one write; holding back its last piece would only add delay.
    sock_.set_option(tcp::no_delay(true), ec);
  }
  ~HttpSession() override { srv_->dropConn(this); }

  void start() {
    net::dispatch(ex_, [self = shared_from_this()] { self->awaitRequest(); });
  }

  void abort(bool onlyIdle) override {
    net::post(ex_, [self = shared_from_this(), onlyIdle] {
      if (self->upgraded_ || (onlyIdle && self->busy_)) return;
      self->closeSocket();
    });
  }

  void expire() override {
    net::post(ex_, [self = shared_from_this()] {
      if (!self->upgraded_ && self->overdue(Clock::now())) self->closeSocket();
    });
  }

  bool overdue(Clock::time_point now) const override {
    auto d = deadline_.load(std::memory_order_relaxed);
    return d != 0 && now.time_since_epoch().count() > d;
  }

 private:
  // Waits for the first byte of the next request with the idle limit, so a slow sender cannot
  // stretch the shorter request limit and a quiet keep-alive client is dropped in time.
  void awaitRequest() {
    if (srv_->stopping) return closeSocket();
    if (buf_.size() > 0) return readHeader();
    limit(first_ ? srv_->opts.requestTimeout : srv_->opts.idleTimeout);
    first_ = false;
    sock_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->closeSocket();
      self->buf_.commit(n);
      self->readHeader();
    });
  }

  void readHeader() {
    busy_ = true;
    requestTimed_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_->opts.headerLimit));
    parser_->body_limit(srv_->opts.bodyLimit);
    // A request nearly always arrives whole in one read: parse what is buffered here, and wait on
    // the socket only for what is missing.
    error_code ec;
    parseBuffered(ec);
    if (ec || parser_->is_header_done()) return onHeader(ec);
    armRequestTimer();
    http::async_read_header(sock_, buf_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      self->onHeader(ec);
    });
  }

  static bool isProtocolError(const error_code& ec) {
    static const auto& cat = http::make_error_code(http::error::bad_target).category();
    return &ec.category() == &cat && ec != http::error::end_of_stream && ec != http::error::partial_message;
  }

  void onHeader(error_code ec) {
    if (ec == http::error::header_limit) return refuse(431);
    if (ec == http::error::body_limit) return refuse(413);
    if (ec) return isProtocolError(ec) ? refuse(400) : closeSocket();
    auto len = parser_->content_length();
    if (len && *len > srv_->opts.bodyLimit) return refuse(413);
    auto& h = parser_->get();
    auto expect = h[http::field::expect];
    if (iequals(expect, "100-continue") && !parser_->is_done()) {
      static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      armRequestTimer();
      net::async_write(sock_, net::buffer(cont), [self = shared_from_this()](error_code ec, size_t) {
        if (ec) return self->closeSocket();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  // One request limit from the moment the request has to be waited for, however it is read.
  void armRequestTimer() {
    if (requestTimed_) return;
    requestTimed_ = true;
    limit(srv_->opts.requestTimeout);
  }

  void parseBuffered(error_code& ec) {
    while (buf_.size() > 0 && !parser_->is_done()) {
      size_t n = parser_->put(buf_.data(), ec);
      buf_.consume(n);
      if (ec == http::error::need_more) {
        ec = {};
        return;
      }
      if (ec || n == 0) return;
    }
  }

  void readBody() {
    if (parser_->is_done()) {
      unlimit();
      return dispatch();
    }
    armRequestTimer();
    http::async_read(sock_, buf_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec == http::error::body_limit) return self->refuse(413);
      if (ec) return isProtocolError(ec) ? self->refuse(400) : self->closeSocket();
      self->unlimit();
      self->dispatch();
    });
  }

  void fillRequest(bool withBody) {
    auto& m = parser_->get();
    req_ = Request{};
    req_.method = std::string(m.method_string());
    req_.target = std::string(m.target());
    auto q = req_.target.find('?');
    req_.path = req_.target.substr(0, q);
    if (q != std::string::npos) req_.query = req_.target.substr(q + 1);
    for (auto& f : m) req_.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    if (withBody) req_.body = std::move(m.body());
    req_.websocketUpgrade = websocket::is_upgrade(m);
    if (remote_.empty()) {
      // The peer does not change for the life of the connection: one lookup, not one a request.
      error_code ec;
      auto ep = sock_.remote_endpoint(ec);
      if (!ec) remote_ = fmt::format("{}:{}", ep.address().to_string(), ep.port());
    }
    req_.remote = remote_;
  }

  void dispatch() {
    fillRequest(true);
    srv_->requestStarted();
    bool blocking = true;
    try {
      blocking = !srv_->app.blocking || srv_->app.blocking(req_);
    } catch (...) {
    }
    // Quick handlers answer on this strand, without a trip through the queue.
    if (!blocking) return respond(srv_->invoke(req_));
    auto self = shared_from_this();
    // Keeps the io threads running while the reply is computed elsewhere, even once the
    // acceptor has closed and this is the last connection.
    auto run = [self, work = net::make_work_guard(ex_)] {
      Response r = self->srv_->invoke(self->req_);
      std::lock_guard lk(self->srv_->mu);
      // A handler that outlived the stop grace: its peer was cut off and nothing runs the io
      // queue any more, where the reply would hold the session and the server forever.
      if (self->srv_->ioStopped) return;
      net::post(self->ex_, [self, r = std::move(r)]() mutable { self->respond(std::move(r)); });
    };
    if (!srv_->pool->post(run)) respond(Response::json(503, R"({"message":"Service Unavailable"})"));
  }

  void refuse(int status) {
    if (parser_) fillRequest(false);
    Response r = Response::json(status, "{}");
    if (srv_->app.refuse) {
      try {
        r = srv_->app.refuse(status, req_);
      } catch (...) {
      }
    }
    srv_->requestStarted();
    forceClose_ = true;
    respond(std::move(r));
  }

  void respond(Response r) {
    if (r.upgrade && req_.websocketUpgrade && !forceClose_) {
      upgraded_ = true;
      auto ws = std::make_shared<WsSession>(srv_, beast::tcp_stream(std::move(sock_)), std::move(r.upgrade));
      srv_->addConn(ws);
      ws->accept(parser_->release());
      srv_->requestEnded();
      return;  // this session ends here; the socket lives on in the WebSocket
    }
    keepAlive_ = !forceClose_ && !srv_->stopping && parser_ && parser_->get().keep_alive();
    serialize(r);
    // Nearly every reply fits the socket buffer: write it now and skip a trip through the
    // io queue; the rest, if any, is written asynchronously.
    error_code ec;
    size_t n = sock_.write_some(net::buffer(out_), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      ec = {};
      n = 0;
    }
    if (ec || n == out_.size()) return written(ec, true);
    limit(srv_->opts.writeTimeout);
    net::async_write(sock_, net::buffer(out_) + n, [self = shared_from_this()](error_code ec, size_t) {
      self->written(ec, false);
    });
  }

  void written(error_code ec, bool inline_) {
    srv_->requestEnded();
    busy_ = false;
    if (ec) return closeSocket();
    if (forceClose_) return lingerClose();
    if (!keepAlive_) return closeSocket();
    // A pipelined request is already buffered: go through the queue so that a long pipeline
    // cannot nest calls without end.
    if (inline_ && buf_.size() > 0) return net::post(ex_, [self = shared_from_this()] { self->awaitRequest(); });
    awaitRequest();
  }

  void limit(Clock::duration d) {
    deadline_.store((Clock::now() + d).time_since_epoch().count(), std::memory_order_relaxed);
  }
  void unlimit() { deadline_.store(0, std::memory_order_relaxed); }

  // The reply in one buffer, one write: the fields as the handler set them, then the length.
  void serialize(Response& r) {
    auto status = static_cast<unsigned>(r.status);
    out_.clear();
    out_.reserve(256 + r.body.size());
    out_ += "HTTP/1.1 ";
    appendNumber(out_, status);
    out_ += ' ';
    out_ += std::string_view(http::obsolete_reason(http::int_to_status(status)));
    out_ += "\r\n";
    for (auto& h : r.headers) {
      // A line break in a field would let a value write fields or a body of its own.
      if (h.name.find_first_of("\r\n:") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos)
        continue;
      out_ += h.name;
      out_ += ": ";
      out_ += h.value;
      out_ += "\r\n";
    }
    bool bodiless = status / 100 == 1 || status == 204 || status == 304;
    if (!bodiless) {
      out_ += "Content-Length: ";
      appendNumber(out_, r.body.size());
      out_ += "\r\n";
    }
    if (!keepAlive_) out_ += "Connection: close\r\n";
    out_ += "\r\n";
    if (!bodiless && req_.method != "HEAD") out_ += r.body;
  }

  // After a refusal the peer may still be sending: stop our side and drain briefly, so the
  // reply is not lost to a reset.
  void lingerClose() {
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    limit(std::chrono::seconds(2));
    drain();
  }
  void drain() {
    sock_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->closeSocket();
      self->drain();
    });
  }

  void closeSocket() {
    if (upgraded_) return;
    busy_ = false;
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  std::shared_ptr<HttpServer::Impl> srv_;
  tcp::socket sock_;
  std::string remote_;
  net::any_io_executor ex_;
  beast::flat_buffer buf_;
  std::array<char, 4096> scratch_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request req_;
  std::string out_;  // the reply being written
  std::atomic<Clock::rep> deadline_{0};  // steady-clock ticks; 0 while a handler works
  bool first_ = true;
  bool busy_ = false;
  bool keepAlive_ = false;
  bool forceClose_ = false;
  bool upgraded_ = false;
  bool requestTimed_ = false;
};

}  // namespace

void HttpServer::Impl::doAccept() {
  auto& target = *iocs[nextCtx.fetch_add(1) % iocs.size()];
  acceptor.async_accept(target, [self = shared_from_this()](error_code ec, tcp::socket s) {
    if (!self->acceptor.is_open() || self->stopping) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      auto t = std::make_shared<net::steady_timer>(self->acceptor.get_executor(), std::chrono::milliseconds(50));
      t->async_wait([self, t](error_code) { self->doAccept(); });
      return;
    }
    if (self->connCount() >= self->opts.maxConnections) {
      error_code ig;
      s.close(ig);
    } else {
      auto c = std::make_shared<HttpSession>(self, std::move(s));
      self->addConn(c);
      c->start();
    }
    self->doAccept();
  });
}

// ------------------------------------------------------------------------------ HttpServer

HttpServer::HttpServer(Options opts, App app) : impl_(std::make_shared<Impl>(std::move(opts), std::move(app))) {}

HttpServer::~HttpServer() {
  if (!impl_->stopping) (void)shutdown(std::chrono::seconds(5));
  // A handler that outlived the stop grace still runs the application's code: what it uses must
  // outlive it, so the owner's destruction waits for it.
  if (impl_->pool) {
    (void)impl_->pool->stopAndWait(Clock::now());
    impl_->pool->join();
  }
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->wsHandlers == 0; });
}

Status HttpServer::listen() {
  auto& a = impl_->acceptor;
  std::string addr = impl_->opts.host.find(':') != std::string::npos
                         ? fmt::format("[{}]:{}", impl_->opts.host, impl_->opts.port)
                         : fmt::format("{}:{}", impl_->opts.host, impl_->opts.port);
  error_code ec;
  tcp::resolver res(*impl_->iocs[0]);
  auto results = res.resolve(impl_->opts.host, impl_->opts.port, tcp::resolver::passive, ec);
  if (ec || results.empty()) return errorf("listen tcp {}: {}", addr, ec ? ec.message() : "no address");
  auto ep = results.begin()->endpoint();
  if (a.open(ep.protocol(), ec); ec) return errorf("listen tcp {}: socket: {}", addr, ec.message());
  a.set_option(net::socket_base::reuse_address(true), ec);
  if (a.bind(ep, ec); ec) {
    a.close(ec);
    return errorf("listen tcp {}: bind: {}", addr, ec.message());
  }
  if (a.listen(512, ec); ec) {
    a.close(ec);
    return errorf("listen tcp {}: listen: {}", addr, ec.message());
  }
  impl_->port = a.local_endpoint(ec).port();
  return OkStatus();
}

uint16_t HttpServer::boundPort() const { return impl_->port; }

Status HttpServer::serve() {
  auto im = impl_;
  if (!im->acceptor.is_open()) return Error("http: server not listening");
  if (im->stopping) return Error("http: Server closed");
  im->served = true;
  im->pool = Pool::start(std::max(1, im->opts.workerThreads));
  net::dispatch(im->acceptor.get_executor(), [im] {
    im->doAccept();
    im->sweepTimer.emplace(*im->iocs[0]);
    im->sweep();
  });
  std::vector<std::thread> extra;
  for (size_t i = 1; i < im->iocs.size(); i++) extra.emplace_back([im, i] { im->iocs[i]->run(); });
  im->iocs[0]->run();
  for (auto& t : extra) t.join();
  // Completions that arrived after the stop still hold connections; let them go.
  for (auto& c : im->iocs) {
    c->restart();
    c->poll();
  }
  // Go's listener answers "server closed" once shut down; start-up treats only other errors as fatal.
  return OkStatus();
}

Status HttpServer::shutdown(std::chrono::milliseconds grace) {
  auto im = impl_;
  auto deadline = Clock::now() + grace;
  if (im->stopping.exchange(true)) return OkStatus();
  if (!im->served) {
    error_code ec;
    im->acceptor.close(ec);
  } else {
    auto closed = std::make_shared<std::promise<void>>();
    auto fut = closed->get_future();
    net::post(im->acceptor.get_executor(), [im, closed] {
      error_code ec;
      im->acceptor.close(ec);
      if (im->sweepTimer) im->sweepTimer->cancel();
      closed->set_value();
    });
    (void)fut.wait_until(deadline);
  }
  im->abortAll(true);
  bool clean;
  {
    std::unique_lock lk(im->mu);
    clean = im->cv.wait_until(lk, deadline, [&] { return im->inflight == 0; });
  }
  im->abortAll(false);
  if (im->pool && !im->pool->stopAndWait(deadline)) clean = false;
  {
    std::unique_lock lk(im->mu);
    if (!im->cv.wait_until(lk, deadline, [&] { return im->wsHandlers == 0 && im->conns.empty(); })) {
      if (im->inflight != 0) clean = false;
    }
  }
  {
    std::lock_guard lk(im->mu);
    im->ioStopped = true;
  }
  for (auto& c : im->iocs) c->stop();
  if (!clean) return Error("context deadline exceeded", ErrCode::DeadlineExceeded);
  return OkStatus();
}

// --------------------------------------------------------------------------------- records

std::string Request::header(std::string_view name) const {
  for (auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  for (auto& h : headers)
    if (iequals(h.name, name)) return true;
  return false;
}

std::string Request::cookie(std::string_view name) const {
  for (auto& h : headers) {
    if (!iequals(h.name, "cookie")) continue;
    for (auto& part : split(h.value, ';')) {
      std::string p = trimSpace(part);
      auto eq = p.find('=');
      if (eq == std::string::npos || trimSpace(std::string_view(p).substr(0, eq)) != name) continue;
      std::string v = trimSpace(std::string_view(p).substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return {};
}

void Response::set(std::string name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return iequals(h.name, name); });
  headers.push_back({std::move(name), std::move(value)});
}

void Response::add(std::string name, std::string value) { headers.push_back({std::move(name), std::move(value)}); }

std::string Response::get(std::string_view name) const {
  for (auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return {};
}

Response Response::json(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.reserve(4);  // room for the fields middleware adds, without moving these
  r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

std::string currentStack(size_t maxBytes) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n && names; i++) {
    out += names[i];
    out += '\n';
    if (out.size() >= maxBytes) break;
  }
  free(names);
  if (out.size() > maxBytes) out.resize(maxBytes);
  return out;
}

}  // namespace zs::httpd
