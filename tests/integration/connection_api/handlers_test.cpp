// Server and connection endpoints over a real store and the MariaDB fixture, dispatched in-process
// through the whole middleware chain.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "api/server.h"
#include "connection/manager.h"
#include "connection/watermark.h"
#include "support/mariadb.h"

namespace zs::api {
namespace {

// Every fixture call in these tests runs under this background context.
Context bg() { return Context::background(); }

// Each test gets a fresh store in a mkdtemp directory and an API server wired only to that manager
// and directory; requests go straight to dispatch, without a socket.
class ConnectionEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(erp_.ok()) << erp_.error();
    char tmpl[] = "/tmp/zs-connapi-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto m = connection::NewManager(dir_ + "/connections.db");
    ASSERT_TRUE(m.ok()) << m.error().text();
    m_ = std::move(*m);
    Options o;
    o.dir = dir_;
    srv_ = Server::New(nullptr, nullptr, {}, "0", m_.get(), nullptr, o);
  }
  void TearDown() override {
    // The API server is released before the manager it was handed as a raw pointer is closed.
    srv_.reset();
    if (m_) (void)m_->Close();
    std::filesystem::remove_all(dir_);
  }

  // raw keeps the exact reply text for substring checks and failure messages; body is a null Json
  // when the reply does not parse.
  struct Reply {
    int status;
    Json body;
    std::string raw;
  };
  // Prefixes the path with /api/v1 and sends JSON headers, so each call runs through the same
  // dispatch path as a real request.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    httpd::Request r;
    r.method = method;
    r.target = r.path = "/api/v1" + path;
    r.body = body;
    r.headers = {{"Host", "localhost:0"}, {"Content-Type", "application/json"}};
    auto resp = srv_->dispatch(r);
    auto j = parseJson(resp.body);
    return {resp.status, j.ok() ? *j : Json(), resp.body};
  }

  std::string serverBody(const std::string& password) {
    auto s = testsupport::mariadbSettings();
    return Json{{"name", "erp"}, {"type", "mysql"}, {"host", s.host}, {"port", s.port}, {"username", s.user},
                {"password", password}}
        .dump();
  }
  // Registers a server with the fixture's real credentials and returns its id, or "" if the reply
  // has none.
  std::string createServer() {
    auto r = call("POST", "/servers", serverBody(testsupport::mariadbSettings().password));
    EXPECT_EQ(r.status, 201) << r.raw;
    return r.body.value("id", "");
  }
  // Keys in extra overwrite the defaults via update, so callers can change mode, profile or
  // enabled.
  Json createConnection(const std::string& serverID, Json extra = Json::object()) {
    Json b = {{"name", "loja"}, {"server_id", serverID}, {"database", erp_.name()}, {"api_key", "chave-secreta-123"},
              {"profile_id", "zelto-quelvar-v1"}};
    b.update(extra);
    auto r = call("POST", "/connections", b.dump());
    EXPECT_EQ(r.status, 201) << r.raw;
    return r.body;
  }

  testsupport::ScratchDatabase erp_{"zs_connapi"};
  std::string dir_;
  std::unique_ptr<connection::Manager> m_;
  std::unique_ptr<Server> srv_;
};

TEST_F(ConnectionEndpoints, PasswordNeverInAnyReply) {
  const std::string password = testsupport::mariadbSettings().password;
  // An empty password would be found at position 0 of every reply, so the checks below need a
  // non-empty one.
  ASSERT_FALSE(password.empty());
  std::string id = createServer();
  auto conn = createConnection(id);
  std::string cid = conn["id"];
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/servers"}, {"GET", "/servers/" + id}, {"GET", "/connections"}, {"GET", "/connections/" + cid}}) {
    auto r = call(method, path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.raw.find(password), std::string::npos) << path << ": " << r.raw;
  }
  // A single connection embeds its server, with the password blanked rather than omitted.
  auto one = call("GET", "/connections/" + cid);
  EXPECT_EQ(one.body["server"]["password"], "");
  EXPECT_EQ(one.body["server"]["name"], "erp");
  auto put = call("PUT", "/connections/" + cid, Json{{"name", "loja"}, {"server_id", id}}.dump());
  EXPECT_EQ(put.raw.find(password), std::string::npos);
  auto created = call("POST", "/servers", serverBody(password));
  EXPECT_EQ(created.raw.find(password), std::string::npos);
}

TEST_F(ConnectionEndpoints, CreateConnectionDefaults) {
  std::string id = createServer();
  auto srv = *m_->GetServer(id);
  // The recommended mode is worked out from a live detection, so the test holds whether or not the
  // fixture offers cdc.
  auto methods = m_->TestAndDetectServer(srv, "")->SyncMethods;
  bool cdc = std::find(methods.begin(), methods.end(), "cdc") != methods.end();
  const std::string rec = cdc ? "cdc" : "trigger";

  // Auto is replaced by the concrete recommended mode, and the requested enabled=false ends up
  // true in both the reply and the store.
  auto autoMode = createConnection(id, {{"sync_mode", "auto"}, {"enabled", false}});
  EXPECT_EQ(autoMode["sync_mode"], rec);
  EXPECT_EQ(autoMode["recommended_mode"], rec);
  EXPECT_EQ(autoMode["enabled"], true);
  EXPECT_EQ(autoMode["db_type_detected"], "mariadb");
  auto stored = m_->GetConnection(autoMode["id"]);
  EXPECT_TRUE(stored->Enabled);
  EXPECT_EQ(stored->SyncMode, rec);

  auto polling = createConnection(id, {{"sync_mode", "polling"}});
  EXPECT_EQ(polling["sync_mode"], "polling");
  EXPECT_EQ(polling["recommended_mode"], rec);

  // An unknown server, a malformed body and an unreachable database answer 400; an empty name gets
  // through to a 500; each reply starts with the listed error text.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } bad[] = {
      {Json{{"name", "x"}, {"server_id", "nope"}, {"database", "d"}, {"profile_id", "p"}}.dump(), 400, "servidor não encontrado"},
      {"{not json", 400, ""},
      {Json{{"name", "x"}, {"server_id", id}, {"database", "no_such_db_zs"}, {"profile_id", "p"}}.dump(), 400,
       "falha na conexão com o banco de dados: "},
      {Json{{"name", ""}, {"server_id", id}, {"database", erp_.name()}, {"profile_id", "p"}}.dump(), 500, "nome é obrigatório"},
  };
  for (const auto& b : bad) {
    auto r = call("POST", "/connections", b.body);
    EXPECT_EQ(r.status, b.status) << b.body << " -> " << r.raw;
    ASSERT_TRUE(r.body.contains("error")) << r.raw;
    EXPECT_TRUE(startsWith(r.body["error"].get<std::string>(), b.error)) << r.raw;
  }
  // Only the two valid connections exist, so none of the rejected requests left a row behind.
  EXPECT_EQ(m_->ListConnections()->size(), 2u);  // nothing half-written
}

TEST_F(ConnectionEndpoints, PutCopiesExactlyTheListedFields) {
  std::string id = createServer();
  auto conn = createConnection(id, {{"profile_json", "{\"id\":\"x\"}"}});
  std::string cid = conn["id"];
  // Fields missing from the body are cleared to empty, while api_key, status and profile_json keep
  // their stored values even when sent.
  auto r = call("PUT", "/connections/" + cid, R"({"enabled": false, "api_key": "other", "status": "active"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  auto c = *m_->GetConnection(cid);
  EXPECT_EQ(c.Name, "");
  EXPECT_EQ(c.ServerID, "");
  EXPECT_EQ(c.Database, "");
  EXPECT_EQ(c.ProfileID, "");
  EXPECT_EQ(c.SyncMode, "");
  EXPECT_FALSE(c.Enabled);
  EXPECT_EQ(c.APIKey, "chave-secreta-123");
  EXPECT_EQ(c.ProfileJSON, "{\"id\":\"x\"}");
  EXPECT_EQ(c.Status, "stopped");

  EXPECT_EQ(call("PUT", "/connections/nope", "{}").status, 404);
  EXPECT_EQ(call("PUT", "/connections/" + cid, "[1,").status, 400);
}

TEST_F(ConnectionEndpoints, ServersEndpoints) {
  // Port 0 is rejected with a 500 and a message instead of a 400.
  auto bad = call("POST", "/servers", Json{{"name", "x"}, {"type", "mysql"}, {"host", "h"}, {"port", 0}, {"username", "u"}}.dump());
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body["error"], "porta inválida");
  EXPECT_EQ(call("POST", "/servers", "nope").status, 400);

  // These servers are created through the manager directly; the listing reports sync methods by
  // type: postgres gets cdc, trigger and polling, mariadb only trigger and polling.
  connection::Server pg;
  pg.Name = "pg"; pg.Type = "postgres"; pg.Host = "h"; pg.Port = 5432; pg.Username = "u";
  ASSERT_TRUE(m_->CreateServer(pg).ok());
  connection::Server mdb = pg;
  mdb.Name = "m"; mdb.Type = "mariadb";
  ASSERT_TRUE(m_->CreateServer(mdb).ok());
  auto list = call("GET", "/servers");
  ASSERT_EQ(list.status, 200);
  for (const auto& s : list.body) {
    if (s["type"] == "postgres") {
      EXPECT_EQ(s["sync_methods"], Json({"cdc", "trigger", "polling"}));
    } else if (s["type"] == "mariadb") {
      EXPECT_EQ(s["sync_methods"], Json({"trigger", "polling"}));
    }
  }
  // The update answers "updated", yet the stored name remains "pg".
  EXPECT_EQ(call("PUT", "/servers/" + pg.ID, R"({"name":"changed"})").body, (Json{{"status", "updated"}}));
  EXPECT_EQ(m_->GetServer(pg.ID)->Name, "pg");
  auto missing = call("GET", "/servers/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "server not found");

  std::string id = createServer();
  createConnection(id);
  // A server that still has a connection cannot be deleted (500 and the row remains); one without
  // connections is deleted.
  auto del = call("DELETE", "/servers/" + id);
  EXPECT_EQ(del.status, 500);
  EXPECT_TRUE(m_->GetServer(id).ok());
  EXPECT_EQ(call("DELETE", "/servers/" + pg.ID).body, (Json{{"status", "deleted"}}));
}

TEST_F(ConnectionEndpoints, RuntimeAndProbes) {
  std::string id = createServer();
  std::string cid = createConnection(id, {{"sync_mode", "polling"}})["id"];
  // Stats for an idle connection answer with running=false and the error text instead of counters.
  auto stats = call("GET", "/connections/" + cid + "/stats");
  EXPECT_EQ(stats.body, (Json{{"running", false}, {"error", "connection not running"}}));
  EXPECT_EQ(call("POST", "/connections/" + cid + "/pause").status, 500);

  EXPECT_EQ(call("POST", "/connections/" + cid + "/start").body, (Json{{"status", "started"}}));
  stats = call("GET", "/connections/" + cid + "/stats");
  EXPECT_EQ(stats.body["is_running"], true);
  EXPECT_EQ(stats.body["current_mode"], "polling");
  auto again = call("POST", "/connections/" + cid + "/start");
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body["error"], "connection already running");
  EXPECT_EQ(call("POST", "/connections/" + cid + "/pause").body, (Json{{"status", "paused"}}));
  EXPECT_EQ(call("POST", "/connections/" + cid + "/resume").body, (Json{{"status", "resumed"}}));
  EXPECT_EQ(call("POST", "/connections/" + cid + "/stop").body, (Json{{"status", "stopped"}}));
  EXPECT_EQ(call("POST", "/connections/nope/start").body["error"], "connection not found");

  // Starting with a profile id that is not known answers 404 "profile not found".
  std::string badProfile = createConnection(id, {{"profile_id", "unknown-profile"}})["id"];
  auto np = call("POST", "/connections/" + badProfile + "/start");
  EXPECT_EQ(np.status, 404);
  EXPECT_EQ(np.body["error"], "profile not found");

  auto probes = call("GET", "/connections/" + cid + "/probe-modes");
  ASSERT_EQ(probes.status, 200);
  EXPECT_EQ(probes.body["connection_id"], cid);
  ASSERT_EQ(probes.body["probes"].size(), 3u);
  // The probe list keeps its order, with polling last and available.
  EXPECT_EQ(probes.body["probes"][2], (Json{{"mode", "polling"}, {"available", true}}));
  EXPECT_EQ(call("GET", "/connections/nope/probe-modes").status, 404);
}

TEST_F(ConnectionEndpoints, TestAndResetSync) {
  std::string id = createServer();
  auto& db = erp_.db();
  ASSERT_TRUE(db.exec(bg(), "CREATE TABLE orcamento (id INT PRIMARY KEY, total DECIMAL(10,2))").ok());
  ASSERT_TRUE(db.exec(bg(), "INSERT INTO orcamento VALUES (1, 10), (2, 20), (3, 30)").ok());
  std::string cid = createConnection(id)["id"];

  // Before any table has a sync_timestamp column, reset-sync succeeds and reports zero records.
  auto none = call("POST", "/connections/" + cid + "/reset-sync");
  ASSERT_EQ(none.status, 200) << none.raw;
  EXPECT_EQ(none.body, (Json{{"success", true},
                             {"message", "Coluna sync_timestamp não existe. Nenhum reset necessário."},
                             {"records_reset", 0}}));

  // The first test call creates the sync_timestamp column on the ERP table; the second only
  // detects it.
  auto test = call("POST", "/connections/test", Json{{"server_id", id}, {"database", erp_.name()}}.dump());
  ASSERT_EQ(test.status, 200) << test.raw;
  EXPECT_EQ(test.body["connected"], true);
  EXPECT_EQ(test.body["db_type"], "mariadb");
  EXPECT_EQ(test.body["sync_column_status"],
            (Json{{"exists", true}, {"can_create", true}, {"message", "Coluna criada automaticamente"}}));
  test = call("POST", "/connections/test", Json{{"server_id", id}, {"database", erp_.name()}}.dump());
  EXPECT_EQ(test.body["sync_column_status"]["message"], "Coluna sync_timestamp detectada");
  EXPECT_EQ(call("POST", "/connections/test", R"({"server_id":"nope"})").status, 404);
  EXPECT_EQ(call("POST", "/connections/test", "{").status, 400);

  // Three stamped rows and one saved watermark give records_reset=3 and watermarks_reset=1.
  ASSERT_TRUE(db.exec(bg(), "UPDATE orcamento SET sync_timestamp = NOW()").ok());
  ASSERT_TRUE(connection::SaveWatermark(m_->db(), cid, "vendas", std::chrono::system_clock::now(), "1", SysTime{}).ok());
  auto reset = call("POST", "/connections/" + cid + "/reset-sync");
  ASSERT_EQ(reset.status, 200) << reset.raw;
  EXPECT_EQ(reset.body["records_reset"], 3);
  EXPECT_EQ(reset.body["watermarks_reset"], 1);
  EXPECT_EQ(reset.body["message"], "3 registros marcados para ressincronização, 1 watermarks locais zerados");
  EXPECT_EQ(call("POST", "/connections/nope/reset-sync").status, 404);

  // Cloud sync needs an api_key (400 when the body is empty, "invalid request" when it is
  // malformed); with a key it answers 501, and cloud-status reports not_implemented.
  auto cs = call("POST", "/connections/" + cid + "/cloud-sync", "");
  EXPECT_EQ(cs.status, 400);
  EXPECT_EQ(cs.body["error"], "api_key is required");
  EXPECT_EQ(call("POST", "/connections/" + cid + "/cloud-sync", "[").body["error"], "invalid request");
  cs = call("POST", "/connections/" + cid + "/cloud-sync", R"({"api_key":"k-1234567890"})");
  EXPECT_EQ(cs.status, 501);
  EXPECT_TRUE(cs.body.contains("error"));
  EXPECT_EQ(call("GET", "/connections/" + cid + "/cloud-status").body, (Json{{"status", "not_implemented"}}));
}

}  // namespace
}  // namespace zs::api
