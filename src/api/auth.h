#pragma once
// The local API token: kept in `api_token`, sent as a bearer header or the console's cookie.
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http_server.h"

namespace zs::api {

inline constexpr const char* kTokenCookie = "zelto_sync_token";

struct TokenResult {
  std::string token;  // may be set even with an error (a token that could not be written)
  std::optional<Error> err;
};

// Reads the token file; a missing, unreadable or short (< 32 characters) one is replaced by a new
// 64-character hex token written with mode 0600.
TokenResult loadOrCreateToken(const std::string& path);

// ZELTO_SYNC_REQUIRE_AUTH is "true", "1" or "yes" (any case, no surrounding spaces).
bool isAuthRequired();

// "Bearer <token>" (that exact case), else the token cookie, else empty.
std::string extractToken(const httpd::Request& req);

bool tokenEquals(std::string_view a, std::string_view b);

// First four, "…", last four; "***" for eight characters or fewer.
std::string maskToken(std::string_view t);

// The Set-Cookie value that hands the token to the console.
std::string tokenCookie(std::string_view token);

}  // namespace zs::api
