/*
 * Reads or creates the local API token, and supplies the helpers that read it from a request,
 * compare it, mask it for logs and build the cookie that carries it.
 */
#include "api/auth.h"

#include <openssl/crypto.h>

#include "platform/crypto.h"
#include "platform/system.h"
#include "platform/text.h"

namespace zs::api {

TokenResult loadOrCreateToken(const std::string& path) {
  if (auto data = sys::readFile(path)) {
    std::string t = trimSpace(*data);
    // The stored token is kept only if at least 32 characters remain after trimming; otherwise it
    // is replaced.
    if (t.size() >= 32) return {t, std::nullopt};
  }
  auto raw = crypto::randomBytes(32);
  if (!raw) return {"", Error::wrap("gerar token", raw.error())};
  // 32 random bytes give 64 hex characters, so a new token always passes the length check on the
  // next start.
  std::string token = crypto::hexEncode(*raw);
  if (auto st = sys::writeFileAtomic(path, token + "\n", 0600); !st)
    return {token, Error::wrapText(fmt::format("gravar token em {}: {}", path, st.error().text()), st.error())};
  return {token, std::nullopt};
}

bool isAuthRequired() {
  std::string v = toLower(sys::getenv("ZELTO_SYNC_REQUIRE_AUTH"));
  return v == "true" || v == "1" || v == "yes";
}

std::string extractToken(const httpd::Request& req) {
  std::string h = req.header("Authorization");
  // Everything after the seven characters of "Bearer " is returned as is, with no trimming, so
  // extra spaces become part of the token.
  if (startsWith(h, "Bearer ")) return h.substr(7);
  return req.cookie(kTokenCookie);
}

bool tokenEquals(std::string_view a, std::string_view b) {
  // Unequal lengths return early; equal lengths go through CRYPTO_memcmp, whose running time does
  // not depend on where the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string maskToken(std::string_view t) {
  if (t.size() <= 8) return "***";
  return std::string(t.substr(0, 4)) + "…" + std::string(t.substr(t.size() - 4));
}

std::string tokenCookie(std::string_view token) {
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax", kTokenCookie, token);
}

}  // namespace zs::api
