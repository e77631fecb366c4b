// devdash endpoints the agent reaches outside the sync transport: worker socket, ingest, update check.
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "platform/json.h"
#include "support/devdash.h"

using namespace zs;
using zs::test::Devdash;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// Holds one blocking WebSocket session on the worker path, connected and handshaken in the
// constructor, so every exchange reuses the same session and whatever it authenticated.
class WorkerSocket {
 public:
  // ws_ is built from ioc_, so ioc_ must stay declared before ws_; members are constructed in
  // declaration order, and the stream would otherwise get an io_context that does not exist yet.
  explicit WorkerSocket(int port) : ws_(ioc_) {
    ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws_.handshake("127.0.0.1", "/ws/worker");
  }
  // Sends one text frame and blocks until one reply frame arrives, so each call expects exactly
  // one answer. A reply that is not JSON becomes an empty Json, and the caller's field checks then
  // fail instead of throwing here.
  Json exchange(const std::string& text) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(text));
    beast::flat_buffer b;
    ws_.read(b);
    auto j = parseJson(beast::buffers_to_string(b.data()));
    return j.ok() ? *j : Json();
  }

 private:
  boost::asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

TEST(DevdashIT, WorkerSocketAuthAndUnregister) {
  Devdash dash;
  ASSERT_TRUE(dash.running()) << dash.error();
  dash.writeProfile("perfil-teste", R"({"id":"perfil-teste","name":"Perfil","version":"2.0.0",
      "database":{"type":"mysql"},"tables":[{"source":"orcamento","target":"vendas"}]})");
  WorkerSocket ws(dash.port());

  // A refused auth must leave the socket open, because the valid auth below goes over the same
  // connection.
  auto denied = ws.exchange(R"({"type":"auth","payload":{"apiKey":"nope","name":"Worker-01"}})");
  EXPECT_EQ(denied["type"], "auth_error");
  EXPECT_FALSE(denied["payload"]["message"].get<std::string>().empty());

  // The doubled braces are fmt escapes for literal JSON braces; only the single {} receives the
  // key.
  auto ok = ws.exchange(fmt::format(R"({{"type":"auth","payload":{{"apiKey":"{}","name":"Worker-01",
      "version":"1.0.0","hostname":"pc"}}}})", Devdash::kKey));
  ASSERT_EQ(ok["type"], "auth_success") << ok.dump();
  const Json& p = ok["payload"];
  EXPECT_FALSE(p["workerId"].get<std::string>().empty());
  // The database name, company id and profile come from the dashboard's own state and the profile
  // written above, not from anything the worker sent.
  EXPECT_EQ(p["databaseName"], "quelvar_test");
  EXPECT_EQ(p["companyId"], Devdash::kCompanyId);
  EXPECT_EQ(p["profile"]["id"], "perfil-teste");
  EXPECT_EQ(p["profile"]["version"], "2.0.0");
  EXPECT_EQ(p["profile"]["databaseType"], "mysql");
  EXPECT_EQ(p["profile"]["config"]["tables"][0]["target"], "vendas");

  // Malformed text and an unknown message type are both answered with an error frame rather than a
  // closed socket, so the unregister after them still goes through.
  EXPECT_EQ(ws.exchange("not json")["type"], "error");
  EXPECT_EQ(ws.exchange(R"({"type":"dance","payload":{}})")["type"], "error");
  auto bye = ws.exchange(fmt::format(R"({{"type":"unregister","payload":{{"workerId":"{}"}}}})",
                                     p["workerId"].get<std::string>()));
  EXPECT_EQ(bye["type"], "unregistered");
  // The unregistered worker is still listed, with unregisteredAt set, so unregistering marks the
  // row and does not delete it.
  auto workers = dash.admin("GET", "/workers");
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(workers[0]["name"], "Worker-01");
  EXPECT_FALSE(workers[0]["unregisteredAt"].get<std::string>().empty());
}

TEST(DevdashIT, IngestAndUpdateCheck) {
  Devdash dash;
  ASSERT_TRUE(dash.running()) << dash.error();
  // The second sale has an empty externalId. It is the one counted in errors, while the first is
  // created, so one bad item does not fail the whole request.
  Json payload = {{"companyApiKey", Devdash::kKey},
                  {"sales", {{{"externalId", "10"}, {"total", 5.5}}, {{"externalId", ""}}}}};
  auto r = dash.call("POST", "/api/v1/public/ingest", payload.dump(), {{"Content-Type", "application/json"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = parseJson(r.body);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["success"], true);
  EXPECT_EQ((*j)["stats"]["created"], 1);
  EXPECT_EQ((*j)["stats"]["errors"], 1);
  EXPECT_EQ(dash.admin("GET", "/records?table=ingest_sales").size(), 1u);

  // value_or(Json()) turns a reply that cannot be parsed into an empty Json, so the field checks
  // fail instead of the test aborting.
  auto check = [&] { return parseJson(dash.call("GET", "/api/v1/sync-updates/check?current=1.0.32").body).value_or(Json()); };
  // Before any update is published, the check answers configured=false, so a client can tell
  // "nothing published" from "up to date".
  EXPECT_EQ(check()["configured"], false);
  dash.admin("PUT", "/update", {{"latestVersion", "1.0.40"}, {"mandatory", true}, {"changelog", "a\nb"}});
  auto c = check();
  EXPECT_EQ(c["configured"], true);
  // Current 1.0.32 against published 1.0.40 gives hasUpdate=true. The changelog's embedded newline
  // comes back unchanged.
  EXPECT_EQ(c["hasUpdate"], true);
  EXPECT_EQ(c["mandatory"], true);
  EXPECT_EQ(c["latestVersion"], "1.0.40");
  EXPECT_EQ(c["changelog"], "a\nb");
}

TEST(DevdashIT, AdminTokenGuardsTheAdminAPI) {
  // The token is set only while the dashboard is constructed and is removed right after. The 401s
  // below show it stays in force for that instance anyway.
  setenv("DEVDASH_ADMIN_TOKEN", "s3cret", 1);
  Devdash dash;
  unsetenv("DEVDASH_ADMIN_TOKEN");
  ASSERT_TRUE(dash.running()) << dash.error();
  EXPECT_EQ(dash.call("GET", "/admin/tables").status, 401);
  EXPECT_EQ(dash.call("GET", "/admin/tables", "", {{"X-Admin-Token", "wrong"}}).status, 401);
  EXPECT_EQ(dash.call("GET", "/admin/tables", "", {{"X-Admin-Token", "s3cret"}}).status, 200);
}

}  // namespace
