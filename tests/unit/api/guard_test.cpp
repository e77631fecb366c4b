/*
 * Checks the API server's request guard. Each row of a table is built as an httpd::Request and
 * passed straight to srv->dispatch, with no socket involved. The row names the status it expects:
 * 200 when it passes, 403 for a refused Host or Origin, or 415 for a refused body type. The second
 * test checks the CORS headers given to the listener's own origin. ApiServer supplies both the
 * server and the port that the Host and Origin values must match.
 */
#include <gtest/gtest.h>

#include "support/api_server.h"

using namespace zs;
using zs::test::ApiServer;

namespace {

// With the token check off, only this listener's own names and pages may use the API.
TEST(ApiGuard, HostOriginAndBodyType) {
  ApiServer s;
  // These two POST routes exist so that the body-type rows expected to pass have a handler that
  // answers 200.
  for (const char* path : {"/config/test-db", "/sync/stop"})
    s.srv->Handle("POST", path, [](api::Ctx&) { return api::statusReply("ok"); });
  const std::string own = "http://localhost:" + s.port;
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::vector<httpd::Header> headers;
    std::string body;
    int status;
  };
  // By the rows, the Host check applies to every path, including "/" in "rebinding name". The
  // Origin check refuses API paths, websockets and preflights, but not a page load of "/".
  const Case cases[] = {
      {"localhost", "GET", "/api/v1/status", {{"Host", "localhost:" + s.port}}, "", 200},
      {"127.0.0.1", "GET", "/api/v1/status", {{"Host", "127.0.0.1:" + s.port}}, "", 200},
      {"[::1]", "GET", "/api/v1/status", {{"Host", "[::1]:" + s.port}}, "", 200},
      {"upper case host", "GET", "/api/v1/status", {{"Host", "LOCALHOST:" + s.port}}, "", 200},
      {"foreign host", "GET", "/api/v1/status", {{"Host", "evil.example:" + s.port}}, "", 403},
      {"rebinding name", "GET", "/", {{"Host", "localhost.evil.example:" + s.port}}, "", 403},
      {"wrong port", "GET", "/api/v1/status", {{"Host", "localhost:9999"}}, "", 403},
      {"no port", "GET", "/api/v1/status", {{"Host", "localhost"}}, "", 403},
      {"no host", "GET", "/api/v1/status", {{"Host", ""}}, "", 403},
      {"own origin", "GET", "/api/v1/status", {{"Origin", own}}, "", 200},
      {"cross-site origin", "GET", "/api/v1/status", {{"Origin", "http://evil.example"}}, "", 403},
      {"other loopback name", "GET", "/api/v1/status", {{"Origin", "http://127.0.0.1:" + s.port}}, "", 403},
      {"null origin", "POST", "/api/v1/sync/stop", {{"Origin", "null"}}, "", 403},
      {"cross-site preflight", "OPTIONS", "/api/v1/config", {{"Origin", "http://evil.example"}}, "", 403},
      {"cross-site websocket", "GET", "/api/v1/ws/logs", {{"Origin", "http://evil.example"}}, "", 403},
      {"cross-site page load", "GET", "/", {{"Origin", "http://evil.example"}}, "", 200},
      {"text/plain body", "POST", "/api/v1/config", {{"Content-Type", "text/plain"}}, "{}", 415},
      {"form body", "POST", "/api/v1/config", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=b", 415},
      {"untyped body", "POST", "/api/v1/config", {{"Content-Type", ""}}, "{}", 415},
      {"json with charset", "POST", "/api/v1/config/test-db",
       {{"Content-Type", "Application/JSON; charset=utf-8"}}, "{}", 200},
      {"empty untyped body", "POST", "/api/v1/sync/stop", {}, "", 200},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<httpd::Header> hs = c.headers;
    // A Host header is added only when the row has none. Rows with an empty value still count as
    // having one, so "no host" is not refilled here.
    bool hasHost = false;
    for (auto& h : hs) hasHost |= h.name == "Host";
    if (!hasHost) hs.push_back({"Host", "localhost:" + s.port});
    // Headers with empty values are removed after the Host fill-in. This way "no host" and
    // "untyped body" send no such header at all, rather than an empty one.
    std::erase_if(hs, [](const httpd::Header& h) { return h.value.empty(); });
    httpd::Request r;
    r.method = c.method;
    r.path = r.target = c.path;
    r.headers = hs;
    r.body = c.body;
    auto res = s.srv->dispatch(r);
    EXPECT_EQ(res.status, c.status);
    // A foreign origin is never granted.
    EXPECT_TRUE(res.get("Access-Control-Allow-Origin").empty() || res.get("Access-Control-Allow-Origin") == own);
    // Every refusal must carry a JSON body with a "message" key; on an accepted row the body is
    // not parsed.
    if (c.status == 403 || c.status == 415) {
      EXPECT_TRUE(Json::parse(res.body).contains("message"));
    }
  }
}

// A preflight from the own origin gets 204, an empty body and the fixed allow lists. A plain GET
// from that origin gets it echoed back. A request without Origin gets no
// Access-Control-Allow-Origin header.
TEST(ApiGuard, OwnOriginGetsCorsHeaders) {
  ApiServer s;
  auto pre = s.call("OPTIONS", "/api/v1/config", "", {{"Origin", "http://localhost:" + s.port},
                                                      {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.get("Access-Control-Allow-Origin"), "http://localhost:" + s.port);
  EXPECT_EQ(pre.get("Access-Control-Allow-Methods"), "GET,HEAD,PUT,PATCH,POST,DELETE");
  EXPECT_EQ(pre.get("Access-Control-Allow-Headers"), "Origin,Content-Type,Accept,Authorization");
  EXPECT_TRUE(pre.body.empty());
  auto get = s.call("GET", "/api/v1/health", "", {{"Origin", "http://localhost:" + s.port}});
  EXPECT_EQ(get.get("Access-Control-Allow-Origin"), "http://localhost:" + s.port);
  EXPECT_TRUE(s.call("GET", "/api/v1/health").get("Access-Control-Allow-Origin").empty());
}

}  // namespace
