/*
 * Exercises routing through ApiServer::call. Unmatched paths under /api answer with JSON 404 or
 * 405. Other paths fall back to the console page, and /assets files are served with a type taken
 * from their extension. Further tests register echo handlers to show that static segments beat :id
 * parameters. They also show that a throwing handler becomes a logged 500, that a server without
 * console files answers only the API, and that an index.html on disk under web/dist is served
 * instead of the embedded one.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "support/api_server.h"

using namespace zs;
using zs::test::ApiServer;

namespace {

// Parses the reply body as JSON, so it is called only on replies expected to carry JSON.
Json body(const httpd::Response& r) { return Json::parse(r.body); }

TEST(ApiRoutes, RouterAndConsoleReplies) {
  ApiServer s;
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* message;  // {"message"} body, or nullptr
    const char* contentType;
  };
  // Judging by these rows, a trailing slash does not match a route, and "/api" and "/apis" get
  // JSON 404s rather than the console page. A missing asset or a "../" escape from /assets gets a
  // JSON 404 instead of the fallback page.
  const Case cases[] = {
      {"GET", "/api/v1/nothing-here", 404, "Not Found", "application/json"},
      {"GET", "/api/v1/status/", 404, "Not Found", "application/json"},
      {"DELETE", "/api/v1/status", 405, "Method Not Allowed", "application/json"},
      {"PATCH", "/api/v1/connections/abc", 405, "Method Not Allowed", "application/json"},
      {"GET", "/apis", 404, "Not Found", "application/json"},
      {"GET", "/api", 404, "Not Found", "application/json"},
      {"GET", "/anything/else", 200, nullptr, "text/html"},
      {"GET", "/connections", 200, nullptr, "text/html"},
      {"GET", "/", 200, nullptr, "text/html"},
      {"GET", "/assets/app-1a2b.js", 200, nullptr, "application/javascript"},
      {"GET", "/assets/app-1a2b.css", 200, nullptr, "text/css"},
      {"GET", "/assets/missing.js", 404, nullptr, "application/json"},
      {"GET", "/assets/../index.html", 404, nullptr, "application/json"},
      {"GET", "/manifest.webmanifest", 200, nullptr, "application/octet-stream"},
      {"GET", "/workbox-8c29f6e4.js", 200, nullptr, "application/javascript"},
      {"GET", "/api/v1/health", 200, nullptr, "application/json"},
      {"HEAD", "/api/v1/health", 200, nullptr, "application/json"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = s.call(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.get("Content-Type"), c.contentType);
    if (c.message) {
      EXPECT_EQ(body(r), (Json{{"message", c.message}}));
    }
  }
  // Every fallback path gets the same index page text that the test console provides.
  EXPECT_EQ(s.call("GET", "/anything/else").body, "<!doctype html><title>console</title>");
  // HEAD goes to the GET route through a parameter too, not to a 405.
  EXPECT_EQ(s.call("HEAD", "/api/v1/connections/abc").status, s.call("GET", "/api/v1/connections/abc").status);
}

TEST(ApiRoutes, StaticSegmentsBeatParameters) {
  ApiServer s;
  auto echo = [](const char* name) {
    // Replies with the handler's name and its :id value. On routes without :id, the expected id is
    // "".
    return [name](api::Ctx& c) { return api::jsonReply(200, Json{{"h", name}, {"id", c.param("id")}}); };
  };
  // The ":id" route is registered before "current", so the precedence below does not depend on the
  // order of registration.
  s.srv->Handle("GET", "/profiles/:id", echo("getProfile"));
  s.srv->Handle("GET", "/profiles/current", echo("getCurrentProfile"));
  s.srv->Handle("GET", "/profiles/:id/download", echo("downloadProfile"));
  s.srv->Handle("POST", "/connections/test", echo("testConnection"));
  s.srv->Handle("POST", "/connections/:id/start", echo("startConnection"));
  s.srv->Handle("GET", "/connections/:id", echo("getConnection"));

  struct Case {
    const char* method;
    const char* path;
    const char* handler;
    const char* id;
  };
  // "test" matches the static route only when the path ends there. "/connections/test/start" goes
  // to ":id/start" with id "test", because the static "test" segment has no "start" child.
  const Case cases[] = {
      {"GET", "/api/v1/profiles/current", "getCurrentProfile", ""},
      {"GET", "/api/v1/profiles/abc", "getProfile", "abc"},
      {"GET", "/api/v1/profiles/current/download", "downloadProfile", "current"},
      {"POST", "/api/v1/connections/test", "testConnection", ""},
      {"POST", "/api/v1/connections/test/start", "startConnection", "test"},
      {"GET", "/api/v1/connections/test", "getConnection", "test"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = s.call(c.method, c.path);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(body(r), (Json{{"h", c.handler}, {"id", c.id}}));
  }
}

TEST(ApiRoutes, CrashInHandlerIsContained) {
  plog::captureForTest(true);
  ApiServer s;
  s.srv->Handle("GET", "/servers", [](api::Ctx&) -> httpd::Response { throw std::runtime_error("boom"); });
  // The registered handler always throws, so this call exercises the crash path. Health still
  // answers 200 afterwards, so the server keeps serving after a crash.
  auto r = s.call("GET", "/api/v1/servers");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body(r), (Json{{"message", "Internal Server Error"}}));
  std::string log = plog::takeCaptured();
  plog::captureForTest(false);
  EXPECT_NE(log.find("boom"), std::string::npos);
  EXPECT_NE(log.find("[HTTP ERROR] GET /api/v1/servers status=500"), std::string::npos);
  EXPECT_EQ(s.call("GET", "/api/v1/health").status, 200);
}

TEST(ApiRoutes, WithoutConsoleFilesOnlyTheApiAnswers) {
  // Passing nullptr for the two console arguments leaves no files to serve, so every non-API path
  // gets a 404.
  ApiServer s({}, {}, nullptr, nullptr);
  EXPECT_EQ(s.call("GET", "/").status, 404);
  EXPECT_EQ(s.call("GET", "/anything").status, 404);
  EXPECT_EQ(s.call("GET", "/api/v1/health").status, 200);
}

TEST(ApiRoutes, DiskIndexWinsOverEmbedded) {
  test::ApiDir d;
  std::filesystem::create_directories(d.path / "web/dist");
  { std::ofstream(d.file("web/dist/index.html")) << "<p>disk</p>"; }
  api::Options o;
  o.dir = d.path.string();
  // The port "8282" given here must match the Host header below, or the guard would refuse the
  // request with 403.
  auto srv = api::Server::New(nullptr, nullptr, {}, "8282", nullptr, &test::fakeConsole(), o);
  httpd::Request r;
  r.method = "GET";
  r.path = r.target = "/";
  r.headers = {{"Host", "localhost:8282"}};
  auto res = srv->dispatch(r);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "<p>disk</p>");
  r.path = r.target = "/assets/app-1a2b.js";
  // The disk directory holds only index.html, so the asset still comes from the embedded test
  // console.
  EXPECT_EQ(srv->dispatch(r).body, "console.log('app')");
}

}  // namespace
