/*
 * Forwards deletions captured by database triggers to the cloud service, then removes them from
 * the local deletion log. deletionLogTableDDL and deletionTriggerStatements produce the log table
 * and an AFTER DELETE trigger that copies each deleted row's key into it. DrainDeletionLog reads
 * up to kDrainBatchLimit log rows for the known source tables, groups their external IDs by
 * target, sends each group with SendDeletions, and calls deleteDrainedRows for that group only
 * after a successful send. A failed send or delete leaves the rows for the next drain, so the same
 * IDs can be sent more than once.
 */
#include "connection/deletion_drain.h"

#include "cloud/transport.h"
#include "connection/model.h"
#include "platform/plog.h"
#include "profile/model.h"

namespace zs::connection {

using namespace std::chrono;

void DrainLogger::operator()(const std::string& line) const {
  if (fn) fn(line);
  else ZLOG("{} {}", prefix, line);
}

std::string deletionLogTableDDL() {
  return "CREATE TABLE IF NOT EXISTS _zelto_deletion_log ("
         "id BIGINT AUTO_INCREMENT PRIMARY KEY, "
         "source_table VARCHAR(64) NOT NULL, "
         "external_id VARCHAR(128) NOT NULL, "
         "deleted_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, "
         "INDEX idx_source_table (source_table), "
         "INDEX idx_deleted_at (deleted_at)"
         ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
}

// Both names are validated because they are pasted into backquoted SQL, where identifiers cannot
// be bound as parameters. The table name is also stored as the quoted source_table literal, which
// is the value DrainDeletionLog matches against sourceToTarget.
Result<std::vector<std::string>> deletionTriggerStatements(const std::string& table, const std::string& key) {
  if (auto st = profile::validateIdentifier(table, "table"); !st) return st.error();
  if (auto st = profile::validateIdentifier(key, "deletion key"); !st) return st.error();
  return std::vector<std::string>{
      fmt::format("DROP TRIGGER IF EXISTS `trg_{}_zelto_delete`", table),
      fmt::format("CREATE TRIGGER `trg_{0}_zelto_delete` AFTER DELETE ON `{0}` FOR EACH ROW INSERT INTO "
                  "`_zelto_deletion_log` (source_table, external_id) VALUES ('{0}', OLD.`{1}`)",
                  table, key)};
}

// Builds one placeholder per id, e.g. three ids give "IN (?,?,?)", and deletes them in one
// statement under a 15-second timeout derived from ctx; an empty list runs no query.
Status deleteDrainedRows(const Context& ctx, sql::DB& db, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  std::string marks;
  std::vector<sql::Value> args;
  args.reserve(ids.size());
  for (auto id : ids) {
    marks += marks.empty() ? "?" : ",?";
    args.push_back(sql::Value::integer(id));
  }
  auto dctx = Context::withTimeout(ctx, seconds(15));
  auto r = db.exec(dctx, "DELETE FROM _zelto_deletion_log WHERE id IN (" + marks + ")", args);
  if (!r) return r.error();
  return {};
}

Result<DrainResult> DrainDeletionLog(const Context& ctx, sql::DB* db, const std::string& apiKey,
                                     const std::map<std::string, std::string>& sourceToTarget, const DrainLogger& log) {
  if (!db) return Error("db não conectado");
  if (apiKey.empty()) return Error("APIKey ausente");
  // No mapped source tables means nothing can be matched, so an empty result is returned without
  // touching the database.
  if (sourceToTarget.empty()) return DrainResult{};

  std::string marks;
  std::vector<sql::Value> args;
  for (auto& [src, tgt] : sourceToTarget) {
    marks += marks.empty() ? "?" : ",?";
    args.push_back(sql::Value::bytes(src));
  }
  auto rctx = Context::withTimeout(ctx, seconds(30));
  // ORDER BY id takes the oldest entries first, so a backlog larger than kDrainBatchLimit drains
  // over several calls.
  auto rows = db->query(rctx,
                        fmt::format("SELECT id, source_table, external_id FROM _zelto_deletion_log WHERE source_table "
                                    "IN ({}) ORDER BY id ASC LIMIT {}",
                                    marks, kDrainBatchLimit),
                        args);
  if (!rows) {
    const auto& t = rows.error().text();
    // A missing log table, recognised from the error text, counts as nothing to drain rather than
    // a failure.
    if (t.find("doesn't exist") != std::string::npos || t.find("Unknown table") != std::string::npos)
      return DrainResult{};
    return Error::wrap("select log", rows.error());
  }

  struct Group {
    std::vector<int64_t> ids;
    std::vector<std::string> externalIDs;
  };
  std::map<std::string, Group> groups;
  for (;;) {
    auto next = (*rows)->next();
    if (!next) return Error::wrap("select log", next.error());
    if (!*next) break;
    const auto& r = (*rows)->row();
    // Rows with a null or missing column are skipped and stay in the log; the id is taken from an
    // Int value or else parsed from its text.
    if (r.size() < 3 || r[0].isNull() || r[1].isNull() || r[2].isNull()) continue;
    int64_t id = r[0].kind == sql::Value::Kind::Int ? r[0].i : std::strtoll(r[0].s.c_str(), nullptr, 10);
    auto it = sourceToTarget.find(readText(r[1]));
    // Rows whose source table has no target, or an empty one, are skipped and stay in the log.
    if (it == sourceToTarget.end() || it->second.empty()) continue;
    auto& g = groups[it->second];
    g.ids.push_back(id);
    g.externalIDs.push_back(readText(r[2]));
  }
  (*rows)->close();

  DrainResult out;
  for (auto& [target, g] : groups) {
    auto resp = cloud::SendDeletions(cloud::deletionsClient(), apiKey, target, g.externalIDs, "trigger", "");
    if (!resp) {
      log(fmt::format("/{} send error ({} ids): {} — permanecem no log pra retry", target, g.externalIDs.size(),
                      resp.error().text()));
      continue;
    }
    // Only groups the service accepted are removed, and Drained and Applied grow only when both
    // the send and the delete succeed.
    if (auto st = deleteDrainedRows(ctx, *db, g.ids); !st) {
      log(fmt::format("/{} delete log rows: {}", target, st.error().text()));
      continue;
    }
    out.Drained += static_cast<int64_t>(g.ids.size());
    out.Applied += resp->Applied;
    log(fmt::format("/{} drained={} applied={} already={} not_found={}", target, g.ids.size(), resp->Applied,
                    resp->AlreadyDeleted, resp->NotFound));
  }
  return out;
}

}  // namespace zs::connection
