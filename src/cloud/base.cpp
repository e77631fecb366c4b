#include "cloud/base.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "platform/system.h"
#include "platform/text.h"

namespace zs::cloud {

namespace {
std::shared_mutex baseMu;
std::string base;
constexpr const char* kFallbackBase = "http://127.0.0.1:3888/api/v1";

std::string dropOneSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string trimQuotes(std::string s) {
  s = trimSpace(s);
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == '"' || s[b] == '\'')) b++;
  while (e > b && (s[e - 1] == '"' || s[e - 1] == '\'')) e--;
  return s.substr(b, e - b);
}
}  // namespace

std::string normalizeCloudBase(std::string_view url) {
  std::string s = dropOneSlash(trimSpace(url));
  for (const char* suf : {"/sync/batch", "/sync/deletions", "/sync/reconcile", "/sync/identity",
                          "/public/sync/identity", "/public/ingest"}) {
    if (endsWith(s, suf)) {
      s.resize(s.size() - std::string_view(suf).size());
      break;
    }
  }
  s = dropOneSlash(s);
  if (!s.empty() && s.find("/api/v") == std::string::npos) s += "/api/v1";
  return s;
}

void SetCloudAPIBase(std::string_view url) {
  // An empty URL leaves the stored base as it is.
  if (url.empty()) return;
  auto n = normalizeCloudBase(url);
  std::unique_lock lk(baseMu);
  base = n;
}

std::string GetCloudAPIBase() {
  {
    std::shared_lock lk(baseMu);
    if (!base.empty()) return base;
  }
  if (auto v = normalizeCloudBase(sys::getenv("CLOUD_API_URL")); !v.empty()) return v;
  if (auto v = normalizeCloudBase(sys::getenv("SYNC_BATCH_URL")); !v.empty()) return v;
  return kFallbackBase;
}

std::string GetSyncIdentityEndpoint() {
  if (auto v = sys::getenv("SYNC_IDENTITY_URL"); !v.empty()) return v;
  return GetCloudAPIBase() + "/public/sync/identity";
}

bool parseBool(std::string_view v) {
  auto s = trimQuotes(toLower(v));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

bool IsLegacyEngineEnabled() { return parseBool(sys::getenv("ZELTO_SYNC_USE_LEGACY_ENGINE")); }
bool IsCheckpointDisabled() { return parseBool(sys::getenv("ZELTO_SYNC_DISABLE_CHECKPOINT")); }

std::chrono::minutes TableSyncTimeout() {
  auto s = trimQuotes(sys::getenv("ZELTO_SYNC_TABLE_TIMEOUT_MIN"));
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::chrono::minutes(60);
  return std::chrono::minutes(std::min<long long>(v, 360));
}

}  // namespace zs::cloud
