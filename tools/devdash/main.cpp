// devdash: a stand-alone development dashboard speaking the cloud API the agent relies on.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "app.h"
#include "platform/system.h"
#include "platform/text.h"
#include "server.h"
#include "store.h"

using namespace devdash;

namespace {

const char* kUsage =
    "usage: devdash [--listen HOST:PORT] [--data DIR] [--profiles DIR] [--keys FILE]\n"
    "               [--port-file FILE] [--admin-token TOKEN] [--max-body BYTES] [--threads N]\n"
    "  --listen       address to serve (default 127.0.0.1:38888; port 0 picks a free one)\n"
    "  --data         folder of devdash.db (default ./devdash-data)\n"
    "  --profiles     folder of <slug>.json profiles served to the agent\n"
    "  --keys         JSON list of API keys and their company/account identity\n"
    "  --port-file    file that receives the bound port once serving\n"
    "  --admin-token  require X-Admin-Token on /admin (also DEVDASH_ADMIN_TOKEN);\n"
    "                 mandatory when listening beyond the loopback address\n";

// The development key set used when neither --keys nor stored keys exist.
KeyInfo devKey() {
  // Seeded only when neither --keys is given nor the store already holds a key, so a fresh data
  // folder answers to this one fixed key for company 1 and account 1.
  KeyInfo k;
  k.apiKey = "devdash-dev-key";
  k.companyId = 1;
  k.companyName = "Empresa Demo";
  k.document = "12.345.678/0001-90";
  k.documentDigits = "12345678000190";
  k.apiKeyName = "dev";
  k.profileSlug = "zelto-quelvar-v1";
  k.accountId = 1;
  k.accountSlug = "demo";
  k.accountName = "Conta Demo";
  k.databaseName = "quelvar";
  return k;
}

// Reads a JSON list of key entries and upserts each one into the store. It stops at the first bad
// entry, and entries stored before that entry stay stored because each upsert is its own
// statement. Most fields come from the nested "company" and "account" objects. When either is
// missing or is not an object, an empty object stands in and its fields read as empty or 0.
zs::Status loadKeys(Store& store, const std::string& path) {
  auto text = zs::sys::readFile(path);
  if (!text.ok()) return text.error();
  auto j = zs::parseJson(*text);
  if (!j.ok()) return zs::Error::wrap("keys file", j.error());
  if (!j->is_array()) return zs::Error("keys file: expected a JSON list");
  // A missing or wrongly typed field reads as an empty string. In `num` it reads as 0, which then
  // fails the company.id check below.
  auto str = [](const zs::Json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto num = [](const zs::Json& o, const char* k) -> int64_t {
    auto it = o.find(k);
    return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  for (auto& e : *j) {
    if (!e.is_object()) return zs::Error("keys file: every entry must be an object");
    KeyInfo k;
    k.apiKey = str(e, "apiKey");
    zs::Json c = e.contains("company") && e["company"].is_object() ? e["company"] : zs::Json::object();
    zs::Json a = e.contains("account") && e["account"].is_object() ? e["account"] : zs::Json::object();
    k.companyId = num(c, "id");
    k.companyName = str(c, "name");
    k.document = str(c, "document");
    k.documentDigits = str(c, "documentDigits");
    k.syncPurgedAt = str(c, "syncPurgedAt");
    k.apiKeyName = str(c, "apiKeyName");
    k.accountId = num(a, "id");
    k.accountSlug = str(a, "slug");
    k.accountName = str(a, "name");
    k.databaseName = str(e, "databaseName");
    k.profileSlug = str(e, "profile");
    // `active` is overwritten only when the entry gives a boolean; otherwise KeyInfo's default
    // stands.
    if (auto it = e.find("active"); it != e.end() && it->is_boolean()) k.active = it->get<bool>();
    if (k.apiKey.empty() || k.companyId <= 0) return zs::Error("keys file: every entry needs apiKey and company.id");
    if (auto st = store.upsertKey(k); !st.ok()) return st;
  }
  return {};
}

// Matches any 127.x IPv4 host and the bare "::1" (main strips the brackets first). A name such as
// "localhost" does not match, so it needs an admin token.
bool isLoopback(const std::string& host) { return host == "127.0.0.1" || host == "::1" || zs::startsWith(host, "127."); }

}  // namespace

int main(int argc, char** argv) {
  // The environment token is read first so that an --admin-token flag overrides it.
  std::string listen = "127.0.0.1:38888", dataDir = "devdash-data", profilesDir, keysFile, portFile;
  std::string adminToken = zs::sys::getenv("DEVDASH_ADMIN_TOKEN");
  size_t maxBody = 32u << 20;
  int threads = 4;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); i++) {
    // Consumes the following argument by advancing `i`, so the loop never treats a value as an
    // option; exits with status 2 when the flag is the last argument.
    auto need = [&](const char* name) -> std::string {
      if (i + 1 >= args.size()) {
        std::cerr << "devdash: " << name << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return args[++i];
    };
    const std::string& a = args[i];
    if (a == "--listen") listen = need("--listen");
    else if (a == "--data") dataDir = need("--data");
    else if (a == "--profiles") profilesDir = need("--profiles");
    else if (a == "--keys") keysFile = need("--keys");
    else if (a == "--port-file") portFile = need("--port-file");
    else if (a == "--admin-token") adminToken = need("--admin-token");
    else if (a == "--max-body") maxBody = std::stoul(need("--max-body"));
    else if (a == "--threads") threads = std::max(1, std::stoi(need("--threads")));
    else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "devdash: unknown option " << a << "\n" << kUsage;
      return 2;
    }
  }
  // Splitting at the last colon lets bracketed IPv6 work: "[::1]:8080" gives host "[::1]" and port
  // "8080".
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::cerr << "devdash: --listen wants HOST:PORT\n";
    return 2;
  }
  std::string host = listen.substr(0, colon);
  // "[::1]" becomes "::1", the form both isLoopback and address parsing accept.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  // Non-numeric port text makes stoi throw; it is mapped to -1 so the range check below rejects
  // it.
  try {
    port = std::stoi(listen.substr(colon + 1));
  } catch (...) {
    port = -1;
  }
  if (port < 0 || port > 65535) {
    std::cerr << "devdash: invalid port in --listen\n";
    return 2;
  }
  // Checked after parsing so that the token from either the flag or DEVDASH_ADMIN_TOKEN counts.
  if (!isLoopback(host) && adminToken.empty()) {
    std::cerr << "devdash: serving beyond loopback needs --admin-token\n";
    return 2;
  }

  // The data folder is created owner-only (0700) before the database file is opened inside it.
  if (auto st = zs::sys::mkdirAll(dataDir, 0700); !st.ok()) {
    std::cerr << "devdash: " << st.error().text() << "\n";
    return 1;
  }
  auto store = Store::open(dataDir + "/devdash.db");
  if (!store.ok()) {
    std::cerr << "devdash: " << store.error().text() << "\n";
    return 1;
  }
  // A keys file is applied on every start; stored keys whose hashes it does not mention stay in
  // the database.
  if (!keysFile.empty()) {
    if (auto st = loadKeys(**store, keysFile); !st.ok()) {
      std::cerr << "devdash: " << st.error().text() << "\n";
      return 1;
    }
  } else if ((*store)->listKeys().empty()) {
    if (auto st = (*store)->upsertKey(devKey()); !st.ok()) {
      std::cerr << "devdash: " << st.error().text() << "\n";
      return 1;
    }
    std::cerr << "devdash: no --keys given; the development key \"devdash-dev-key\" (company 1) is active\n";
  }

  // Without this, writing to a peer that has closed would raise SIGPIPE and end the process
  // instead of returning a write error.
  std::signal(SIGPIPE, SIG_IGN);
  boost::asio::io_context ioc;
  App app(std::move(store.value()), Options{profilesDir, adminToken, 64u << 20});
  Server server(ioc, app, ServerLimits{maxBody, 128});
  // Port 0 lets the OS choose; `bound` holds the port actually bound.
  auto bound = server.listen(host, static_cast<unsigned short>(port));
  if (!bound.ok()) {
    std::cerr << "devdash: " << bound.error().text() << "\n";
    return 1;
  }
  if (!portFile.empty()) {
    // Written only after a successful bind and written atomically, so a reader never sees a
    // partial port number.
    if (auto st = zs::sys::writeFileAtomic(portFile, std::to_string(*bound), 0644); !st.ok()) {
      std::cerr << "devdash: " << st.error().text() << "\n";
      return 1;
    }
  }
  std::cerr << "devdash: serving http://" << host << ":" << *bound << " (cloud API under /api/v1)\n";

  // Stopping the io_context makes every run() call return, including those in the pool threads.
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });
  std::vector<std::thread> pool;
  // Starts threads-1 extra threads; together with the main thread's run() that makes `threads`
  // threads serving the io_context.
  for (int i = 1; i < threads; i++) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  std::cerr << "devdash: stopped\n";
  // Sessions may still hold the store; leave without running their destructors.
  std::fflush(nullptr);
  // _Exit skips destructors and static cleanup, which is why output streams are flushed just
  // before it.
  std::_Exit(0);
}
