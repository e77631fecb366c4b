#pragma once
// HTTP client over libcurl: per-client timeout, per-request headers, reused connections,
// optional binding to a Context. Bodies go out from the caller's bytes without a copy.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace zs::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string_view body;  // must outlive the call
};

struct Response {
  long status = 0;
  Headers headers;  // names as received
  std::string body;
  // First header with this name (case-insensitive); empty when absent.
  std::string header(std::string_view name) const;
};

class Client {
 public:
  // timeout 0 means no overall limit.
  explicit Client(std::chrono::milliseconds timeout = std::chrono::milliseconds(0), size_t maxBody = 256u << 20);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Transport failures come back as errors; any HTTP status is a response.
  // `ctx` (optional) cancels the request when it ends.
  Result<Response> send(const Request& req, const Context* ctx = nullptr);

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  void* takeHandle();
  void giveBack(void* h);

  std::chrono::milliseconds timeout_;
  size_t maxBody_;
  std::mutex mu_;
  std::vector<void*> idle_;
};

// Percent-escapes a value for a URL query string.
std::string queryEscape(std::string_view s);
// Percent-escapes one path segment: everything but the unreserved characters.
std::string pathEscape(std::string_view s);

}  // namespace zs::http
