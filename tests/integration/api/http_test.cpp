// The API server over real loopback sockets: wire-level refusals, slow and half-open peers,
// graceful stop, and the live log WebSocket with a real client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <future>

#include "activity/logger.h"
#include "support/api_server.h"

using namespace zs;
using namespace std::chrono_literals;
using zs::test::ApiServer;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// A bare TCP client, so requests can be cut, stalled or malformed at will.
class Raw {
 public:
  // A nonzero rcvbuf is set before connect, so the small receive buffer is in force from the
  // start; ok() reports only whether connect succeeded.
  explicit Raw(const std::string& port, int rcvbuf = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() { close(fd_); }
  bool ok() const { return ok_; }
  // Loops over partial writes; MSG_NOSIGNAL turns a write to a closed peer into an error instead
  // of SIGPIPE, so a server hang-up shows as false.
  bool send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Everything until the peer closes or `t` passes.
  std::string readUntilClose(std::chrono::milliseconds t, bool* closed = nullptr) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + t;
    for (;;) {
      // The time left is recomputed on each pass; a poll timeout or error leaves the loop with
      // closed set to false.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // A zero or failed recv means the peer closed, which is the only path that reports closed as
      // true.
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    if (closed) *closed = false;
    return out;
  }
  // One response with a Content-Length body.
  std::string readResponse(std::chrono::milliseconds t = 5s) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
      auto he = out.find("\r\n\r\n");
      if (he != std::string::npos) {
        auto cl = out.find("Content-Length: ");
        size_t len = cl == std::string::npos ? 0 : std::stoul(out.substr(cl + 16));
        if (out.size() >= he + 4 + len) return out;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
  bool ok_ = false;
};

int statusOf(const std::string& resp) {
  // Anything shorter than 12 bytes or not starting with "HTTP/1.1 " gives 0; "HTTP/1.1 404 Not
  // Found" gives 404.
  if (resp.size() < 12 || resp.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  return std::stoi(resp.substr(9, 3));
}
std::string bodyOf(const std::string& resp) {
  auto he = resp.find("\r\n\r\n");
  // Everything after the first blank line, or empty when the header never ended.
  return he == std::string::npos ? "" : resp.substr(he + 4);
}

// One request per fresh connection with Connection: close, so reading until close yields exactly
// one response.
std::string get(const ApiServer& s, const std::string& path, const std::string& extra = "") {
  Raw c(s.port);
  c.send("GET " + path + " HTTP/1.1\r\nHost: " + s.host() + "\r\n" + extra + "Connection: close\r\n\r\n");
  return c.readUntilClose(5s);
}

// Called after each hostile case to show the server still answers others.
bool healthy(const ApiServer& s) { return statusOf(get(s, "/api/v1/health")) == 200; }

TEST(ApiHttp, HeadGetsStatusWithoutBody) {
  ApiServer s;
  s.start();
  auto full = get(s, "/api/v1/health");
  EXPECT_EQ(statusOf(full), 200);
  EXPECT_EQ(Json::parse(bodyOf(full)), (Json{{"status", "healthy"}}));
  Raw c(s.port);
  c.send("HEAD /api/v1/health HTTP/1.1\r\nHost: " + s.host() + "\r\nConnection: close\r\n\r\n");
  auto head = c.readUntilClose(5s);
  EXPECT_EQ(statusOf(head), 200);
  // The status line and headers arrive, but nothing follows the blank line.
  EXPECT_EQ(bodyOf(head), "");
}

TEST(ApiHttp, LargeReplyToASlowReaderAndPipelinedRequests) {
  ApiServer s;
  // Bigger than any socket buffer, and bytes that do not repeat with a period: a piece written
  // twice or skipped shows.
  std::string big(3u << 20, '\0');
  for (uint32_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 2654435761u) >> 24);
  s.srv->Handle("GET", "/servers", [&big](api::Ctx&) {
    httpd::Response r;
    r.body = big;
    return r;
  }, api::Exec::Inline);
  s.start();

  // A 16 KiB receive buffer makes the server's writes block long before 3 MiB is sent.
  Raw c(s.port, 16 << 10);
  const std::string req = "GET /api/v1/servers HTTP/1.1\r\nHost: " + s.host() + "\r\n";
  // Two requests in one write; the reader waits so that the server has to finish writing later.
  ASSERT_TRUE(c.send(req + "\r\n" + req + "Connection: close\r\n\r\n"));
  std::this_thread::sleep_for(300ms);
  bool closed = false;
  std::string all = c.readUntilClose(20s, &closed);
  EXPECT_TRUE(closed);
  std::string_view rest = all;
  // Walks both replies in order; each must carry Content-Length 3145728 (3 << 20) and a body
  // byte-identical to big.
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE("reply " + std::to_string(i));
    std::string head(rest.substr(0, rest.find("\r\n\r\n")));
    ASSERT_EQ(statusOf(head + "\r\n"), 200);
    ASSERT_NE(head.find("Content-Length: " + std::to_string(big.size())), std::string::npos) << head;
    rest.remove_prefix(head.size() + 4);
    ASSERT_GE(rest.size(), big.size());
    EXPECT_TRUE(rest.substr(0, big.size()) == big) << "body differs";
    rest.remove_prefix(big.size());
  }
  // Nothing may follow the second body.
  EXPECT_EQ(rest.size(), 0u);
  EXPECT_TRUE(healthy(s));
}

TEST(ApiHttp, BadRequestsAreRefusedAndServingGoesOn) {
  ApiServer s;
  s.start();
  const std::string h = "Host: " + s.host() + "\r\n";
  const std::string big(5u << 20, 'x');
  std::string chunked = "POST /api/v1/config HTTP/1.1\r\n" + h +
                        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Five chunks of 1 MiB each, whose size line is hex "100000", then the terminating zero chunk: 5
  // MiB in all.
  for (int i = 0; i < 5; i++) chunked += fmt::format("{:x}\r\n{}\r\n", 1u << 20, std::string(1u << 20, ' '));
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Each case gets its own connection; the body in "malformed json" is exactly 9 bytes, matching
  // its Content-Length, so only the JSON itself is wrong.
  const Case cases[] = {
      {"declared body too large",
       "POST /api/v1/config HTTP/1.1\r\n" + h + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(big.size()) + "\r\n\r\n" + big,
       413},
      {"chunked body too large", chunked, 413},
      {"garbage request line", "HELLO WORLD\r\n\r\n", 400},
      {"header too large", "GET /api/v1/health HTTP/1.1\r\n" + h + "X-Pad: " + std::string(40000, 'p') + "\r\n\r\n",
       431},
      {"malformed json", "POST /api/v1/config HTTP/1.1\r\n" + h +
                             "Content-Type: application/json\r\nContent-Length: 9\r\n\r\n{\"a\": [1,",
       400},
      {"wrong method", "DELETE /api/v1/health HTTP/1.1\r\n" + h + "\r\n", 405},
      {"foreign host", "GET /api/v1/status HTTP/1.1\r\nHost: evil.example:" + s.port + "\r\n\r\n", 403},
      {"cross-site origin", "GET /api/v1/status HTTP/1.1\r\n" + h + "Origin: http://evil.example\r\n\r\n", 403},
      {"form post", "POST /api/v1/sync/stop HTTP/1.1\r\n" + h +
                        "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}",
       415},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw r(s.port);
    ASSERT_TRUE(r.ok());
    r.send(c.request);
    // readResponse is used because the server is not told to close and may keep the connection
    // open.
    auto resp = r.readResponse();
    EXPECT_EQ(statusOf(resp), c.status);
    // Parsing with exceptions off returns a discarded value for a non-JSON body, so the check
    // fails instead of aborting the test.
    auto j = Json::parse(bodyOf(resp), nullptr, false);
    EXPECT_TRUE(j.is_object() && (j.contains("message") || j.contains("error"))) << bodyOf(resp);
    EXPECT_TRUE(healthy(s));
  }
}

TEST(ApiHttp, SlowAndHalfOpenPeersAreDropped) {
  api::Options o;
  // Short timeouts, so the 3s reads below leave ample room for the server to act.
  o.http.requestTimeout = 300ms;
  o.http.idleTimeout = 500ms;
  ApiServer s(o);
  s.start();

  std::vector<std::unique_ptr<Raw>> silent;
  // Fifty connections that never send a byte.
  for (int i = 0; i < 50; i++) silent.push_back(std::make_unique<Raw>(s.port));
  Raw trickle(s.port);
  // A header cut off midway that never ends.
  trickle.send("GET /api/v1/health HTTP/1.1\r\nHo");
  Raw keepAlive(s.port);
  // A complete request without Connection: close; once answered, this connection sits idle.
  keepAlive.send("GET /api/v1/health HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n");
  EXPECT_EQ(statusOf(keepAlive.readResponse()), 200);

  // Others are served meanwhile.
  EXPECT_TRUE(healthy(s));

  bool closed = false;
  // closed is rewritten by each call, so every check sees only its own connection.
  trickle.readUntilClose(3s, &closed);
  EXPECT_TRUE(closed) << "a header that never ends";
  keepAlive.readUntilClose(3s, &closed);
  EXPECT_TRUE(closed) << "an idle keep-alive connection";
  for (auto& c : silent) {
    c->readUntilClose(3s, &closed);
    EXPECT_TRUE(closed) << "a connection that never sends";
  }
  EXPECT_TRUE(healthy(s));
}

TEST(ApiHttp, StopLetsRequestsFinishWithinTheGrace) {
  api::Options o;
  o.stopGrace = 1s;
  ApiServer s(o);
  s.srv->Handle("GET", "/servers", [](api::Ctx&) {
    std::this_thread::sleep_for(300ms);
    return api::statusReply("done");
  });
  s.start();
  Raw c(s.port);
  c.send("GET /api/v1/servers HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n");
  // Gives the 300ms handler time to start before Stop is called.
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.srv->Stop().ok());
  auto resp = c.readResponse();
  EXPECT_EQ(statusOf(resp), 200);
  EXPECT_EQ(Json::parse(bodyOf(resp)), (Json{{"status", "done"}}));
  // Stop waited for the running handler but not for the whole 1s grace.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  s.stop();
  // After the server is stopped, a new connect fails.
  EXPECT_FALSE(Raw(s.port).ok()) << "no longer listening";
}

TEST(ApiHttp, StopGivesUpOnALongRequest) {
  api::Options o;
  o.stopGrace = 1s;
  ApiServer s(o);
  std::promise<void> release;
  auto released = release.get_future().share();
  s.srv->Handle("GET", "/servers", [released](api::Ctx&) {
    // Blocks until released or for up to 20s, well past the 1s grace.
    released.wait_for(20s);
    // Still working while the server object goes away: its destruction must wait for this.
    std::this_thread::sleep_for(200ms);
    return api::statusReply("late");
  });
  s.start();
  Raw c(s.port);
  c.send("GET /api/v1/servers HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  auto st = s.srv->Stop();
  auto took = std::chrono::steady_clock::now() - t0;
  // Stop returns an error after about the grace; the bounds are 900ms to 3s.
  EXPECT_FALSE(st.ok());
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  // Lets the handler go on to its final sleep and reply.
  release.set_value();
}

TEST(ApiHttp, ReadySignalAndBindFailure) {
  ApiServer a;
  a.start();
  EXPECT_TRUE(healthy(a));
  // The second server is given the first one's port, so its bind collides.
  ApiServer b({}, {}, nullptr, &test::fakeConsole(), a.port);
  auto st = b.srv->Start();
  ASSERT_FALSE(st.ok());
  // The bind error text names the address it tried.
  EXPECT_NE(st.error().text().find("127.0.0.1:" + a.port), std::string::npos) << st.error().text();
  EXPECT_FALSE(b.srv->WaitForReady());
}

TEST(ApiHttp, BindToAllInterfaces) {
  // The variable must be set before the server is built and is removed after start; log capture
  // covers exactly the start.
  setenv("ZELTO_SYNC_BIND", "0.0.0.0", 1);
  plog::captureForTest(true);
  ApiServer s;
  s.start();
  std::string log = plog::takeCaptured();
  plog::captureForTest(false);
  unsetenv("ZELTO_SYNC_BIND");
  EXPECT_NE(log.find("[Server] ⚠ API exposta na rede (0.0.0.0:0)"), std::string::npos) << log;
  // Reached through one of this machine's addresses; a foreign name is still refused.
  auto byAddress = [&](const std::string& host) {
    Raw c(s.port);
    c.send("GET /api/v1/health HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    return statusOf(c.readUntilClose(5s));
  };
  // The Host header is checked on each request: both accepted names get 200 and the foreign name
  // gets 403.
  EXPECT_EQ(byAddress("192.0.2.10:" + s.port), 200);
  EXPECT_EQ(byAddress("localhost:" + s.port), 200);
  EXPECT_EQ(byAddress("evil.example:" + s.port), 403);
}

// ------------------------------------------------------------------------------- WebSocket

// A log-stream client: a reader thread collects messages and counts pings.
class WsClient {
 public:
  // Connects synchronously and sets an Origin only when one is given; the handshake reports into
  // ec_ instead of throwing, so a refusal is kept and readable, and the reader thread starts only
  // on success.
  WsClient(const std::string& port, const std::string& origin = "") : ws_(ioc_) {
    net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(port)));
    beast::get_lowest_layer(ws_).connect(ep);
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& r) {
      if (!origin.empty()) r.set(http::field::origin, origin);
    }));
    // Counts each ping frame the server sends.
    ws_.control_callback([this](websocket::frame_type k, beast::string_view) {
      if (k == websocket::frame_type::ping) pings++;
    });
    ws_.handshake(res_, "localhost:" + port, "/api/v1/ws/logs", ec_);
    if (!ec_) reader_ = std::thread([this] { readLoop(); });
  }
  // Shutting down the socket makes the blocked read fail, so readLoop returns and the join
  // finishes.
  ~WsClient() {
    ::shutdown(beast::get_lowest_layer(ws_).native_handle(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
  }
  bool connected() const { return !ec_; }
  int handshakeStatus() const { return static_cast<int>(res_.result_int()); }

  // Wakes on n messages or on the stream ending, but returns true only if at least n messages
  // arrived.
  bool waitFor(size_t n, std::chrono::milliseconds t) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, t, [&] { return msgs_.size() >= n || ended_; }) && msgs_.size() >= n;
  }
  bool waitEnded(std::chrono::milliseconds t) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, t, [&] { return ended_; });
  }
  std::vector<std::string> messages() {
    std::lock_guard lk(mu_);
    return msgs_;
  }
  std::atomic<int> pings{0};
  bool stopReading = false;

 private:
  void readLoop() {
    for (;;) {
      // A fresh buffer for each message, so every entry of msgs_ holds one whole message.
      beast::flat_buffer b;
      boost::system::error_code ec;
      ws_.read(b, ec);
      std::lock_guard lk(mu_);
      // Any read error, including the shutdown from the destructor, marks the stream ended and
      // wakes every waiter.
      if (ec) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      msgs_.push_back(beast::buffers_to_string(b.data()));
      cv_.notify_all();
    }
  }

  net::io_context ioc_;
  websocket::stream<net::ip::tcp::socket> ws_;
  websocket::response_type res_;
  boost::system::error_code ec_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> msgs_;
  bool ended_ = false;
};

TEST(ApiWebSocket, HistoryOldestFirstThenLiveWithPings) {
  auto& lg = activity::GetLogger();
  lg.Clear();
  // Logs 150 lines; only the last 100 are sent as history, oldest first, so they run from "linha
  // 51" to "linha 150".
  for (int i = 1; i <= 150; i++) lg.Infof("linha {}", i);
  api::Options o;
  o.wsPingInterval = 200ms;
  ApiServer s(o);
  s.start();

  WsClient c(s.port, "http://" + s.host());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.waitFor(100, 5s));
  auto m = c.messages();
  ASSERT_EQ(m.size(), 100u);
  EXPECT_EQ(Json::parse(m.front())["message"], "linha 51");
  EXPECT_EQ(Json::parse(m.back())["message"], "linha 150");
  EXPECT_EQ(Json::parse(m.back())["level"], "INFO");

  // A live entry arrives as message 101 and carries its table field.
  lg.TableError("vendas", "ao vivo");
  ASSERT_TRUE(c.waitFor(101, 5s));
  auto live = Json::parse(c.messages()[100]);
  EXPECT_EQ(live["message"], "ao vivo");
  EXPECT_EQ(live["table"], "vendas");

  // 700ms spans three 200ms ping intervals, leaving room for at least two pings.
  std::this_thread::sleep_for(700ms);
  EXPECT_GE(c.pings.load(), 2);
  // The logger is shared across tests, so it is emptied on the way out.
  lg.Clear();
}

TEST(ApiWebSocket, HandshakeRefusals) {
  ApiServer s;
  s.start();
  WsClient foreign(s.port, "http://evil.example");
  EXPECT_FALSE(foreign.connected());
  EXPECT_EQ(foreign.handshakeStatus(), 403);

  // A plain GET on the stream path, without an upgrade, gets 400 with a JSON error body.
  auto plain = get(s, "/api/v1/ws/logs");
  EXPECT_EQ(statusOf(plain), 400);
  EXPECT_TRUE(Json::parse(bodyOf(plain)).contains("error"));
  EXPECT_TRUE(healthy(s));
}

TEST(ApiWebSocket, InvalidFramesEndOnlyThatStream) {
  activity::GetLogger().Clear();
  ApiServer s;
  s.start();
  const std::vector<std::string> bad = {
      std::string("\x81\x05hello", 7),              // unmasked client frame
      std::string("\x8f\x80\x00\x00\x00\x00", 6),  // reserved opcode
      std::string("\x81\xff") + std::string(8, '\x7f') + std::string(4, '\0'),  // absurd length
  };
  for (auto& frame : bad) {
    Raw r(s.port);
    // The handshake is made by hand, so the raw frames below can be sent.
    r.send("GET /api/v1/ws/logs HTTP/1.1\r\nHost: " + s.host() +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    auto hs = r.readResponse(2s);
    ASSERT_EQ(statusOf(hs), 101);
    // The server must close only this connection and keep serving others.
    r.send(frame);
    bool closed = false;
    r.readUntilClose(3s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(healthy(s));
  }
  // After all the bad streams, a proper client still connects.
  WsClient good(s.port);
  EXPECT_TRUE(good.connected());
}

TEST(ApiWebSocket, PeerThatStopsReadingIsDropped) {
  auto& lg = activity::GetLogger();
  lg.Clear();
  api::Options o;
  o.http.wsWriteTimeout = 300ms;
  ApiServer s(o);
  s.start();
  Raw r(s.port, 4096);  // a tiny receive window, so the server's writes stall soon
  r.send("GET /api/v1/ws/logs HTTP/1.1\r\nHost: " + s.host() +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  ASSERT_EQ(statusOf(r.readResponse(2s)), 101);
  std::string line(4000, 'z');
  // 2000 lines of 4000 bytes, about 8 MB, far beyond the 4 KiB window, so the server's writes
  // stall for longer than 300ms.
  for (int i = 0; i < 2000; i++) {
    lg.Info(line);
    std::this_thread::sleep_for(1ms);  // let the stream take its share
  }
  // The server gave up on us: draining now ends in a close, not in an endless stream.
  bool closed = false;
  // Draining until close: closed is true only if the server ended the connection.
  r.readUntilClose(20s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(healthy(s));
  lg.Clear();
}

}  // namespace
