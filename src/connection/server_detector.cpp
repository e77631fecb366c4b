/*
 * Works out which database a server runs, its version and the sync methods it offers, and checks
 * which capture modes a connection's account can really use. DetectServerInfo opens a short-lived
 * connection, pings it, reads the version and builds the method list. UpdateServerWithDetection
 * copies that list into the Server in memory, and the Manager methods write the result to the
 * servers table. resolveEffectiveMode walks a chain of candidate modes through probeMode, which
 * opens its own connection on each call, while ProbeModes reports all three modes side by side.
 * Polling needs no probe, so it ends every chain.
 */
#include "connection/server_detector.h"

#include <algorithm>
#include <charconv>

#include "connection/manager.h"
#include "platform/plog.h"
#include "platform/text.h"

namespace zs::connection {

namespace {

// All queries and writes here run without a deadline; only the ping in DetectServerInfo gets one.
Context bg() { return Context::background(); }
SysTime now() { return std::chrono::system_clock::now(); }

// Bounds only the reachability ping; the version and variable queries after it have no time limit.
constexpr auto kPingTimeout = std::chrono::seconds(10);

// The first row's first column (or `col`), as text.
Result<std::string> scalarText(sql::DB& db, std::string_view q, const std::vector<sql::Value>& args = {}, size_t col = 0) {
  // Errors if the query fails, gives noRowsError on an empty result, and gives "missing column"
  // when the row has `col` or fewer columns. SHOW VARIABLES returns (name, value), so col 1
  // selects the value.
  auto rows = db.query(bg(), q, args);
  if (!rows.ok()) return rows.error();
  auto has = (*rows)->next();
  if (!has.ok()) return has.error();
  if (!*has) return noRowsError();
  const auto& row = (*rows)->row();
  if (row.size() <= col) return Error("missing column");
  return readText(row[col]);
}

// Unreadable counts count as zero: a server without these tables just lacks the permission.
int64_t countOrZero(sql::DB& db, std::string_view q, const std::vector<sql::Value>& args = {}) {
  // Any failure reads as zero: a query error, no row, or text that is not a number. Unlike toInt,
  // the end pointer is not checked, so a numeric prefix such as "12abc" yields 12.
  auto t = scalarText(db, q, args);
  if (!t.ok()) return 0;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), n);
  return ec == std::errc() ? n : 0;
}

// The whole text must be consumed: "10" gives 10, while "10a", "" and out-of-range values all give
// 0.
int toInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

bool contains(const std::vector<std::string>& v, std::string_view x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

// The reason key is left out when empty. ProbeModes sets Reason only on a failed probe.
Json toJson(const ModeProbe& p) {
  Json j = {{"mode", p.Mode}, {"available", p.Available}};
  if (!p.Reason.empty()) j["reason"] = p.Reason;
  return j;
}

// The error key appears only when detection recorded an error text.
Json toJson(const ServerDetectionResult& r) {
  Json j = {{"connected", r.Connected},
            {"db_version", r.DBVersion},
            {"db_type", r.DBType},
            {"sync_methods", r.SyncMethods}};
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

VersionNumber parseVersionNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && !(text[i] >= '0' && text[i] <= '9')) ++i;
  size_t start = i;
  // (\d+(?:\.\d+)*): a trailing dot without digits is not part of the match.
  while (i < text.size()) {
    if (text[i] >= '0' && text[i] <= '9') { ++i; continue; }
    // A dot is consumed only when a digit follows it, so "8." matches just "8" (major 8, minor 0).
    if (text[i] == '.' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') { ++i; continue; }
    break;
  }
  VersionNumber v;
  // Text with no digits at all leaves both parts at 0.
  if (start == i) return v;
  auto parts = split(text.substr(start, i - start), '.');
  if (parts.size() > 0) v.major = toInt(parts[0]);
  if (parts.size() > 1) v.minor = toInt(parts[1]);
  return v;
}

bool canCaptureChanges(std::string_view dbType, std::string_view versionText) {
  auto v = parseVersionNumber(versionText);
  if (dbType == "mariadb") return v.major >= 10;
  return v.major > 5 || (v.major == 5 && v.minor > 5);
}

// Prefers CDC, then Trigger, from whatever the list holds. An empty list still gets Trigger.
std::string recommendedMode(const std::vector<std::string>& methods) {
  if (contains(methods, syncmode::CDC)) return syncmode::CDC;
  if (contains(methods, syncmode::Trigger)) return syncmode::Trigger;
  if (!methods.empty()) return methods.front();
  return syncmode::Trigger;
}

// There are two kinds of failure. If open or ping fails, both result.Error and err are set. If the
// version query fails, only result.Error is set, and Connected stays true, so callers see a
// successful detection that carries an error text. A server type other than mysql or postgres
// comes back connected, with no type and no methods.
DetectionOutcome DetectServerInfo(const Server& server, std::string_view database) {
  DetectionOutcome out;
  auto opened = sql::open(server.Type, server.GetDSN(database));
  if (!opened.ok()) {
    out.result.Error = opened.error().text();
    out.err = Error::wrap("open connection", opened.error());
    return out;
  }
  auto db = *opened;
  // Closes the connection on every return path, including the early returns after a failed ping or
  // version query.
  struct Closer {
    sql::DB& d;
    ~Closer() { d.close(); }
  } closer{*db};

  if (auto st = db->ping(Context::withTimeout(bg(), kPingTimeout)); !st.ok()) {
    out.result.Error = st.error().text();
    out.err = Error::wrap("ping database", st.error());
    return out;
  }
  auto& r = out.result;
  r.Connected = true;
  r.SyncMethods = {};
  if (server.Type == "mysql") {
    auto version = scalarText(*db, "SELECT VERSION()");
    if (!version.ok()) {
      r.Error = "cannot get version: " + version.error().text();
      return out;
    }
    r.DBVersion = *version;
    r.DBType = toLower(*version).find("mariadb") != std::string::npos ? "mariadb" : "mysql";
    // This is the baseline for MySQL-family servers. CDC is added in front only when the version
    // qualifies and log_bin reads ON.
    r.SyncMethods = {syncmode::Trigger, syncmode::Polling};
    if (canCaptureChanges(r.DBType, *version)) {
      // If the variable cannot be read, the method list quietly keeps the baseline instead of
      // failing detection.
      auto logBin = scalarText(*db, "SHOW VARIABLES LIKE 'log_bin'", {}, 1);
      if (logBin.ok() && toLower(*logBin) == "on") r.SyncMethods = {syncmode::CDC, syncmode::Trigger, syncmode::Polling};
    }
  } else if (server.Type == "postgres") {
    auto version = scalarText(*db, "SELECT version()");
    if (!version.ok()) {
      r.Error = "cannot get version: " + version.error().text();
      return out;
    }
    r.DBVersion = *version;
    r.DBType = "postgres";
    // Postgres is always offered CDC; no server setting is checked here.
    r.SyncMethods = {syncmode::CDC, syncmode::Trigger, syncmode::Polling};
  }
  return out;
}

// LastDetectedAt is stamped even when the result carries only an error, so it records the time of
// the attempt, not of a successful detection.
void UpdateServerWithDetection(Server& server, const ServerDetectionResult* result) {
  if (!result) return;
  server.DBVersion = result->DBVersion;
  server.DBTypeDetected = result->DBType;
  server.SyncMethods = result->SyncMethods;
  server.DetectionError = result->Error;
  server.LastDetectedAt = now();
}

// ---- Manager: detection and probing ----------------------------------------------------------

Result<ServerDetectionResult> Manager::TestAndDetectServer(Server& server, std::string_view database) {
  // A failed open or ping returns the error and leaves the server record untouched. Otherwise the
  // record is updated in memory, and it is written to the table only when it already has an ID.
  auto out = DetectServerInfo(server, database);
  if (out.err) return *out.err;
  if (!server.ID.empty()) {
    UpdateServerWithDetection(server, &out.result);
    auto r = db().exec(bg(),
                       "UPDATE servers SET db_version = ?, db_type_detected = ?, detection_error = ?, "
                       "last_detected_at = ? WHERE id = ?",
                       {sql::Value::bytes(server.DBVersion), sql::Value::bytes(server.DBTypeDetected),
                        sql::Value::bytes(server.DetectionError), timeArg(server.LastDetectedAt),
                        sql::Value::bytes(server.ID)});
    // A failed write is only logged; the caller still receives the detection result.
    if (!r.ok()) ZLOG("[Manager] Failed to update server detection info: {}", r.error());
  }
  return out.result;
}

// A null result is a successful no-op. The timestamp is taken at write time, not at detection.
Status Manager::UpdateServerDetection(const std::string& serverID, const ServerDetectionResult* result) {
  if (!result) return {};
  auto r = db().exec(bg(),
                     "UPDATE servers SET db_version = ?, db_type_detected = ?, detection_error = ?, "
                     "last_detected_at = ? WHERE id = ?",
                     {sql::Value::bytes(result->DBVersion), sql::Value::bytes(result->DBType),
                      sql::Value::bytes(result->Error), timeArg(now()), sql::Value::bytes(serverID)});
  if (!r.ok()) return r.error();
  return {};
}

// Polling passes without connecting. CDC and Trigger each open a fresh connection and check MySQL
// system variables and information_schema privilege rows.
Status Manager::probeMode(const Connection& c, std::string_view mode) {
  if (mode == syncmode::Polling) return {};
  if (!c.Server) return Error("servidor não carregado");
  auto opened = sql::open(c.Server->Type, c.Server->GetDSN(c.Database));
  if (!opened.ok()) return Error::wrap("abrir conexão", opened.error());
  auto db = *opened;
  struct Closer {
    sql::DB& d;
    ~Closer() { d.close(); }
  } closer{*db};

  if (mode == syncmode::CDC) {
    // log_bin may read back as "1" or "ON", and the code accepts both. binlog_format must be
    // exactly "ROW".
    auto rows = db->query(bg(), "SELECT @@log_bin, @@binlog_format");
    std::string logBin, format;
    // Gathers query, cursor and shape errors into one Status, so each of them is wrapped with the
    // same "query binlog config" label.
    auto read = [&]() -> Status {
      if (!rows.ok()) return rows.error();
      auto has = (*rows)->next();
      if (!has.ok()) return has.error();
      if (!*has) return noRowsError();
      const auto& row = (*rows)->row();
      if (row.size() < 2) return Error("missing column");
      logBin = readText(row[0]);
      format = readText(row[1]);
      return {};
    };
    if (auto st = read(); !st.ok()) return Error::wrap("query binlog config", st.error());
    if (logBin != "1" && logBin != "ON") return errorf("log_bin={} (precisa ON)", logBin);
    if (format != "ROW") return errorf("binlog_format={} (precisa ROW)", format);
    // Any one of the three global privileges is enough. A zero count, including one from an
    // unreadable table, is treated as missing permission.
    int64_t n = countOrZero(*db,
                            "SELECT COUNT(*) FROM information_schema.user_privileges WHERE privilege_type IN "
                            "('REPLICATION SLAVE', 'REPLICATION CLIENT', 'SUPER')");
    if (n == 0) return Error("sem permissão REPLICATION SLAVE/CLIENT");
    return {};
  }
  if (mode == syncmode::Trigger) {
    // First looks for a TRIGGER grant on this database or on '*'. If there is none, a global SUPER
    // privilege is accepted instead.
    int64_t n = countOrZero(*db,
                            "SELECT COUNT(*) FROM information_schema.schema_privileges WHERE privilege_type = 'TRIGGER' "
                            "AND (table_schema = ? OR table_schema = '*')",
                            {sql::Value::bytes(c.Database)});
    if (n == 0)
      n = countOrZero(*db, "SELECT COUNT(*) FROM information_schema.user_privileges WHERE privilege_type = 'SUPER'");
    if (n == 0) return errorf("sem permissão TRIGGER no banco {}", c.Database);
    return {};
  }
  // Any other mode name passes. resolveEffectiveMode sends only CDC, Trigger and Polling.
  return {};
}

// Returns a (mode, reason) pair; the reason is empty when the requested mode passes, or when
// Auto's first choice passes. For example, with Auto requested, CDC failing and Trigger passing,
// the result is Trigger with "<cdc> indisponível: … — <trigger> foi o 1º que passou no probe". An
// unknown mode goes to Polling without any probe.
std::pair<std::string, std::string> Manager::resolveEffectiveMode(const Connection& c, const std::string& requested) {
  if (requested == syncmode::Polling) return {syncmode::Polling, ""};
  std::vector<std::string> candidates;
  if (requested == syncmode::Auto || requested == syncmode::CDC)
    candidates = {syncmode::CDC, syncmode::Trigger, syncmode::Polling};
  else if (requested == syncmode::Trigger)
    candidates = {syncmode::Trigger, syncmode::Polling};
  else
    return {syncmode::Polling, fmt::format("modo {} desconhecido — usando Polling", goQuote(requested))};

  // Keeps only the most recent failure. If both CDC and Trigger fail, the reason quotes only
  // Trigger's error.
  std::string lastErr;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& cand = candidates[i];
    if (auto st = probeMode(c, cand); !st.ok()) {
      lastErr = fmt::format("{} indisponível: {}", cand, st.error().text());
      ZLOG("[Manager] resolveEffectiveMode: {} falhou: {}", cand, st.error());
      continue;
    }
    if (cand == requested || (requested == syncmode::Auto && i == 0)) return {cand, ""};
    if (requested == syncmode::Auto) return {cand, fmt::format("{} — {} foi o 1º que passou no probe", lastErr, cand)};
    return {cand, fmt::format("fallback: {} (requisitado={})", lastErr, requested)};
  }
  return {syncmode::Polling, lastErr};  // unreachable: polling always passes
}

// Loads the connection once, then probes all three modes whatever happens. Each of CDC and Trigger
// opens its own connection.
Result<std::vector<ModeProbe>> Manager::ProbeModes(const std::string& connectionID) {
  auto c = GetConnection(connectionID);
  if (!c.ok()) return c.error();
  std::vector<ModeProbe> probes;
  for (const char* mode : {syncmode::CDC, syncmode::Trigger, syncmode::Polling}) {
    ModeProbe p{mode, true, ""};
    if (auto st = probeMode(*c, mode); !st.ok()) {
      p.Available = false;
      p.Reason = st.error().text();
    }
    probes.push_back(std::move(p));
  }
  return probes;
}

// Also bumps updated_at. A failed write is only logged, so the caller cannot tell that the mode
// was not stored.
void Manager::updateEffectiveMode(const std::string& connectionID, const std::string& mode, const std::string& reason) {
  auto r = db().exec(bg(), "UPDATE connections SET effective_mode = ?, effective_mode_reason = ?, updated_at = ? WHERE id = ?",
                     {sql::Value::bytes(mode), sql::Value::bytes(reason), timeArg(now()), sql::Value::bytes(connectionID)});
  if (!r.ok()) ZLOG("[Manager] updateEffectiveMode: {}", r.error());
}

}  // namespace zs::connection
