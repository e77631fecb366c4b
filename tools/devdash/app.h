#pragma once
// devdash's behaviour, independent of the socket layer: the cloud endpoints, fault injection,
// content rules and the admin/inspection API.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "store.h"

namespace devdash {

struct Request {
  std::string method;
  std::string path;  // percent-decoded, without the query
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string header(std::string_view lowerName) const;
  std::string param(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  int64_t companyId = 0;  // for the request log
  std::string note;
};

// What the next matching request gets instead of (or before) its normal answer.
struct Fault {
  int64_t id = 0;
  std::string path;    // exact path, or "*" for any API path
  std::string method;  // empty: any
  int64_t remaining = 1;
  int status = 0;      // 0: answer normally (after the delay)
  std::string retryAfter;
  std::string body;
  int64_t delayMs = 0;
  bool drop = false;   // close the connection without an answer
};

// A record a batch must not contain: "refuse" answers the whole batch with `status`,
// "reject" stores the rest and counts it in `rejected`.
struct ContentRule {
  int64_t id = 0;
  std::string table;  // empty: any table
  std::string key;
  std::string action;
  int status = 422;
};

struct Options {
  std::string profilesDir;
  std::string adminToken;
  size_t maxInflated = 64u << 20;
};

class App {
 public:
  App(std::unique_ptr<Store> store, Options opt) : store_(std::move(store)), opt_(std::move(opt)) {}

  // A fault due for this request, consumed.
  std::optional<Fault> takeFault(const std::string& method, const std::string& path);
  Response handle(const Request& req);
  // Logs an answered (or dropped) API request.
  void logRequest(const Request& req, const Response& res);

  // Worker socket messages: one JSON text in, one JSON text out.
  std::string workerMessage(std::string_view text, int64_t& companyOut);

  Store& store() { return *store_; }
  const Options& options() const { return opt_; }

 private:
  Response batch(const Request& req);
  Response deletions(const Request& req);
  Response reconcile(const Request& req);
  Response identity(const Request& req);
  Response profile(const Request& req, const std::string& slug);
  Response ingest(const Request& req);
  Response updateCheck(const Request& req);
  Response admin(const Request& req);

  std::optional<KeyInfo> authenticate(const Request& req, Response& res);
  // Body of a sync POST: gunzipped when the client says so, parsed as a JSON object.
  std::optional<Json> syncBody(const Request& req, Response& res);
  std::optional<Json> loadProfile(const std::string& slug, std::string* raw = nullptr);

  std::unique_ptr<Store> store_;
  Options opt_;
  std::mutex mu_;
  std::deque<Fault> faults_;
  std::vector<ContentRule> rules_;
  int64_t nextId_ = 1;
};

Response jsonResponse(int status, const Json& body);
Response errorResponse(int status, const std::string& message);
bool validSlug(std::string_view s);
std::string percentDecode(std::string_view s, bool plusIsSpace);

}  // namespace devdash
