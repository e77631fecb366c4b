/*
 * Builds, starts and stops the worker for one connection. NewConnectionWorker opens and pings the
 * ERP database, then runs the engine check, undoing its work if either step fails. Start succeeds
 * only once while the worker context is live. It starts the deletion duties, whose bodies are
 * empty here, and emits Started. runSync wraps one sync in events and stats, and counts itself in
 * runs_ so that Stop can wait for it. Stop runs once: it cancels the context and stops the engine,
 * waits for runs_ to reach zero, then closes the engine and the database. Events go to an optional
 * bounded queue and are dropped when it is full.
 */
#include "connection/worker.h"

#include <thread>

#include "cloud/base.h"
#include "platform/plog.h"
#include "platform/text.h"

namespace zs::connection {

namespace {
constexpr auto kPingTimeout = std::chrono::seconds(10);
}

Result<std::shared_ptr<ConnectionWorker>> ConnectionWorker::NewConnectionWorker(Connection connection,
                                                                                 profile::Profile profile,
                                                                                 std::string mode,
                                                                                 std::shared_ptr<EventQueue> events) {
  std::shared_ptr<ConnectionWorker> w(new ConnectionWorker());
  w->connection_ = std::move(connection);
  w->profile_ = std::move(profile);
  w->syncMode_ = mode;
  w->events_ = std::move(events);
  w->ctx_ = Context::withCancel(Context::background());
  w->stats_.ConnectionID = w->connection_.ID;
  w->stats_.CurrentMode = mode;
  if (auto st = w->connect(); !st.ok()) {
    // Only the database step has run here, so cancelling the context is enough; on connect failure
    // no handle is kept.
    w->ctx_.cancel();
    return Error::wrap("connect", st.error());
  }
  if (auto st = w->createEngine(); !st.ok()) {
    // Stop closes the database handle that connect already stored in db_.
    w->Stop();
    return Error::wrap("create engine", st.error());
  }
  return w;
}

ConnectionWorker::~ConnectionWorker() {
  if (db_) db_->close();
}

Status ConnectionWorker::connect() {
  if (!connection_.Server) return Error("server not loaded");
  auto opened = sql::open(connection_.Server->Type, connection_.Server->GetDSN(connection_.Database));
  if (!opened.ok()) return opened.error();
  auto db = *opened;
  // The pool is limited to one open connection, no idle ones, and each connection lives at most
  // five minutes.
  db->setMaxOpenConns(1);
  db->setMaxIdleConns(0);
  db->setConnMaxLifetime(std::chrono::minutes(5));
  // The ping is bounded both by ten seconds and by the worker's own context.
  if (auto st = db->ping(Context::withTimeout(ctx_, kPingTimeout)); !st.ok()) {
    db->close();
    return st.error();
  }
  db_ = std::move(db);
  return {};
}

Status ConnectionWorker::createEngine() {
  // Binlog capture serves deletions only; table data of such a connection is synced like trigger.
  if (syncMode_ == syncmode::CDC) syncMode_ = syncmode::Trigger;
  // With the legacy engine off this succeeds while engine_ stays null, so syncTrigger would report
  // "engine not initialized"; with it on, creation always fails.
  if (!cloud::IsLegacyEngineEnabled()) {
    ZLOG("{} Fluxo otimizado — FastSyncEngine não criado (mode={}); sync via scheduler global", tag(), syncMode_);
    return {};
  }
  // Refuse rather than run a worker that would silently never sync.
  return Error("legacy table sync engine is not available in this build (unset ZELTO_SYNC_USE_LEGACY_ENGINE)");
}

Status ConnectionWorker::Start() {
  if (auto e = ctx_.err()) return Error::wrap("worker stopped", *e);
  int32_t expected = 0;
  // The compare-and-swap lets exactly one concurrent Start through; after Stop the cancelled
  // context refuses earlier.
  if (!running_.compare_exchange_strong(expected, 1)) return Error("already running");
  ZLOG("{} Fluxo otimizado — cron interno desativado; sync periódico via scheduler global (RunPresetSync)", tag());
  startDeletionCapture();
  startReconciliation();
  notifyEvent(event::Started);
  ZLOG("{} Started with mode {}", tag(), syncMode_);
  return {};
}

void ConnectionWorker::startDeletionCapture() {}

void ConnectionWorker::startReconciliation() {}

void ConnectionWorker::runSync() {
  // A paused worker skips the run without touching runs_, the stats or the events.
  if (paused_.load() == 1) return;
  // Stop waits until runs_ returns to zero, so every increment must be matched by the decrement
  // and notify_all at the end.
  runs_.fetch_add(1);
  auto start = std::chrono::system_clock::now();
  notifyEvent(event::SyncStarted, Json{{"start_time", formatRFC3339Nano(start)}});
  auto t0 = std::chrono::steady_clock::now();
  auto st = sync();
  auto elapsed = std::chrono::steady_clock::now() - t0;
  if (!st.ok()) {
    ZLOG("{} Sync error: {}", tag(), st.error());
    updateStatsError(st.error());
    notifyEvent(event::SyncError, Json{{"error", st.error().text()}});
  } else {
    updateStatsSuccess(elapsed);
    notifyEvent(event::SyncCompleted,
                Json{{"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()}});
    ZLOG("{} Sync completed in {}", tag(), durationString(elapsed));
  }
  runs_.fetch_sub(1);
  runs_.notify_all();
}

Status ConnectionWorker::sync() { return syncTrigger(); }

Status ConnectionWorker::syncTrigger() {
  if (!engine_) return Error("engine not initialized");
  engine_->SyncAll();
  return {};
}

void ConnectionWorker::updateStatsSuccess(std::chrono::nanoseconds elapsed) {
  std::unique_lock lock(statsMu_);
  // This counts successful sync runs, not rows.
  stats_.RecordsSynced++;
  stats_.LastSyncTime = std::chrono::system_clock::now();
  double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // Each new duration is averaged with the previous mean, so recent runs weigh more: a mean of 100
  // and a new run of 50 give 75. Zero means no run yet.
  stats_.AvgSyncDuration = stats_.AvgSyncDuration == 0 ? ms : (stats_.AvgSyncDuration + ms) / 2;
}

void ConnectionWorker::updateStatsError(const Error& err) {
  std::unique_lock lock(statsMu_);
  stats_.RecordsFailed++;
  // The connection's error count and last error are changed on the worker's own copy, under
  // statsMu_.
  connection_.ErrorCount++;
  connection_.LastError = err.text();
}

ConnectionStats ConnectionWorker::GetStats() const {
  std::shared_lock lock(statsMu_);
  ConnectionStats s = stats_;
  s.IsRunning = running_.load() == 1;
  return s;
}

void ConnectionWorker::Pause() {
  paused_.store(1);
  notifyEvent(event::Paused);
  ZLOG("{} Paused", tag());
}

void ConnectionWorker::Resume() {
  paused_.store(0);
  notifyEvent(event::Resumed);
  ZLOG("{} Resumed", tag());
}

void ConnectionWorker::Stop() {
  std::call_once(stopOnce_, [this] {
    running_.store(0);
    ctx_.cancel();
    if (engine_) engine_->Stop();
    // atomic::wait blocks while the value still equals n, and the loop reloads until no runSync is
    // in progress.
    for (int n = runs_.load(); n != 0; n = runs_.load()) runs_.wait(n);
    // The engine and the database are closed only after runs have drained, so no sync is still
    // using them.
    if (engine_) engine_->Close();
    if (db_) db_->close();
    notifyEvent(event::Stopped);
    ZLOG("{} Stopped", tag());
  });
}

void ConnectionWorker::notifyEvent(const char* type, std::optional<Json> data) {
  if (!events_) return;
  (void)events_->offer(ConnectionEvent{type, connection_.ID, std::move(data)});
}

}  // namespace zs::connection
