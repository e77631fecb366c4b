/*
 * Keeps process-wide sync telemetry in one lazily built record: atomics for the active-run count
 * and record totals, and a shared mutex for the table, time, error and progress fields. BeginSync
 * and EndSync bracket runs and may nest. Only the first BeginSync resets progress and totals, and
 * only the last EndSync clears progress. ReportProgress and ReportSync fill in values between
 * them, and GetTelemetrySnapshot reads everything. RecordEngineRun is separate: it counts fast and
 * preset engine runs and counts an overlap when the two kinds start within 60 seconds of each
 * other.
 */
#include "connection/telemetry.h"

#include <algorithm>
#include <mutex>

namespace zs::connection {

namespace {

// The atomics are updated without taking mu; mu guards the remaining fields, which readers take
// under a shared lock.
struct Telemetry {
  std::atomic<int32_t> active{0};
  std::atomic<int64_t> synced{0}, failed{0};
  std::shared_mutex mu;
  int64_t tables = 0;
  SysTime lastSync{};
  std::string lastError;
  SysTime lastErrorAt{};
  std::string currentTable;
  int64_t currentIndex = 0;
  int64_t progressTotal = 0;
};

Telemetry& T() {
  static Telemetry t;
  return t;
}

std::atomic<int64_t> fastRuns{0}, presetRuns{0}, overlaps{0}, lastFastNs{0}, lastPresetNs{0};

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void BeginSync(int tables) {
  auto& t = T();
  // fetch_add returns the previous count, so only the 0→1 transition resets the run state; a
  // second overlapping run only overwrites tables.
  bool wasIdle = t.active.fetch_add(1) == 0;
  std::unique_lock lk(t.mu);
  t.tables = tables;
  if (wasIdle) {
    t.progressTotal = tables;
    t.currentIndex = 0;
    t.currentTable.clear();
    t.synced = 0;
    t.failed = 0;
  }
}

void ReportProgress(const std::string& target, int index) {
  auto& t = T();
  std::unique_lock lk(t.mu);
  t.currentTable = target;
  t.currentIndex = index;
}

void ReportSync(int64_t sent, int64_t failed, const std::optional<Error>& err) {
  auto& t = T();
  t.synced += sent;
  t.failed += failed;
  std::unique_lock lk(t.mu);
  auto now = std::chrono::system_clock::now();
  // lastSync moves when something was sent or nothing failed. A pass with sent=0 and failed=3
  // leaves it unchanged.
  if (sent > 0 || failed == 0) t.lastSync = now;
  if (err) {
    t.lastError = err->text();
    t.lastErrorAt = now;
  }
}

void EndSync() {
  auto& t = T();
  // fetch_sub returns the previous count; 1 means this caller ended the last active run.
  if (t.active.fetch_sub(1) == 1) {
    std::unique_lock lk(t.mu);
    t.currentTable.clear();
    t.currentIndex = 0;
    t.progressTotal = 0;
  }
}

TelemetrySnapshot GetTelemetrySnapshot() {
  auto& t = T();
  TelemetrySnapshot s;
  s.Running = t.active.load() > 0;
  s.RecordsSynced = t.synced.load();
  s.RecordsFailed = t.failed.load();
  std::shared_lock lk(t.mu);
  if (t.lastSync != SysTime{}) s.LastSync = t.lastSync;
  s.TablesCount = t.tables;
  s.LastError = t.lastError;
  if (!t.lastError.empty()) s.LastErrorAt = t.lastErrorAt;
  if (!t.currentTable.empty() && t.progressTotal > 0) {
    s.CurrentTable = t.currentTable;
    // For example, index 3 of total 12 gives 25; the clamp keeps an index past the total at 100.
    s.Progress = std::clamp(static_cast<double>(t.currentIndex) / static_cast<double>(t.progressTotal) * 100.0, 0.0,
                            100.0);
  }
  return s;
}

OrderedJson EngineRunsSnapshot::toJSON() const {
  return {{"fast_sync_runs", FastSyncRuns}, {"preset_sync_runs", PresetSyncRuns}, {"overlap_detected", OverlapDetected}};
}

void RecordEngineRun(const std::string& kind) {
  int64_t now = nowNs();
  const int64_t window = 60LL * 1000000000LL;
  if (kind == "fast") {
    fastRuns++;
    int64_t other = lastPresetNs.load();
    // A zero timestamp means no preset run has been recorded yet, so the first fast run can never
    // count as an overlap.
    if (other != 0 && now - other < window) overlaps++;
    lastFastNs = now;
  } else if (kind == "preset") {
    presetRuns++;
    int64_t other = lastFastNs.load();
    if (other != 0 && now - other < window) overlaps++;
    lastPresetNs = now;
  }
}

EngineRunsSnapshot GetEngineRuns() { return {fastRuns.load(), presetRuns.load(), overlaps.load()}; }

void resetTelemetryForTest() {
  auto& t = T();
  t.active = 0;
  t.synced = 0;
  t.failed = 0;
  std::unique_lock lk(t.mu);
  t.tables = 0;
  t.lastSync = {};
  t.lastError.clear();
  t.lastErrorAt = {};
  t.currentTable.clear();
  t.currentIndex = 0;
  t.progressTotal = 0;
  fastRuns = presetRuns = overlaps = lastFastNs = lastPresetNs = 0;
}

}  // namespace zs::connection
