/*
 * Gives API tests a server whose data directory is a fresh temporary folder and whose web console
 * is a small fixed in-memory file set. ApiServer works in one of two ways: start() runs the real
 * listener on a background thread and records the bound port, while call() builds an
 * httpd::Request and passes it straight to dispatch with no socket. dir is declared before srv, so
 * its path exists when the constructor hands it to the server and is removed only after the server
 * is gone. The destructor calls stop() before the members are destroyed, which stops the server
 * and joins the serving thread.
 */
#pragma once
// An API server over a throwaway directory, with a small fake console, for the API tests.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "api/server.h"
#include "platform/plog.h"

namespace zs::test {

struct ApiDir {
  std::filesystem::path path;
  ApiDir() {
    char tmpl[] = "/tmp/zs-api-XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl to a unique suffix and creates that folder.
    path = mkdtemp(tmpl);
  }
  ~ApiDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& n) const { return (path / n).string(); }
};

inline const api::EmbeddedFS& fakeConsole() {
  // A function-local static: it is built on first use and every ApiServer shares the same
  // instance.
  static const api::EmbeddedFS fs{{
      {"index.html", "<!doctype html><title>console</title>"},
      {"assets/app-1a2b.js", "console.log('app')"},
      {"assets/app-1a2b.css", "body{}"},
      {"manifest.webmanifest", "{\"name\":\"Zelto Sync\"}"},
      {"workbox-8c29f6e4.js", "/* sw lib */"},
  }};
  return fs;
}

struct ApiServer {
  ApiDir dir;
  std::unique_ptr<api::Server> srv;
  std::thread serving;
  std::string port = "0";

  explicit ApiServer(api::Options o = {}, config::Config cfg = {}, scheduler::Scheduler* sched = nullptr,
                     const api::EmbeddedFS* web = &fakeConsole(), std::string listenPort = "0") {
    // Whatever dir the caller put in the options is replaced by the temporary folder.
    o.dir = dir.path.string();
    port = listenPort;
    srv = api::Server::New(nullptr, sched, std::move(cfg), listenPort, nullptr, web, std::move(o));
  }
  ~ApiServer() { stop(); }

  // Listens on a free loopback port.
  void start() {
    serving = std::thread([this] { (void)srv->Start(); });
    // Blocks until the listener is up, so BoundPort below returns the real port and not the "0"
    // that was requested.
    srv->WaitForReady();
    port = std::to_string(srv->BoundPort());
  }
  void stop() {
    if (srv) (void)srv->Stop();
    if (serving.joinable()) serving.join();
  }
  std::string host() const { return "localhost:" + port; }

  // In-process request through the whole middleware chain.
  httpd::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                       std::vector<httpd::Header> headers = {}) {
    httpd::Request r;
    r.method = method;
    r.target = path;
    // The query string stays in target and is cut from path, e.g. "/a?x=1" gives path "/a".
    r.path = path.substr(0, path.find('?'));
    r.body = body;
    bool hasHost = false, hasType = false;
    for (auto& h : headers) {
      // Header names are compared exactly, so a "host" header would not count and a second Host
      // would be added.
      hasHost |= h.name == "Host";
      hasType |= h.name == "Content-Type";
    }
    // Host is filled from host(), and a non-empty body defaults to JSON unless the caller set its
    // own Content-Type.
    if (!hasHost) headers.push_back({"Host", host()});
    if (!body.empty() && !hasType) headers.push_back({"Content-Type", "application/json"});
    r.headers = std::move(headers);
    return srv->dispatch(r);
  }
};

}  // namespace zs::test
