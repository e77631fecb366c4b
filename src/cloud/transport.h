#pragma once
// POSTs to the dashboard: gzip JSON bodies compressed once, four attempts with back-off,
// Retry-After, status classes. Nothing here logs; callers do.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/documents.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/json.h"

namespace zs::cloud {

// Detail of every error of sendBatch. `splittable`: the dashboard refused the content (a 4xx
// other than 429 and other than the credential, endpoint and timeout answers 401, 403, 404, 405,
// 407, 408), so a smaller part may pass; false for every infrastructure failure.
struct sendErr {
  bool splittable = false;
};
bool isSplittable(const Error& e);

constexpr int kSendAttempts = 4;

// Retry timing. Production: base 10 s (10/20/40 s) and real sleeping. Tests shrink the base or
// swap the sleeper (which then sees every back-off and Retry-After wait).
using Sleeper = std::function<void(std::chrono::nanoseconds)>;
void setBackoffBase(std::chrono::nanoseconds base);
std::chrono::nanoseconds backoffBase();
void setRetrySleeper(Sleeper s);  // empty restores real sleeping

// Retry-After value read as a duration of `value + "s"` ("30" → 30 s, "1.5" → 1.5 s); nullopt for
// any other form (dates included).
std::optional<std::chrono::nanoseconds> parseRetryAfter(std::string_view value);
// Go duration text ("1.5s", "1h30m", "250ms").
std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view s);

// JSON-encode then gzip at the default level.
Result<std::string> gzipJSON(const Json& v);
Result<std::string> gzipJSON(const OrderedJson& v);

// Shared POST with retries over an already compressed body; returns the reply bytes.
Result<std::string> doPost(http::Client& client, const std::string& url, const std::string& apiKey,
                           std::string_view gzBody);

// Batch body: {"count":N,"records":[...],"table":"...","timestamp":T}. `recordsArray` is the JSON
// text of the records array, as the pipeline encodes rows straight into a buffer.
std::string encodeBatchBody(std::string_view target, std::string_view recordsArray, size_t count,
                            int64_t unixSeconds);

// One batch POST with retries; every error carries a sendErr.
Result<batchResult> sendBatch(http::Client& client, const std::string& batchURL, const std::string& apiKey,
                              std::string_view target, const std::vector<Json>& records);
Result<batchResult> sendBatch(http::Client& client, const std::string& batchURL, const std::string& apiKey,
                              std::string_view target, std::string_view recordsArray, size_t count);
// A body already encoded and gzipped by the caller.
Result<batchResult> sendBatchBody(http::Client& client, const std::string& batchURL, const std::string& apiKey,
                                  std::string_view gzBody);

// The 120 s client shared by deletions and reconcile.
http::Client& deletionsClient();

Result<DeletionsResponse> SendDeletions(http::Client& client, const std::string& apiKey, const std::string& table,
                                        const std::vector<std::string>& externalIDs, const std::string& source,
                                        const std::string& reason);
Result<ReconcileResponse> SendReconcile(http::Client& client, const std::string& apiKey, const std::string& table,
                                        const std::vector<std::string>& presentExternalIDs,
                                        const std::optional<ReconcileRange>& window, bool allowEmptySet);

}  // namespace zs::cloud
