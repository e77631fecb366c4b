/*
 * Makes two GET requests to the dashboard: one resolves an API key to its company and account, the
 * other fetches a preset profile by slug. Each checks its URL, and the key where there is one, for
 * control bytes before building a 15-second client. It then maps transport failures, specific
 * statuses and decode errors to distinct errors.
 */
#include "cloud/identity.h"

#include <chrono>

#include "cloud/base.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace zs::cloud {

namespace {
constexpr auto kReadTimeout = std::chrono::seconds(15);
// 16 << 20 is 16,777,216 bytes.
constexpr size_t kMaxReply = 16u << 20;

bool hasControl(std::string_view s) {
  // Bytes below 0x20 and 0x7f count; bytes from 0x80 up pass.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}
}  // namespace

Result<identityResp> fetchIdentityForPresetSync(const Context& ctx, const std::string& apiKey) {
  std::string url = GetSyncIdentityEndpoint();
  if (hasControl(url)) return Error::wrap("build request", Error("net/url: invalid control character in URL"));
  if (hasControl(apiKey))
    return Error::wrap("build request", Error("net/http: invalid header field value for \"X-API-Key\""));
  http::Client client(kReadTimeout, kMaxReply);
  auto r = client.send({"GET", url, {{"X-API-Key", apiKey}, {"Accept", "application/json"}}, {}}, &ctx);
  if (!r.ok()) return Error::wrapText(fmt::format("contactar dashboard ({}): {}", url, r.error().text()), r.error());
  if (r->status == 401) return errorf("X-API-Key inválida ou empresa inativa no dashboard ({})", url);
  // Any other status, 2xx ones such as 204 included, is an error; only 200 is decoded.
  if (r->status != 200) return errorf("dashboard respondeu HTTP {} em {}", r->status, url);
  auto id = decodeIdentity(r->body);
  if (!id.ok()) return Error::wrap("decode identity", id.error());
  return id;
}

Result<profile::Profile> refreshProfileFromCloud(const Context& ctx, const std::string& slug) {
  // The escaped slug keeps "." and ".." from changing the path, and the control check below covers
  // the slug as well.
  std::string url = GetCloudAPIBase() + "/sync-profiles/public/" + escapeSlug(slug);
  if (hasControl(url)) return Error::wrap("build request", Error("net/url: invalid control character in URL"));
  http::Client client(kReadTimeout, kMaxReply);
  auto r = client.send({"GET", url, {{"Accept", "application/json"}}, {}}, &ctx);
  if (!r.ok()) return Error::wrapText(fmt::format("contactar dashboard ({}): {}", url, r.error().text()), r.error());
  if (r->status == 404) return errorf("preset {} não encontrado no dashboard", goQuote(slug));
  if (r->status != 200) return errorf("dashboard respondeu HTTP {}", r->status);
  auto p = profile::DecodeProfile(std::string_view(r->body));
  if (!p.ok()) return Error::wrap("decode profile", p.error());
  return p;
}

}  // namespace zs::cloud
