/*
 * Matches a request's method and path to a registered route and runs the result through a
 * middleware chain. add() stores each route once and indexes its position: by exact path when it
 * has no parameters, by segment count, or in a list of routes ending in "*". find() tries the
 * exact-path index first, then scans only candidates that fit the path's length, in registration
 * order, keeping the most specific match. serve() wraps the chosen handler, or a 404/405 reply, in
 * the global middleware and then the group's.
 */
#include "api/router.h"

#include <algorithm>

#include <boost/container/small_vector.hpp>

#include "platform/json.h"
#include "platform/text.h"

namespace zs::api {

namespace {

// Only one leading slash is dropped. Both "" and "/" yield no segments, so the root route has
// empty segment and rank lists and counts as all-static.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path == "/") return out;
  if (path.front() == '/') path.remove_prefix(1);
  return split(path, '/');
}

// Lower ranks win: static 0, parameter 1, rest-of-path 2.
int rank(const std::string& seg) { return seg == "*" ? 2 : (!seg.empty() && seg[0] == ':') ? 1 : 0; }

// The prefix must end on a segment boundary: with prefix "/api/v1", both "/api/v1" and "/api/v1/x"
// are under it, but "/api/v1x" is not.
bool under(std::string_view path, std::string_view prefix) {
  return path == prefix || (startsWith(path, prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
}

}  // namespace

std::string Ctx::param(std::string_view name) const {
  for (auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

Response messageReply(int status, std::string_view text) {
  return Response::json(status, Json{{"message", text}}.dump());
}

Router::Group* Router::group(std::string prefix) {
  groups_.push_back(std::make_unique<Group>(Group{std::move(prefix), {}}));
  return groups_.back().get();
}

// A repeated method plus full pattern only swaps handler and exec in place. The route keeps its
// index, group and place in every index, so plugging an endpoint in later preserves the
// registration order that find() relies on.
void Router::add(std::string method, std::string path, Handler h, Exec exec, Group* g) {
  std::string full = g ? g->prefix + path : path;
  for (auto& r : routes_) {
    if (r.method == method && r.pattern == full) {
      r.h = std::move(h);
      r.exec = exec;
      return;
    }
  }
  Route r{std::move(method), full, segments(full), {}, false, std::move(h), exec, g};
  for (auto& seg : r.segs) r.ranks.push_back(rank(seg));
  r.rest = !r.ranks.empty() && r.ranks.back() == 2;
  size_t at = routes_.size();
  // All-static routes go into static_ as well as byLength_. The general scan can then still see
  // them when only the method differs, and report a 405.
  if (std::all_of(r.ranks.begin(), r.ranks.end(), [](int k) { return k == 0; })) static_[r.pattern].push_back(at);
  if (r.rest) {
    rest_.push_back(at);
  } else {
    if (byLength_.size() <= r.segs.size()) byLength_.resize(r.segs.size() + 1);
    byLength_[r.segs.size()].push_back(at);
  }
  routes_.push_back(std::move(r));
}

bool Router::has(std::string_view method, std::string_view fullPath) const {
  for (auto& r : routes_)
    if (r.method == method && r.pattern == fullPath) return true;
  return false;
}

Router::Match Router::find(std::string_view method, std::string_view path) const {
  if (auto it = static_.find(path); it != static_.end()) {
    const Route* get = nullptr;
    for (size_t i : it->second) {
      const Route& r = routes_[i];
      // On an exact-path hit, a route of the exact method returns at once. HEAD takes a GET route
      // only when no HEAD route shares the path. With no method match, the general scan below
      // still runs to choose between another route and a 405.
      if (r.method == method) return Match{&r, false, {}};
      if (method == "HEAD" && r.method == "GET") get = &r;
    }
    if (get) return Match{get, false, {}};
  }
  // Segments as views into the path: matching runs for every request, so it allocates only for
  // the winner's parameters.
  boost::container::small_vector<std::string_view, 16> segs;
  {
    std::string_view p = path;
    if (!p.empty() && p.front() == '/') p.remove_prefix(1);
    if (!p.empty()) {
      size_t at = 0;
      for (;;) {
        size_t slash = p.find('/', at);
        // Empty segments are kept: "/a//b" gives "a", "", "b", and a trailing slash adds a final
        // "", which no ":param" accepts.
        segs.push_back(p.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
        if (slash == std::string_view::npos) break;
        at = slash + 1;
      }
    }
  }
  // HEAD is served by the GET route when there is no HEAD route of its own.
  std::string_view alt = method == "HEAD" ? "GET" : method;
  const Route* best = nullptr;
  bool otherMethod = false;
  static const std::vector<size_t> none;
  const auto& fixed = segs.size() < byLength_.size() ? byLength_[segs.size()] : none;
  // Both lists ascending: merged, the routes are tried in the order they were added.
  for (size_t a = 0, b = 0; a < fixed.size() || b < rest_.size();) {
    bool takeFixed = b == rest_.size() || (a < fixed.size() && fixed[a] < rest_[b]);
    const Route& r = routes_[takeFixed ? fixed[a++] : rest_[b++]];
    if (r.rest && segs.size() < r.segs.size() - 1) continue;
    bool ok = true;
    for (size_t i = 0; i < r.segs.size() && ok; i++) {
      int k = r.ranks[i];
      if (k == 2) break;
      ok = k == 0 ? r.segs[i] == segs[i] : !segs[i].empty();
    }
    if (!ok) continue;
    if (r.method != method && r.method != alt) {
      // The catch-all page route does not turn every foreign method into a 405.
      if (r.pattern != "/*") otherMethod = true;
      continue;
    }
    if (!best || r.ranks < best->ranks || (r.ranks == best->ranks && r.method == method)) best = &r;
  }
  Match m;
  m.route = best;
  if (!best) {
    m.otherMethod = otherMethod;
    return m;
  }
  for (size_t i = 0; i < best->segs.size(); i++) {
    const auto& s = best->segs[i];
    int k = best->ranks[i];
    if (k == 2) {
      std::string rest;
      for (size_t j = i; j < segs.size(); j++) {
        if (j > i) rest += '/';
        rest += segs[j];
      }
      m.params.emplace_back("*", std::move(rest));
      break;
    }
    if (k == 1) m.params.emplace_back(s.substr(1), std::string(segs[i]));
  }
  return m;
}

bool Router::blocking(const Request& req) const {
  auto m = find(req.method, req.path);
  return m.route && m.route->exec == Exec::Pool;
}

Response Router::serve(Request& req) const {
  auto m = find(req.method, req.path);
  Ctx ctx{req, m.route ? m.route->pattern : "", std::move(m.params), {}};

  boost::container::small_vector<const Middleware*, 8> chain;
  for (auto& mw : global_) chain.push_back(&mw);
  const Group* g = m.route ? m.route->g : nullptr;
  // A matched route brings its own group, which may be none. Only an unmatched path looks a group
  // up by prefix, and if several prefixes fit, the last registered wins.
  if (!g) {
    // Unrouted paths under a group still pass the group's middleware (the token check first).
    for (auto& gr : groups_)
      if (under(req.path, gr->prefix)) g = gr.get();
  }
  if (g)
    for (auto& mw : g->mw) chain.push_back(&mw);

  static const Handler methodNotAllowed = [](Ctx& c) {
    c.err = "code=405, message=Method Not Allowed";
    return messageReply(405, "Method Not Allowed");
  };
  static const Handler notFound = [](Ctx& c) {
    c.err = "code=404, message=Not Found";
    return messageReply(404, "Not Found");
  };
  const Handler& last = m.route ? m.route->h : m.otherMethod ? methodNotAllowed : notFound;

  // Each middleware gets a next that resumes the chain at the following index. step is captured by
  // reference, which holds because the whole chain finishes before serve returns.
  std::function<Response(Ctx&, size_t)> step = [&](Ctx& c, size_t i) -> Response {
    if (i == chain.size()) return last(c);
    return (*chain[i])(c, [&step, i](Ctx& c2) { return step(c2, i + 1); });
  };
  return step(ctx, 0);
}

}  // namespace zs::api
