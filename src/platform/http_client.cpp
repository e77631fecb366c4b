/*
 * Sends one request per call through a libcurl easy handle taken from a small per-client pool and
 * returned afterwards. The body, header and progress callbacks share a Transfer record on send's
 * stack: onBody enforces the size cap, onHeader collects the headers of the final response, and
 * onProgress aborts when the Context ends. send then turns curl's result into a Go-style error
 * prefixed with the method and the quoted URL.
 */
#include "platform/http_client.h"

#include <algorithm>
#include <cctype>

#include <curl/curl.h>

#include "platform/text.h"

namespace zs::http {

namespace {

std::once_flag curlInit;

// Reaches the curl callbacks through their user-data pointer and lives on send's stack, so it is
// valid only during curl_easy_perform.
struct Transfer {
  Response* resp;
  size_t maxBody;
  bool tooLarge = false;
  const Context* ctx;
};

size_t onBody(char* p, size_t sz, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = sz * n;
  // Returning fewer bytes than offered makes curl abort with a write error; tooLarge lets send
  // report the cap instead of that error.
  if (t->resp->body.size() + len > t->maxBody) {
    t->tooLarge = true;
    return 0;
  }
  t->resp->body.append(p, len);
  return len;
}

size_t onHeader(char* p, size_t sz, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(p, sz * n);
  if (startsWith(line, "HTTP/")) {
    t->resp->headers.clear();  // a new response (redirect or 100-continue) starts over
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Only lines containing a colon are kept, with name and value trimmed; the blank line that
    // ends the headers adds nothing.
    t->resp->headers.emplace_back(trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
  }
  return sz * n;
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, so cancellation is
  // noticed at curl's next progress call, not at once.
  return t->ctx && t->ctx->done() ? 1 : 0;
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (toLower(k) == toLower(name)) return v;
  return "";
}

Client::Client(std::chrono::milliseconds timeout, size_t maxBody) : timeout_(timeout), maxBody_(maxBody) {
  // curl_global_init is not thread-safe, so it runs once per process however many clients are
  // built.
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Client::~Client() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* Client::takeHandle() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Client::giveBack(void* h) {
  std::lock_guard lk(mu_);
  // At most 8 idle handles are kept; any beyond that are destroyed after a burst of concurrent
  // calls.
  if (idle_.size() < 8) {
    idle_.push_back(h);
    return;
  }
  curl_easy_cleanup(static_cast<CURL*>(h));
}

Result<Response> Client::send(const Request& req, const Context* ctx) {
  // Renders the verb with its first letter kept and the rest lowercased, so "POST" becomes "Post",
  // and an empty method reads "GET".
  std::string what = fmt::format("{} {}", req.method.empty() ? "GET" : req.method.substr(0, 1) +
                                 toLower(req.method.substr(1)), goQuote(req.url));
  if (req.url.empty() || (!startsWith(req.url, "http://") && !startsWith(req.url, "https://")))
    return Error(fmt::format("{}: unsupported protocol scheme", what));
  if (ctx)
    if (auto e = ctx->err()) return Error::wrap(what, *e);

  CURL* h = static_cast<CURL*>(takeHandle());
  if (!h) return Error(fmt::format("{}: cannot create transfer", what));
  // Reset clears the options left by the handle's previous request while keeping its open
  // connections for reuse.
  curl_easy_reset(h);

  Response resp;
  Transfer t{&resp, maxBody_, false, ctx};
  curl_slist* hdrs = nullptr;
  for (auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  hdrs = curl_slist_append(hdrs, "Expect:");  // no 100-continue round trip

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (req.method == "GET" || req.method.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // libcurl reads the caller's bytes in place here; the explicit size makes a zero-length body
    // valid.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  long limitMs = static_cast<long>(timeout_.count());
  if (ctx && ctx->deadline()) {
    // The limit is the smaller of the client timeout and the time left on the deadline, floored at
    // 1 ms. With a 30000 ms timeout and 200 ms left it is 200 ms; a timeout of 0 takes the
    // deadline alone.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx->deadline() - Context::Clock::now()).count();
    left = std::max<long>(static_cast<long>(left), 1);
    if (limitMs == 0 || left < limitMs) limitMs = static_cast<long>(left);
  }
  if (limitMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limitMs);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  // The header list is detached before it is freed, so the pooled handle keeps no pointer into
  // freed memory.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(hdrs);
  giveBack(h);

  if (rc == CURLE_OK) return resp;
  // Checked before the result code, because the cap surfaces as curl's write error.
  if (t.tooLarge) return Error(fmt::format("{}: response body larger than {} bytes", what, maxBody_));
  // The context's own error is wrapped, so callers can still test is(Canceled) or
  // is(DeadlineExceeded).
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx && ctx->err()) return Error::wrap(what, *ctx->err());
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (ctx && ctx->err()) return Error::wrap(what, *ctx->err());
    return Error(fmt::format("{}: {} (Client.Timeout exceeded)", what, errbuf[0] ? errbuf : curl_easy_strerror(rc)),
                 ErrCode::Timeout);
  }
  return Error(fmt::format("{}: {}", what, errbuf[0] ? errbuf : curl_easy_strerror(rc)));
}

std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Unreserved bytes pass through unchanged; every other byte becomes %XX in uppercase hex, so
    // '/' gives %2F.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace zs::http
