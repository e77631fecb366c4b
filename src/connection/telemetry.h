#pragma once
// Process-wide sync telemetry shown by the status endpoints, and the engine-run counters.
#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>

#include "platform/error.h"
#include "platform/json.h"
#include "platform/text.h"

namespace zs::connection {

struct TelemetrySnapshot {
  bool Running = false;
  std::optional<SysTime> LastSync;
  int64_t TablesCount = 0;
  int64_t RecordsSynced = 0;
  int64_t RecordsFailed = 0;
  std::string LastError;
  std::optional<SysTime> LastErrorAt;  // only with LastError
  std::string CurrentTable;            // only while a run is in progress
  std::optional<double> Progress;      // with CurrentTable, 0..100
};

struct EngineRunsSnapshot {
  int64_t FastSyncRuns = 0;
  int64_t PresetSyncRuns = 0;
  int64_t OverlapDetected = 0;
  OrderedJson toJSON() const;
};

void BeginSync(int tables);
void ReportProgress(const std::string& target, int index);
void ReportSync(int64_t sent, int64_t failed, const std::optional<Error>& err);
void EndSync();
TelemetrySnapshot GetTelemetrySnapshot();

// kind "fast" (legacy engine) or "preset"; others are ignored.
void RecordEngineRun(const std::string& kind);
EngineRunsSnapshot GetEngineRuns();

// For tests: a clean slate.
void resetTelemetryForTest();

}  // namespace zs::connection
