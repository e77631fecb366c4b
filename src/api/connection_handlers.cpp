/*
 * Serves the server and connection endpoints by turning each request into calls on the connection
 * Manager and each result into a JSON reply or an error status. Request bodies pass through
 * decodeObject and the serverFromJson or connectionFromJson binders. Replies go through serverJson
 * or connectionJson, which set the password field to an empty string. Creating a connection and
 * testing one both run TestAndDetectServer against the database before anything is stored or
 * reported, and testing also checks, and may create, the sync_timestamp column on table orcamento.
 * registerConnectionHandlers is the only entry point; the rest is reached through route lambdas
 * that capture the Manager pointer.
 */
#include "api/connection_handlers.h"

#include <algorithm>
#include <thread>

#include "api/server.h"
#include "connection/manager.h"
#include "connection/server_detector.h"
#include "connection/watermark.h"
#include "platform/plog.h"
#include "platform/text.h"
#include "profile/model.h"

namespace zs::api {

namespace {

using connection::Connection;
using connection::Manager;
namespace syncmode = connection::syncmode;

// The database calls made by these handlers use a background context with no deadline or
// cancellation of their own.
Context bg() { return Context::background(); }
const char* boolText(bool b) { return b ? "true" : "false"; }

Response statusReply(const char* word) { return jsonReply(200, Json{{"status", word}}); }

bool contains(const std::vector<std::string>& v, std::string_view x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// A parse failure and a non-object body both come back as errors, so callers can answer 400 with
// the error's text.
Result<Json> decodeObject(const Request& req) {
  auto j = parseJson(req.body);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return Error("request body must be a JSON object");
  return *j;
}

// Shows part of a key: ten characters at most, and never more than half of it.
std::string maskedKey(std::string_view key) {
  // For a 32-character key, min(10, 16) gives 10 characters plus "..."; for a 6-character key,
  // min(10, 3) gives 3 characters.
  size_t n = std::min<size_t>(10, key.size() / 2);
  return std::string(key.substr(0, n)) + "...";
}

// The connection's own profile document, else the built-in one it names.
Result<profile::Profile> resolveProfile(const Connection& c, const char* who) {
  // A ProfileJSON that fails to parse is logged and then falls through to the built-in profile, so
  // a malformed document does not fail the request by itself.
  if (!c.ProfileJSON.empty()) {
    ZLOG("[API] {}: parsing profile from JSON", who);
    auto p = profile::FromJSON(c.ProfileJSON);
    if (p.ok()) return *p;
    ZLOG("[API] {}: failed to parse profile JSON: {}", who, p.error());
  } else {
    // The caller name only picks the wording of the log line; both branches go on to the built-in
    // lookup.
    ZLOG("[API] {}: {}", who,
         std::string_view(who) == "startConnection" ? "no profile JSON, using built-in profile" : "no profile JSON, using built-in");
  }
  return profile::GetBuiltInProfile(c.ProfileID);
}

// The password is set to an empty string in the reply only; the Server value itself is left
// unchanged.
Json serverJson(const connection::Server& s) {
  Json j = toJson(s);
  j["password"] = "";
  return j;
}

Json connectionJson(const Connection& c) {
  Json j = toJson(c);
  // The password is blanked only when the connection's JSON carries a nested "server" object.
  if (j.contains("server") && j["server"].is_object()) j["server"]["password"] = "";
  return j;
}

// The outcome of the sync column check in testConnection: canCreate is set only when this check
// created the column itself.
struct SyncColumnStatus {
  bool exists = false;
  bool canCreate = false;
  std::string message;
};

Json toJson(const SyncColumnStatus& s) {
  return {{"exists", s.exists}, {"can_create", s.canCreate}, {"message", s.message}};
}

// Counts matching rows in information_schema for the current database, with the table and column
// passed as bound parameters. A query with no result row counts as "column absent" rather than as
// an error.
Result<bool> columnExistsInDB(sql::DB& db, std::string_view table, std::string_view column) {
  auto rows = db.query(bg(),
                       "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() "
                       "AND table_name = ? AND column_name = ?",
                       {sql::Value::bytes(std::string(table)), sql::Value::bytes(std::string(column))});
  if (!rows.ok()) return rows.error();
  auto has = (*rows)->next();
  if (!has.ok()) return has.error();
  if (!*has) return false;
  return connection::readInt((*rows)->row()[0]) > 0;
}

// Opens its own connection with the server's DSN for `database` and closes it before returning. A
// connection or query failure is reported only through the message, with both flags left false.
SyncColumnStatus checkSyncColumn(const connection::Server& server, const std::string& database) {
  SyncColumnStatus st;
  auto opened = sql::open(server.Type, server.GetDSN(database));
  if (!opened.ok()) {
    st.message = "Não foi possível conectar para verificar";
    return st;
  }
  auto db = *opened;
  auto exists = columnExistsInDB(*db, "orcamento", "sync_timestamp");
  if (!exists.ok()) {
    st.message = "Não foi possível consultar information_schema";
  } else if (*exists) {
    st.exists = true;
    st.message = "Coluna sync_timestamp detectada";
  } else if (auto r = db->exec(bg(), "ALTER TABLE orcamento ADD COLUMN sync_timestamp DATETIME NULL"); !r.ok()) {
    st.message = "Coluna não existe e não foi possível criar. O sync funcionará sem controle de duplicatas.";
  } else {
    st.exists = st.canCreate = true;
    st.message = "Coluna criada automaticamente";
  }
  db->close();
  return st;
}

// ---- servers --------------------------------------------------------------------------------

void registerServerRoutes(Server& s, Manager* m) {
  s.Handle("GET", "/servers", [m](Ctx&) {
    auto list = m->ListServers();
    if (!list.ok()) {
      ZLOG("[API] ListServers: ERROR: {}", list.error());
      return errorReply(500, list.error().text());
    }
    Json out = Json::array();
    for (const auto& srv : *list) {
      Json j = serverJson(srv);
      // A server with no stored methods gets a default list in the reply: mysql, mssql and
      // postgres get cdc, trigger and polling, every other type gets only trigger and polling.
      if (srv.SyncMethods.empty()) {
        bool full = srv.Type == "mysql" || srv.Type == "mssql" || srv.Type == "postgres";
        j["sync_methods"] = full ? std::vector<std::string>{"cdc", "trigger", "polling"}
                                 : std::vector<std::string>{"trigger", "polling"};
      }
      out.push_back(std::move(j));
    }
    ZLOG("[API] ListServers: returned {} servers", list->size());
    return jsonReply(200, out);
  });

  s.Handle("POST", "/servers", [m](Ctx& c) {
    auto body = decodeObject(c.req);
    // A body that is not a JSON object and a body that fails to bind both end in the same 400
    // reply.
    Result<connection::Server> srv = body.ok() ? connection::serverFromJson(*body) : Result<connection::Server>(body.error());
    if (!srv.ok()) {
      ZLOG("[API] CreateServer: bind error: {}", srv.error());
      return errorReply(400, srv.error().text());
    }
    ZLOG("[API] CreateServer: creating server name={} type={} host={}:{}", srv->Name, srv->Type, srv->Host, srv->Port);
    if (auto st = m->CreateServer(*srv); !st.ok()) {
      ZLOG("[API] CreateServer: ERROR creating server: {}", st.error());
      return errorReply(500, st.error().text());
    }
    ZLOG("[API] CreateServer: server created id={}", srv->ID);
    // Detection may wait up to the connect timeout; the reply does not.
    m->runInBackground([m, copy = *srv]() mutable {
      auto r = m->TestAndDetectServer(copy, "");
      if (!r.ok()) {
        ZLOG("[API] Server detection failed for {}: {}", copy.ID, r.error());
        return;
      }
      ZLOG("[API] Server detected: {} {}, methods: {}", r->DBType, r->DBVersion, listText(r->SyncMethods));
    });
    // The 201 reply goes out before detection has finished, so its fields do not include any
    // detection results.
    return jsonReply(201, serverJson(*srv));
  });

  s.Handle("GET", "/servers/:id", [m](Ctx& c) {
    auto srv = m->GetServer(c.param("id"));
    if (!srv.ok()) return errorReply(404, "server not found");
    return jsonReply(200, serverJson(*srv));
  });

  s.Handle("PUT", "/servers/:id", [](Ctx&) { return statusReply("updated"); }, Exec::Inline);

  s.Handle("DELETE", "/servers/:id", [m](Ctx& c) {
    std::string id = c.param("id");
    ZLOG("[API] DeleteServer: id={}", id);
    if (auto st = m->DeleteServer(id); !st.ok()) {
      ZLOG("[API] DeleteServer: error: {}", st.error());
      return errorReply(500, st.error().text());
    }
    ZLOG("[API] DeleteServer: success");
    return statusReply("deleted");
  });
}

// ---- connections ----------------------------------------------------------------------------

Response createConnection(Manager* m, Ctx& c) {
  // Binds the body, checks that the server exists, tests the database and stores the detected
  // type, version and methods on the connection before saving it. Any failure before
  // CreateConnection leaves nothing stored.
  auto body = decodeObject(c.req);
  Result<Connection> parsed = body.ok() ? connection::connectionFromJson(*body) : Result<Connection>(body.error());
  if (!parsed.ok()) {
    ZLOG("[API] CreateConnection error: {}", parsed.error());
    return errorReply(400, parsed.error().text());
  }
  Connection conn = std::move(*parsed);
  ZLOG("[API] CreateConnection: received profile_id={} (len={}), profile_json_len={}", goQuote(conn.ProfileID),
       conn.ProfileID.size(), conn.ProfileJSON.size());
  ZLOG("[API] CreateConnection: name={}, server_id={}, database={}, profile_id={}, profile_version={}, sync_mode={}, "
       "enabled={}, worker_id={}",
       conn.Name, conn.ServerID, conn.Database, goQuote(conn.ProfileID), goQuote(conn.ProfileVersion), conn.SyncMode,
       boolText(conn.Enabled), goQuote(conn.WorkerID));
  // An unknown server_id is treated as a bad request body, so it gets 400 rather than 404.
  auto srv = m->GetServer(conn.ServerID);
  if (!srv.ok()) {
    ZLOG("[API] CreateConnection: server not found: {}", srv.error());
    return errorReply(400, "servidor não encontrado");
  }
  ZLOG("[API] CreateConnection: testing connection to server {} (database: {})", srv->Name, conn.Database);
  // This runs inside the request, so the reply waits for the database test to succeed or fail.
  auto det = m->TestAndDetectServer(*srv, conn.Database);
  if (!det.ok()) {
    ZLOG("[API] CreateConnection: connection test failed: {}", det.error());
    return errorReply(400, "falha na conexão com o banco de dados: " + det.error().text());
  }
  ZLOG("[API] CreateConnection: connection successful, detected {} {} with methods: {}", det->DBType, det->DBVersion,
       listText(det->SyncMethods));
  conn.DBVersion = det->DBVersion;
  conn.DBTypeDetected = det->DBType;
  conn.SyncMethods = det->SyncMethods;
  conn.RecommendedMode = connection::recommendedMode(det->SyncMethods);
  // An empty mode or the Auto mode is replaced by the mode recommended from the detected methods;
  // any explicit mode is kept even if it is not in that list.
  if (conn.SyncMode.empty() || conn.SyncMode == syncmode::Auto) {
    conn.SyncMode = conn.RecommendedMode;
    ZLOG("[API] CreateConnection: auto-detected mode set to {}", conn.SyncMode);
  }
  // A new connection is always saved as enabled, whatever the body asked for.
  if (!conn.Enabled) {
    ZLOG("[API] CreateConnection: enabling connection by default");
    conn.Enabled = true;
  }
  if (auto st = m->CreateConnection(conn); !st.ok()) {
    ZLOG("[API] CreateConnection error: {}", st.error());
    return errorReply(500, st.error().text());
  }
  return jsonReply(201, connectionJson(conn));
}

Response testConnection(Manager* m, Ctx& c) {
  auto body = decodeObject(c.req);
  if (!body.ok()) return errorReply(400, body.error().text());
  std::string serverID, database;
  // A null or missing server_id or database stays empty; a value of any other non-string type is a
  // 400.
  if (const Json* v = findKeyFold(*body, "server_id"); v && !v->is_null()) {
    if (!v->is_string()) return errorReply(400, "server_id must be a string");
    serverID = v->get<std::string>();
  }
  if (const Json* v = findKeyFold(*body, "database"); v && !v->is_null()) {
    if (!v->is_string()) return errorReply(400, "database must be a string");
    database = v->get<std::string>();
  }
  auto srv = m->GetServer(serverID);
  if (!srv.ok()) return errorReply(404, "server not found");
  auto det = m->TestAndDetectServer(*srv, database);
  // A failed database test is a normal outcome here, so it answers 200 with connected false and
  // the error text.
  if (!det.ok()) return jsonReply(200, Json{{"connected", false}, {"error", det.error().text()}});
  // A failure to save the detection result is only logged; the test result is still returned.
  if (auto st = m->UpdateServerDetection(srv->ID, &*det); !st.ok())
    ZLOG("[API] Failed to update server detection: {}", st.error());
  // This check may add the sync_timestamp column to orcamento, so a connection test can change the
  // database schema.
  auto column = checkSyncColumn(*srv, database);
  return jsonReply(200, Json{{"connected", true},
                             {"db_type", det->DBType},
                             {"db_version", det->DBVersion},
                             {"sync_methods", det->SyncMethods},
                             {"recommended", connection::recommendedMode(det->SyncMethods)},
                             {"supports_cdc", contains(det->SyncMethods, syncmode::CDC)},
                             {"detection_error", det->Error},
                             {"sync_column_status", toJson(column)}});
}

// Only name, server, database, profile id, sync mode and enabled are taken from the body. Every
// other field, such as the detection results and ProfileJSON, keeps its stored value.
Response updateConnection(Manager* m, Ctx& c) {
  auto stored = m->GetConnection(c.param("id"));
  if (!stored.ok()) return errorReply(404, "connection not found");
  auto body = decodeObject(c.req);
  Result<Connection> in = body.ok() ? connection::connectionFromJson(*body) : Result<Connection>(body.error());
  if (!in.ok()) return errorReply(400, in.error().text());
  Connection conn = std::move(*stored);
  conn.Name = in->Name;
  conn.ServerID = in->ServerID;
  conn.Database = in->Database;
  conn.ProfileID = in->ProfileID;
  conn.SyncMode = in->SyncMode;
  conn.Enabled = in->Enabled;
  if (auto st = m->UpdateConnection(conn); !st.ok()) return errorReply(500, st.error().text());
  return jsonReply(200, connectionJson(conn));
}

Response startConnection(Manager* m, Ctx& c) {
  std::string id = c.param("id");
  ZLOG("[API] startConnection: id={}", id);
  auto conn = m->GetConnection(id);
  if (!conn.ok()) {
    ZLOG("[API] startConnection: connection not found: {}", conn.error());
    return errorReply(404, "connection not found");
  }
  ZLOG("[API] startConnection: connection found, profile_id={}, has_profile_json={}", conn->ProfileID,
       boolText(!conn->ProfileJSON.empty()));
  auto prof = resolveProfile(*conn, "startConnection");
  if (!prof.ok()) {
    ZLOG("[API] startConnection: profile not found: {}", prof.error());
    return errorReply(404, "profile not found");
  }
  ZLOG("[API] startConnection: profile found, starting...");
  if (auto st = m->StartConnection(id, *prof); !st.ok()) {
    ZLOG("[API] startConnection: start error: {}", st.error());
    return errorReply(500, st.error().text());
  }
  return statusReply("started");
}

Response resetSync(Manager* m, Ctx& c) {
  std::string id = c.param("id");
  ZLOG("[API] resetSyncTimestamp: connection={}", id);
  auto conn = m->GetConnection(id);
  if (!conn.ok()) return errorReply(404, "connection not found");
  // The DSN comes from the connection's loaded server, so a connection whose server was not loaded
  // cannot be reset.
  if (!conn->Server) return errorReply(400, "server not loaded");
  auto opened = sql::open(conn->Server->Type, conn->Server->GetDSN(conn->Database));
  if (!opened.ok()) return errorReply(500, "cannot connect to database");
  auto db = *opened;
  // Closes the database on every return path below, including the early error replies.
  struct Closer {
    sql::DB& d;
    ~Closer() { d.close(); }
  } closer{*db};
  auto exists = columnExistsInDB(*db, "orcamento", "sync_timestamp");
  if (!exists.ok()) {
    ZLOG("[API] resetSyncTimestamp: falha ao checar coluna: {}", exists.error());
    return errorReply(500, exists.error().text());
  }
  // A missing column counts as success with zero records reset, and the local watermarks are left
  // untouched.
  if (!*exists)
    return jsonReply(200, Json{{"success", true},
                               {"message", "Coluna sync_timestamp não existe. Nenhum reset necessário."},
                               {"records_reset", 0}});
  // Clears sync_timestamp on every row of orcamento, not only on rows tied to this connection, so
  // every row is sent again.
  auto r = db->exec(bg(), "UPDATE orcamento SET sync_timestamp = NULL");
  if (!r.ok()) {
    ZLOG("[API] resetSyncTimestamp error: {}", r.error());
    return errorReply(500, r.error().text());
  }
  int64_t n = r->rowsAffected;
  ZLOG("[API] resetSyncTimestamp: {} records reset", n);
  int64_t wm = 0;
  // A failure to reset the watermarks is only logged; the reply still reports success, with a
  // watermark count of 0.
  if (auto w = connection::ResetWatermarksForConnection(m->db(), id); !w.ok())
    ZLOG("[API] resetSyncTimestamp: watermark reset falhou: {}", w.error());
  else
    wm = *w;
  ZLOG("[API] resetSyncTimestamp: {} watermarks locais zerados", wm);
  return jsonReply(200, Json{{"success", true},
                             {"message", fmt::format("{} registros marcados para ressincronização, {} watermarks locais zerados", n, wm)},
                             {"records_reset", n},
                             {"watermarks_reset", wm}});
}

// Checks the body, the key, the connection and its profile in that order, so each kind of mistake
// gets its own 400 or 404 before the final 501.
Response startCloudSync(Manager* m, Ctx& c) {
  std::string apiKey;
  // An empty body is a request without a key, not a malformed one.
  if (!trimSpace(c.req.body).empty()) {
    auto body = decodeObject(c.req);
    if (!body.ok()) return errorReply(400, "invalid request");
    if (const Json* v = findKeyFold(*body, "api_key"); v && !v->is_null()) {
      if (!v->is_string()) return errorReply(400, "invalid request");
      apiKey = v->get<std::string>();
    }
  }
  // A missing body, an empty body and a null key all end here with the same 400.
  if (apiKey.empty()) return errorReply(400, "api_key is required");
  std::string id = c.param("id");
  ZLOG("[API] startCloudSync: connection={}, api_key={}", id, maskedKey(apiKey));
  auto conn = m->GetConnection(id);
  if (!conn.ok()) return errorReply(404, "connection not found");
  auto prof = resolveProfile(*conn, "startCloudSync");
  if (!prof.ok()) {
    ZLOG("[API] startCloudSync: profile not found: {}", prof.error());
    return errorReply(404, "profile not found");
  }
  // Refused rather than claiming a run that nothing would perform.
  return errorReply(501, "ingest legado ainda não disponível nesta versão");
}

void registerConnectionRoutes(Server& s, Manager* m) {
  s.Handle("GET", "/connections", [m](Ctx&) {
    auto list = m->ListConnections();
    if (!list.ok()) return errorReply(500, list.error().text());
    Json out = Json::array();
    for (const auto& conn : *list) out.push_back(connectionJson(conn));
    return jsonReply(200, out);
  });
  s.Handle("POST", "/connections", [m](Ctx& c) { return createConnection(m, c); });
  s.Handle("GET", "/connections/:id", [m](Ctx& c) {
    auto conn = m->GetConnection(c.param("id"));
    if (!conn.ok()) return errorReply(404, "connection not found");
    return jsonReply(200, connectionJson(*conn));
  });
  s.Handle("PUT", "/connections/:id", [m](Ctx& c) { return updateConnection(m, c); });
  s.Handle("DELETE", "/connections/:id", [m](Ctx& c) {
    if (auto st = m->DeleteConnection(c.param("id")); !st.ok()) return errorReply(500, st.error().text());
    return statusReply("deleted");
  });
  s.Handle("POST", "/connections/:id/start", [m](Ctx& c) { return startConnection(m, c); });
  s.Handle("POST", "/connections/:id/stop", [m](Ctx& c) {
    std::string id = c.param("id");
    ZLOG("[API] stopConnection: id={}", id);
    if (auto st = m->StopConnection(id); !st.ok()) {
      ZLOG("[API] stopConnection: error: {}", st.error());
      return errorReply(500, st.error().text());
    }
    ZLOG("[API] stopConnection: stopped successfully");
    return statusReply("stopped");
  });
  s.Handle("POST", "/connections/:id/pause", [m](Ctx& c) {
    if (auto st = m->PauseConnection(c.param("id")); !st.ok()) return errorReply(500, st.error().text());
    return statusReply("paused");
  });
  s.Handle("POST", "/connections/:id/resume", [m](Ctx& c) {
    if (auto st = m->ResumeConnection(c.param("id")); !st.ok()) return errorReply(500, st.error().text());
    return statusReply("resumed");
  });
  s.Handle("GET", "/connections/:id/stats", [m](Ctx& c) {
    auto st = m->GetConnectionStats(c.param("id"));
    // An error from the stats call is answered with 200 and running false rather than with an
    // error status.
    if (!st.ok()) return jsonReply(200, Json{{"running", false}, {"error", st.error().text()}});
    return jsonReply(200, toJson(*st));
  });
  s.Handle("POST", "/connections/test", [m](Ctx& c) { return testConnection(m, c); });
  s.Handle("GET", "/connections/:id/probe-modes", [m](Ctx& c) {
    std::string id = c.param("id");
    auto probes = m->ProbeModes(id);
    // Any probe failure is answered as 404, whatever its cause.
    if (!probes.ok()) return errorReply(404, probes.error().text());
    Json list = Json::array();
    for (const auto& p : *probes) list.push_back(toJson(p));
    return jsonReply(200, Json{{"connection_id", id}, {"probes", list}});
  });
  s.Handle("POST", "/connections/:id/reset-sync", [m](Ctx& c) { return resetSync(m, c); });
  s.Handle("POST", "/connections/:id/cloud-sync", [m](Ctx& c) { return startCloudSync(m, c); });
  s.Handle("GET", "/connections/:id/cloud-status", [](Ctx&) { return statusReply("not_implemented"); }, Exec::Inline);
}

}  // namespace

void registerConnectionHandlers(Server& s) {
  Manager* m = s.connManager();
  // Without a connection Manager, none of the server or connection routes is registered, so these
  // paths are not served.
  if (!m) return;
  registerServerRoutes(s, m);
  registerConnectionRoutes(s, m);
}

}  // namespace zs::api
