/*
 * Builds dashboard URLs from one process-wide API base or from a caller's api_url, and reads the
 * sync engines' environment switches. SetCloudAPIBase normalises the base and stores it under a
 * shared mutex. While nothing is stored, readers fall back to environment variables and then to a
 * loopback address. The builders that take apiURL ignore the stored base and each trim their input
 * in their own way.
 */
#include "cloud/base.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "platform/http_client.h"
#include "platform/system.h"
#include "platform/text.h"

namespace zs::cloud {

namespace {
std::shared_mutex baseMu;
// Empty means unset; SetCloudAPIBase is the only writer, and every access holds baseMu.
std::string base;
constexpr const char* kFallbackBase = "http://127.0.0.1:3888/api/v1";

// Removes at most one slash: "h/api//" becomes "h/api/".
std::string dropOneSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Strips any run of single or double quotes from each end, matched or not, so 'on" yields on.
std::string trimQuotes(std::string s) {
  s = trimSpace(s);
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == '"' || s[b] == '\'')) b++;
  while (e > b && (s[e - 1] == '"' || s[e - 1] == '\'')) e--;
  return s.substr(b, e - b);
}


// Cuts only the first suffix found in array order. With withIngest false the loop stops before
// "/public/ingest", so that suffix stays.
std::string cutEndpointSuffix(std::string s, bool withIngest) {
  static constexpr std::string_view kSuffixes[] = {"/sync/batch", "/sync/deletions", "/sync/reconcile",
                                                   "/sync/identity", "/public/sync/identity", "/public/ingest"};
  for (auto suf : kSuffixes) {
    if (!withIngest && suf == "/public/ingest") break;
    if (endsWith(s, suf)) {
      s.resize(s.size() - suf.size());
      break;
    }
  }
  return s;
}

// A substring test anywhere in the URL, so any "/api/vN" counts.
bool hasAPIVersion(std::string_view s) { return s.find("/api/v") != std::string_view::npos; }
}  // namespace

std::string normalizeCloudBase(std::string_view url) {
  std::string s = dropOneSlash(cutEndpointSuffix(dropOneSlash(trimSpace(url)), true));
  if (!s.empty() && !hasAPIVersion(s)) s += "/api/v1";
  return s;
}

std::string IngestURL() { return GetCloudAPIBase() + "/public/ingest"; }

std::string LegacyBatchURL(std::string_view apiURL) { return std::string(apiURL) + "/sync/batch"; }

std::string LegacyIdentityURL(std::string_view apiURL) {
  std::string s = cutEndpointSuffix(dropOneSlash(std::string(apiURL)), false);
  if (!hasAPIVersion(s)) s += "/api/v1";
  return s + "/public/sync/identity";
}

std::string LegacyPresetURL(std::string_view apiURL, std::string_view slug) {
  std::string s = cutEndpointSuffix(dropOneSlash(std::string(apiURL)), false);
  if (!hasAPIVersion(s)) s += "/api/v1";
  return s + "/sync-profiles/public/" + escapeSlug(slug);
}

std::string DryRunIdentityURL(std::string_view apiURL) {
  std::string s = dropOneSlash(std::string(apiURL));
  return s + (hasAPIVersion(s) ? "/public/sync/identity" : "/api/v1/public/sync/identity");
}

std::string UpdateCheckURL(std::string_view apiURL, std::string_view currentVersion) {
  std::string s(apiURL);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return "";
  if (!hasAPIVersion(s)) s += "/api/v1";
  return s + "/sync-updates/check?current=" + http::queryEscape(currentVersion);
}

std::string escapeSlug(std::string_view slug) {
  std::string out = http::pathEscape(slug);
  // "." and ".." would still walk the path.
  if (out == "." || out == "..") {
    std::string esc;
    for (size_t i = 0; i < out.size(); i++) esc += "%2E";
    return esc;
  }
  return out;
}

void SetCloudAPIBase(std::string_view url) {
  // An empty URL leaves the stored base as it is.
  if (url.empty()) return;
  // Normalised before the lock is taken. Input of only spaces normalises to empty, which readers
  // then treat as unset.
  auto n = normalizeCloudBase(url);
  std::unique_lock lk(baseMu);
  base = n;
}

std::string GetCloudAPIBase() {
  {
    std::shared_lock lk(baseMu);
    if (!base.empty()) return base;
  }
  // The environment is read again on every call while the base is unset; nothing is cached.
  if (auto v = normalizeCloudBase(sys::getenv("CLOUD_API_URL")); !v.empty()) return v;
  if (auto v = normalizeCloudBase(sys::getenv("SYNC_BATCH_URL")); !v.empty()) return v;
  return kFallbackBase;
}

std::string GetSyncIdentityEndpoint() {
  if (auto v = sys::getenv("SYNC_IDENTITY_URL"); !v.empty()) return v;
  return GetCloudAPIBase() + "/public/sync/identity";
}

bool parseBool(std::string_view v) {
  // Lower-cased and unquoted first, so 'YES' is true; anything unlisted, empty included, is false.
  auto s = trimQuotes(toLower(v));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

bool IsLegacyEngineEnabled() { return parseBool(sys::getenv("ZELTO_SYNC_USE_LEGACY_ENGINE")); }
bool IsCheckpointDisabled() { return parseBool(sys::getenv("ZELTO_SYNC_DISABLE_CHECKPOINT")); }

std::chrono::minutes TableSyncTimeout() {
  auto s = trimQuotes(sys::getenv("ZELTO_SYNC_TABLE_TIMEOUT_MIN"));
  long long v = 0;
  // A leading "+" is a valid decimal sign too.
  const char* first = s.data();
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') first++;
  auto [p, ec] = std::from_chars(first, s.data() + s.size(), v);
  // Examples: "90" gives 90 min and "500" is capped at 360. "+30" gives 30, while "", "0", "-5",
  // "abc" or "12x" give the default 60.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::chrono::minutes(60);
  return std::chrono::minutes(std::min<long long>(v, 360));
}

}  // namespace zs::cloud
