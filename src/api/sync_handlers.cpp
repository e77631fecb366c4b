// The manual sync endpoints and the global cycle of the API server.
#include <thread>

#include "activity/logger.h"
#include "api/global_cycle.h"
#include "api/server.h"
#include "connection/telemetry.h"
#include "scheduler/interval.h"

namespace zs::api {

namespace {

// Floors to whole seconds before formatting, so an instant at 12:00:00.750 is written as 12:00:00.
std::string utcSeconds(SysTime t) { return formatRFC3339(std::chrono::floor<std::chrono::seconds>(t), true); }

// Only an integer above zero counts as set; 0, a float, a string or null lets telemetry fill the
// field.
bool positiveInt(const Json& v) { return v.is_number_integer() && v.get<int64_t>() > 0; }

// The engine's status with the preset pipeline's telemetry merged in.
Json mergedStatus(Json st, bool cycleRunning) {
  // A non-object status such as null or an array becomes an empty object, so the keys below can be
  // added.
  if (!st.is_object()) st = Json::object();
  auto t = connection::GetTelemetrySnapshot();
  // A true `running` from the engine is kept. Otherwise `running` becomes the telemetry flag or
  // the global cycle flag.
  if (!(st.contains("running") && st["running"].is_boolean() && st["running"].get<bool>()))
    st["running"] = t.Running || cycleRunning;
  // The telemetry time replaces last_sync only when that key is missing, not a string, empty, or
  // the zero time.
  if (t.LastSync) {
    auto it = st.find("last_sync");
    if (it == st.end() || !it->is_string() || it->get<std::string>().empty() ||
        it->get<std::string>() == "0001-01-01T00:00:00Z")
      st["last_sync"] = utcSeconds(*t.LastSync);
  }
  // For example, an engine tables_count of 0 with telemetry 7 becomes 7, while an engine value of
  // 3 stays 3.
  if (t.TablesCount > 0 && !positiveInt(st.value("tables_count", Json()))) st["tables_count"] = t.TablesCount;
  if (t.RecordsSynced > 0 && !positiveInt(st.value("records_synced", Json()))) st["records_synced"] = t.RecordsSynced;
  if (t.RecordsFailed > 0 && !positiveInt(st.value("records_failed", Json()))) st["records_failed"] = t.RecordsFailed;
  // A non-empty telemetry error always overwrites the engine's last_error.
  if (!t.LastError.empty()) {
    st["last_error"] = t.LastError;
    if (t.LastErrorAt) st["last_error_at"] = utcSeconds(*t.LastErrorAt);
  }
  // Progress comes from telemetry only while a table is current and the engine's progress is not a
  // positive float.
  if (!t.CurrentTable.empty()) {
    st["current_table"] = t.CurrentTable;
    auto p = st.value("progress", Json());
    if (!(p.is_number_float() && p.get<double>() > 0)) st["progress"] = *t.Progress;
  }
  // engine_runs is always overwritten with the current counters.
  auto runs = connection::GetEngineRuns();
  st["engine_runs"] = Json{{"fast_sync_runs", runs.FastSyncRuns},
                           {"preset_sync_runs", runs.PresetSyncRuns},
                           {"overlap_detected", runs.OverlapDetected}};
  return st;
}

}  // namespace

void Server::SyncAllEnabled() {
  // Without a connection manager, there is nothing to cycle over.
  if (!connManager_) return;
  // A new GlobalSync is built for each call and shares syncRunning, syncMu and syncCancel. It
  // reads the config through a callback, so it sees later POST /config changes.
  GlobalSync cycle(connManager_, [this] { return *currentConfig(); }, SyncFlag{syncRunning, syncMu, syncCancel});
  cycle.SyncAllEnabled();
}

void Server::registerSyncHandlers() {
  Handle("POST", "/sync/start", [this](Ctx&) {
    auto& log = activity::GetLogger();
    // A cycle already in progress gets 409; syncRunning is the flag shared with the global cycle.
    if (syncRunning.load() == 1) {
      log.Warn("Sincronização manual rejeitada: já existe um ciclo em andamento");
      return jsonReply(409, Json{{"status", "already_running"},
                                 {"error", "Sincronização já em andamento — aguarde terminar ou clique em Parar antes de "
                                           "iniciar outra"}});
    }
    log.Info("Sincronização manual solicitada via /sync/start");
    if (scheduler_) scheduler_->Reset();
    // The cycle runs on tasks_, so the request returns "started" at once; Stop cancels and waits
    // for these tasks.
    tasks_.spawn([this] { SyncAllEnabled(); });
    return statusReply("started");
  }, Exec::Inline);

  Handle("POST", "/sync/stop", [this](Ctx&) {
    {
      // syncCancel is called under syncMu, so it cannot be swapped while it runs. It is empty when
      // no cycle has set one.
      std::lock_guard lk(syncMu);
      if (syncCancel) syncCancel();
    }
    // The engine is stopped whether or not a cycle was cancelled.
    engine_->Stop();
    return statusReply("stopped");
  });

  Handle("POST", "/sync/pause", [this](Ctx&) {
    // Pause, resume and stats are optional engine capabilities found by dynamic_cast. An engine
    // without pause or resume gets 501.
    auto* p = dynamic_cast<Pausable*>(engine_.get());
    if (!p) return errorReply(501, "pause not supported");
    p->Pause();
    return statusReply("paused");
  });

  Handle("POST", "/sync/resume", [this](Ctx&) {
    auto* r = dynamic_cast<Resumable*>(engine_.get());
    if (!r) return errorReply(501, "resume not supported");
    r->Resume();
    return statusReply("resumed");
  });

  Handle("GET", "/sync/status", [this](Ctx&) {
    return jsonReply(200, mergedStatus(engine_->GetStatus(), syncRunning.load() == 1));
  });

  Handle("GET", "/sync/stats", [this](Ctx&) {
    if (auto* s = dynamic_cast<StatsProvider*>(engine_.get())) return jsonReply(200, s->GetStats());
    // An engine without StatsProvider answers /sync/stats with its plain status.
    return jsonReply(200, engine_->GetStatus());
  });
}

}  // namespace zs::api
