/*
 * Unit tests of API authentication: the ZELTO_SYNC_REQUIRE_AUTH switch, the token file that
 * loadOrCreateToken reads or creates, token masking, and how requests sent through ApiServer::call
 * are accepted or refused depending on a bearer header or a cookie. Each test sets the switch with
 * EnvGuard before it builds the server. The console page sets the token cookie, and that cookie
 * alone is then enough for the API.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "api/auth.h"
#include "platform/system.h"
#include "support/api_server.h"

using namespace zs;
using zs::test::ApiServer;

namespace {

// Sets the variable, or unsets it when v is null; the destructor always unsets it and does not
// restore an earlier value.
struct EnvGuard {
  const char* name;
  EnvGuard(const char* n, const char* v) : name(n) { v ? setenv(n, v, 1) : unsetenv(n); }
  ~EnvGuard() { unsetenv(name); }
};

TEST(ApiAuth, RequireAuthSwitch) {
  // Per this table, only true, yes and 1 count, in any letter case, and surrounding spaces are not
  // trimmed.
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false}, {"true", true}, {"YES", true}, {"1", true}, {"True", true},
      {" true", false}, {"on", false}, {"", false},   {"yes ", false},
  };
  for (auto& [v, want] : cases) {
    EnvGuard g("ZELTO_SYNC_REQUIRE_AUTH", v);
    EXPECT_EQ(api::isAuthRequired(), want) << (v ? v : "(unset)");
  }
}

TEST(ApiAuth, TokenFile) {
  test::ApiDir d;
  std::string path = d.file("api_token");

  // Missing: a new 64-hex token, owner-only.
  auto a = api::loadOrCreateToken(path);
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.token.size(), 64u);
  EXPECT_EQ(a.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*sys::readFile(path), a.token + "\n");
  // A second call finds the valid file and returns the same token.
  EXPECT_EQ(api::loadOrCreateToken(path).token, a.token);

  // 31 characters plus white space: too short, replaced.
  std::ofstream(path) << "  " << std::string(31, 'x') << " \n";
  auto b = api::loadOrCreateToken(path);
  EXPECT_EQ(b.token.size(), 64u);
  EXPECT_EQ(*sys::readFile(path), b.token + "\n");

  // 40 characters: used as it stands, file untouched.
  std::string forty(40, 'k');
  std::ofstream(path) << forty << "\n\n";
  EXPECT_EQ(api::loadOrCreateToken(path).token, forty);
  // An accepted file is left byte for byte, including the extra blank line.
  EXPECT_EQ(*sys::readFile(path), forty + "\n\n");

  // Not writable: the new token is still used, with the error.
  auto c = api::loadOrCreateToken(d.file("no/such/dir/api_token"));
  EXPECT_EQ(c.token.size(), 64u);
  ASSERT_TRUE(c.err);
  // When writing fails, the token is still returned and err carries the path in its message.
  EXPECT_TRUE(startsWith(c.err->text(), "gravar token em " + d.file("no/such/dir/api_token") + ": "));
}

TEST(ApiAuth, MaskToken) {
  // Eight characters are masked completely; nine show the first four and last four around an
  // ellipsis.
  EXPECT_EQ(api::maskToken("abcdefgh"), "***");
  EXPECT_EQ(api::maskToken("abcdefghi"), "abcd…fghi");
}

TEST(ApiAuth, TokenCheckWhenRequired) {
  EnvGuard g("ZELTO_SYNC_REQUIRE_AUTH", "yes");
  ApiServer s;
  const std::string tok = s.srv->token();
  ASSERT_EQ(tok.size(), 64u);
  std::string wrongSame = tok;
  // Changing one character keeps the length, so the case tests rejection of a token of the right
  // size.
  wrongSame[10] = wrongSame[10] == 'a' ? 'b' : 'a';

  struct Case {
    const char* name;
    const char* path;
    std::vector<httpd::Header> headers;
    int status;
    const char* message;
  };
  // The table shows that health and the console are exempt, the "Bearer " scheme is matched
  // exactly, and an unrouted API path asks for a token before it can answer 404.
  const Case cases[] = {
      {"health exempt", "/api/v1/health", {}, 200, nullptr},
      {"no token", "/api/v1/status", {}, 401, "missing auth token"},
      {"lower-case scheme", "/api/v1/status", {{"Authorization", "bearer " + tok}}, 401, "missing auth token"},
      {"no space", "/api/v1/status", {{"Authorization", "Bearer" + tok}}, 401, "missing auth token"},
      {"bearer", "/api/v1/status", {{"Authorization", "Bearer " + tok}}, 200, nullptr},
      {"wrong same length", "/api/v1/status", {{"Authorization", "Bearer " + wrongSame}}, 401, "invalid token"},
      {"wrong other length", "/api/v1/status", {{"Authorization", "Bearer abc"}}, 401, "invalid token"},
      {"cookie", "/api/v1/status", {{"Cookie", "theme=dark; zelto_sync_token=" + tok}}, 200, nullptr},
      {"bad cookie", "/api/v1/status", {{"Cookie", "zelto_sync_token=nope"}}, 401, "invalid token"},
      {"unrouted, no token", "/api/v1/nothing", {}, 401, "missing auth token"},
      {"unrouted, token", "/api/v1/nothing", {{"Authorization", "Bearer " + tok}}, 404, "Not Found"},
      {"console needs none", "/", {}, 200, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.call("GET", c.path, "", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.message) {
      EXPECT_EQ(Json::parse(r.body), (Json{{"message", c.message}}));
    }
  }
}

TEST(ApiAuth, ConsolePageHandsOutTheCookie) {
  // The loop runs once with auth required and once with the variable unset.
  for (const char* required : {static_cast<const char*>("true"), static_cast<const char*>(nullptr)}) {
    EnvGuard g("ZELTO_SYNC_REQUIRE_AUTH", required);
    ApiServer s;
    auto r = s.call("GET", "/connections");
    // The console page hands out the cookie whether or not auth is required.
    EXPECT_EQ(r.get("Set-Cookie"), "zelto_sync_token=" + s.srv->token() + "; Path=/; HttpOnly; SameSite=Lax");
    // The cookie alone then opens the API.
    auto api = s.call("GET", "/api/v1/status", "", {{"Cookie", "zelto_sync_token=" + s.srv->token()}});
    EXPECT_EQ(api.status, 200);
  }
}

TEST(ApiAuth, NotRequiredServesWithoutToken) {
  EnvGuard g("ZELTO_SYNC_REQUIRE_AUTH", nullptr);
  ApiServer s;
  EXPECT_EQ(s.call("GET", "/api/v1/status").status, 200);
  // A handler registered as /connections is reached at /api/v1/connections, so Handle paths are
  // relative to the API prefix.
  s.srv->Handle("GET", "/connections", [](api::Ctx&) { return api::jsonReply(200, Json::array()); });
  EXPECT_EQ(s.call("GET", "/api/v1/connections").status, 200);
}

}  // namespace
