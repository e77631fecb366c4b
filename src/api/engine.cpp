/*
 * Provides IdleEngine, the stand-by sync engine that never runs. It reports no mappings, a zeroed
 * status, no last sync, and an error on any connection test, while still serving logs from the
 * shared activity log.
 */
#include "api/engine.h"

namespace zs::api {

Result<std::vector<config::TableMapping>> IdleEngine::DetectMappings() {
  return std::vector<config::TableMapping>{};
}

// Logs come from the process-wide activity logger, so they appear even though this engine never
// syncs.
std::vector<activity::LogEntry> IdleEngine::GetLogs(int count) { return activity::GetLogger().GetEntries(count); }

Json IdleEngine::GetStatus() {
  return Json{{"running", false},      {"paused", false},       {"records_read", 0}, {"records_sent", 0},
              {"records_synced", 0},   {"records_failed", 0},   {"bytes_sent", 0},   {"batches_sent", 0},
              {"current_table", ""},   {"progress", 0.0},       {"tables_count", 0}, {"last_sync", kZeroTime}};
}

Status IdleEngine::TestConnection(const config::DatabaseConfig&) {
  return Error("legacy engine not available");
}

std::shared_ptr<SyncEngineInterface> NewIdleEngine() { return std::make_shared<IdleEngine>(); }

}  // namespace zs::api
