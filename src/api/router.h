#pragma once
// Routing: static segments beat `:param` beats `*`; groups carry their own middleware; the chain
// runs global middleware, then the group's, then the handler (or the 404/405 reply).
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/http_server.h"

namespace zs::api {

using httpd::Request;
using httpd::Response;

struct Ctx {
  Request& req;
  std::string route;  // the matched pattern, full path ("/api/v1/health"); empty when none matched
  std::vector<std::pair<std::string, std::string>> params;
  // Text of a failure the router or a middleware produced, for the request log.
  std::string err;

  std::string param(std::string_view name) const;
};

using Handler = std::function<Response(Ctx&)>;
using Next = std::function<Response(Ctx&)>;
using Middleware = std::function<Response(Ctx&, const Next&)>;

// Runs on an io thread (must not block) or on the worker pool.
enum class Exec { Inline, Pool };

// {"message": text} with status: the routing and middleware replies.
Response messageReply(int status, std::string_view text);

class Router {
 public:
  struct Group {
    std::string prefix;
    std::vector<Middleware> mw;
  };

  void use(Middleware m) { global_.push_back(std::move(m)); }
  Group* group(std::string prefix);
  // Registers `method path` (path relative to the group). Registering an existing route again
  // replaces its handler, which is how endpoints are plugged in later.
  void add(std::string method, std::string path, Handler h, Exec exec = Exec::Pool, Group* g = nullptr);
  bool has(std::string_view method, std::string_view fullPath) const;

  Response serve(Request& req) const;
  bool blocking(const Request& req) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segs;
    std::vector<int> ranks;  // of segs, fixed when added
    bool rest = false;       // ends in "*"
    Handler h;
    Exec exec;
    Group* g;
  };
  struct Match {
    const Route* route = nullptr;
    bool otherMethod = false;
    std::vector<std::pair<std::string, std::string>> params;
  };
  Match find(std::string_view method, std::string_view path) const;

  std::vector<Middleware> global_;
  std::vector<std::unique_ptr<Group>> groups_;
  std::vector<Route> routes_;
  // Indexes into routes_, ascending: by segment count for fixed-length routes, and those ending
  // in "*". A path is tried only against routes that can match its length.
  std::vector<std::vector<size_t>> byLength_;
  std::vector<size_t> rest_;
  // Routes without parameters by their exact path: such a route beats any other that matches,
  // so a hit here settles the common case with one lookup.
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<size_t>, PathHash, std::equal_to<>> static_;
};

}  // namespace zs::api
