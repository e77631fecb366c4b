/*
 * Sends gzip-compressed JSON POSTs to the dashboard and turns the outcome into results or errors.
 * Every POST first passes requestProblem, which refuses control bytes in the URL or key before any
 * attempt. It then goes through postWithRetry, which makes up to kSendAttempts tries with doubling
 * back-off and honours Retry-After on 429 and 5xx. doPost hands raw reply bytes to the deletions
 * and reconcile senders. The sendBatch family wraps every error in a sendErr so callers can tell
 * whether splitting the batch may help. The back-off base and the sleeper are process-wide, shared
 * by all calls.
 */
#include "cloud/transport.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cloud/base.h"
#include "platform/gzip.h"
#include "platform/text.h"

namespace zs::cloud {

namespace {

// Read once at the start of each postWithRetry, so a change affects only later calls.
std::atomic<int64_t> backoffBaseNs{std::chrono::nanoseconds(std::chrono::seconds(10)).count()};
std::mutex sleeperMu;
Sleeper sleeper;

// The sleeper is copied under the lock and called after it is released, so a long wait never holds
// sleeperMu against setRetrySleeper. Zero or negative durations return at once.
void retrySleep(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  Sleeper s;
  {
    std::lock_guard lk(sleeperMu);
    s = sleeper;
  }
  if (s) s(d);
  else std::this_thread::sleep_for(d);
}

// Reply bodies land in error texts that callers log; a runaway page must not flood the logs.
constexpr size_t kMaxBodyInError = 4096;

Error statusError(const http::Response& r) {
  std::string_view body = r.body;
  // Bodies over 4096 bytes keep their first 4096 bytes plus the full size, e.g. "HTTP 500: …(10000
  // bytes)".
  if (body.size() <= kMaxBodyInError) return errorf("HTTP {}: {}", r.status, body);
  return errorf("HTTP {}: {}… ({} bytes)", r.status, body.substr(0, kMaxBodyInError), body.size());
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// What Go's request constructor and header checks would refuse before any attempt.
std::optional<Error> requestProblem(const std::string& url, const std::string& apiKey) {
  // The URL is checked before the key, so when both have a problem only the URL's is reported.
  if (hasControl(url))
    return errorf("parse {}: net/url: invalid control character in URL", goQuote(url));
  // A line break in the key would smuggle extra headers into the request.
  if (hasControl(apiKey)) return Error("net/http: invalid header field value for \"X-API-Key\"");
  return std::nullopt;
}

// When postWithRetry returns, exactly one of reply and err is set. status keeps the last HTTP
// error status, even if a later attempt then failed in transport.
struct PostOutcome {
  std::optional<http::Response> reply;  // status below 400
  std::optional<Error> err;              // last attempt's error
  bool refused = false;                  // 4xx other than 429: no further attempts
  long status = 0;
};

PostOutcome postWithRetry(http::Client& client, const std::string& url, const std::string& apiKey,
                          std::string_view gzBody) {
  PostOutcome out;
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}, {"X-API-Key", apiKey}};
  req.body = gzBody;
  auto base = backoffBase();
  for (int attempt = 1; attempt <= kSendAttempts; attempt++) {
    // The wait before attempt n (n ≥ 2) is base × 2^(n−2): with a 10 s base that is 10 s, 20 s and
    // 40 s, with none before the first attempt.
    if (attempt > 1) retrySleep(base * (1 << (attempt - 2)));
    auto r = client.send(req);
    // Transport failures are retried without touching out.status.
    if (!r.ok()) {
      out.err = Error::wrap("http", r.error());
      continue;
    }
    if (r->status < 400) {
      out.reply = std::move(r.value());
      out.err.reset();
      return out;
    }
    out.err = statusError(*r);
    out.status = r->status;
    // Other 4xx statuses stop at once, while 429 and 5xx go on to another attempt. For example, a
    // 400 gets one try and a 503 gets four.
    if (r->status != 429 && r->status < 500) {
      out.refused = true;
      return out;
    }
    // The Retry-After wait comes on top of the next back-off. For example, a 503 with
    // "Retry-After: 5" on attempt 1 waits 5 s and then 10 s before attempt 2. Negative or
    // unparsable values are ignored.
    if (auto ra = parseRetryAfter(r->header("Retry-After")); ra && *ra > std::chrono::nanoseconds::zero())
      retrySleep(*ra);
  }
  return out;
}

// A refusal says the content is at fault only when it is about the request body; credentials,
// a wrong endpoint or a timeout would fail every half of a split batch just the same.
bool contentRefusal(long status) {
  // Example: 400, 413 or 422 are content refusals; 401, 429 and 500 are not.
  switch (status) {
    case 401: case 403: case 404: case 405: case 407: case 408: return false;
    default: return status >= 400 && status < 500 && status != 429;
  }
}

// Keeps e's text unchanged and attaches the flag that isSplittable reads.
Error asSendErr(const Error& e, bool splittable) {
  Error w = Error::wrapText(e.text(), e);
  w.withDetail(sendErr{splittable});
  return w;
}

template <class J>
Result<std::string> gzipDump(const J& v) {
  std::string text = v.dump(-1, ' ', false, J::error_handler_t::replace);
  auto gz = gz::compress(text);
  if (!gz.ok()) {
    const Error& e = gz.error();
    // Errors already prefixed "gzip: " keep their text, so the prefix is not doubled.
    return startsWith(e.text(), "gzip: ") ? Error::wrapText(e.text(), e) : Error::wrap("gzip", e);
  }
  return gz;
}

}  // namespace

bool isSplittable(const Error& e) {
  auto* d = e.detail<sendErr>();
  // False for any error that carries no sendErr, such as those doPost returns.
  return d && d->splittable;
}

void setBackoffBase(std::chrono::nanoseconds base) { backoffBaseNs.store(base.count()); }
std::chrono::nanoseconds backoffBase() { return std::chrono::nanoseconds(backoffBaseNs.load()); }
void setRetrySleeper(Sleeper s) {
  std::lock_guard lk(sleeperMu);
  sleeper = std::move(s);
}

std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view s) {
  // 2^63 is one past the int64 maximum; it is accepted only so a negative total can reach the
  // int64 minimum.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero is the only number accepted without a unit, and "-0" and "+0" pass too.
  if (s == "0") return std::chrono::nanoseconds::zero();
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    // Each pass reads one number-and-unit pair, so "1h30m" adds 3600 s and then 1800 s.
    if (!(s[0] == '.' || digit(s[0]))) return std::nullopt;
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && digit(s[i]); i++) {
      if (v > (kMax - 1) / 10) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return std::nullopt;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && digit(s[j]); j++) {
        // Fraction digits beyond where f would overflow are consumed but dropped.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return std::nullopt;
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !digit(s[u])) u++;
    if (u == 0) return std::nullopt;
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unitText == "ns") unit = 1;
    else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs") unit = 1000;
    else if (unitText == "ms") unit = 1000000;
    else if (unitText == "s") unit = 1000000000;
    else if (unitText == "m") unit = 60ULL * 1000000000;
    else if (unitText == "h") unit = 3600ULL * 1000000000;
    else return std::nullopt;
    if (v > kMax / unit) return std::nullopt;
    v *= unit;
    if (f > 0) {
      // Example "1.5s": v = 1 × 10^9, f = 5, scale = 10, adding 5 × 10^9 / 10 for 1,500,000,000
      // ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return std::nullopt;
    }
    total += v;
    if (total > kMax) return std::nullopt;
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  // A positive total must fit int64, so 2^63 ns is accepted only when negative.
  if (total > kMax - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::optional<std::chrono::nanoseconds> parseRetryAfter(std::string_view value) {
  if (value.empty()) return std::nullopt;
  // "30" becomes "30s" and "1.5" becomes "1.5s"; an HTTP date gains an "s" and fails to parse.
  return parseGoDuration(std::string(value) + "s");
}

Result<std::string> gzipJSON(const Json& v) { return gzipDump(v); }
Result<std::string> gzipJSON(const OrderedJson& v) { return gzipDump(v); }

Result<std::string> doPost(http::Client& client, const std::string& url, const std::string& apiKey,
                           std::string_view gzBody) {
  if (auto p = requestProblem(url, apiKey)) return Error::wrap("new request", *p);
  auto out = postWithRetry(client, url, apiKey, gzBody);
  // Returns the body of the first reply below 400, else the last attempt's error.
  if (out.reply) return std::move(out.reply->body);
  return *out.err;
}

std::string encodeBatchBody(std::string_view target, std::string_view recordsArray, size_t count,
                            int64_t unixSeconds) {
  // The table name is JSON-encoded, so its quotes and backslashes are escaped, while recordsArray
  // is pasted in as given. Keys come out in alphabetical order.
  std::string table = dumpJson(Json(std::string(target)));
  std::string out;
  out.reserve(recordsArray.size() + table.size() + 64);
  out += "{\"count\":";
  out += std::to_string(count);
  out += ",\"records\":";
  out += recordsArray;
  out += ",\"table\":";
  out += table;
  out += ",\"timestamp\":";
  out += std::to_string(unixSeconds);
  out += '}';
  return out;
}

Result<batchResult> sendBatchBody(http::Client& client, const std::string& batchURL, const std::string& apiKey,
                                  std::string_view gzBody) {
  if (auto p = requestProblem(batchURL, apiKey)) return asSendErr(Error::wrap("new request", *p), false);
  auto out = postWithRetry(client, batchURL, apiKey, gzBody);
  if (out.reply) {
    // An undecodable reply still means the batch was accepted.
    return decodeBatchResult(out.reply->body).value_or(batchResult{});
  }
  // Example: a 400 gives a splittable error. A 401, a 429 after four tries, a 503 or a transport
  // failure do not.
  return asSendErr(*out.err, out.refused && contentRefusal(out.status));
}

Result<batchResult> sendBatch(http::Client& client, const std::string& batchURL, const std::string& apiKey,
                              std::string_view target, std::string_view recordsArray, size_t count) {
  std::string_view t = recordsArray;
  // Only space, tab, CR and LF are trimmed, and the check below looks at the first and last bytes
  // only.
  while (!t.empty() && (t.front() == ' ' || t.front() == '\n' || t.front() == '\t' || t.front() == '\r'))
    t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\t' || t.back() == '\r'))
    t.remove_suffix(1);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']')
    return asSendErr(Error::wrap("marshal", Error("records must be a JSON array")), false);
  // The timestamp is taken once, when the body is built, so every retry resends the same value.
  std::string body = encodeBatchBody(target, t, count, static_cast<int64_t>(std::time(nullptr)));
  auto gz = gz::compress(body);
  if (!gz.ok()) {
    const Error& e = gz.error();
    return asSendErr(startsWith(e.text(), "gzip: ") ? Error::wrapText(e.text(), e) : Error::wrap("gzip", e), false);
  }
  return sendBatchBody(client, batchURL, apiKey, *gz);
}

Result<batchResult> sendBatch(http::Client& client, const std::string& batchURL, const std::string& apiKey,
                              std::string_view target, const std::vector<Json>& records) {
  // Each record is dumped compactly and the records are joined with commas; an empty vector sends
  // "[]" with count 0.
  std::string arr = "[";
  for (size_t i = 0; i < records.size(); i++) {
    if (i) arr += ',';
    arr += dumpJson(records[i]);
  }
  arr += ']';
  return sendBatch(client, batchURL, apiKey, target, arr, records.size());
}

http::Client& deletionsClient() {
  // A function-local static, built on first use even under concurrent first calls and shared by
  // every caller.
  static http::Client c(std::chrono::seconds(120), 16u << 20);
  return c;
}

Result<DeletionsResponse> SendDeletions(http::Client& client, const std::string& apiKey, const std::string& table,
                                        const std::vector<std::string>& externalIDs, const std::string& source,
                                        const std::string& reason) {
  if (source.empty()) return Error("source obrigatório (cdc|trigger|reconcile|manual)");
  if (table.empty()) return Error("table obrigatório");
  // With no IDs, a success reply is built locally and no request is sent.
  if (externalIDs.empty()) {
    DeletionsResponse r;
    r.Success = true;
    r.Table = table;
    r.Source = source;
    return r;
  }
  auto body = gzipJSON(toJson(DeletionsBatch{table, externalIDs, source, reason}));
  if (!body.ok()) return body.error();
  auto reply = doPost(client, GetCloudAPIBase() + "/sync/deletions", apiKey, *body);
  if (!reply.ok()) return reply.error();
  auto resp = decodeDeletionsResponse(*reply);
  if (!resp.ok()) return Error::wrap("resposta /deletions inválida", resp.error());
  // A reply that decodes but has success false becomes an error carrying the server's error text.
  if (!resp->Success) return errorf("servidor rejeitou /deletions: {}", resp->Error);
  return resp;
}

Result<ReconcileResponse> SendReconcile(http::Client& client, const std::string& apiKey, const std::string& table,
                                        const std::vector<std::string>& presentExternalIDs,
                                        const std::optional<ReconcileRange>& window, bool allowEmptySet) {
  if (table.empty()) return Error("table obrigatório");
  // An empty set is posted only when allowEmptySet is true; otherwise a local success returns with
  // no request sent.
  if (presentExternalIDs.empty() && !allowEmptySet) {
    ReconcileResponse r;
    r.Success = true;
    r.Table = table;
    return r;
  }
  auto body = gzipJSON(toJson(ReconcileBatch{table, presentExternalIDs, window, allowEmptySet}));
  if (!body.ok()) return body.error();
  auto reply = doPost(client, GetCloudAPIBase() + "/sync/reconcile", apiKey, *body);
  if (!reply.ok()) return reply.error();
  auto resp = decodeReconcileResponse(*reply);
  if (!resp.ok()) return Error::wrap("resposta /reconcile inválida", resp.error());
  if (!resp->Success) return errorf("servidor rejeitou /reconcile: {}", resp->Error);
  return resp;
}

}  // namespace zs::cloud
