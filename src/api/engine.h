#pragma once
// What the API needs of the legacy table engine, and the idle engine used until it exists.
#include <memory>
#include <optional>
#include <vector>

#include "activity/logger.h"
#include "config/config.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/text.h"

namespace zs::profile {
struct Profile;
}

namespace zs::api {

class SyncEngineInterface {
 public:
  virtual ~SyncEngineInterface() = default;
  virtual Result<std::vector<config::TableMapping>> DetectMappings() = 0;
  // nullopt: never synced (the zero instant).
  virtual std::optional<SysTime> GetLastSync() = 0;
  virtual std::vector<activity::LogEntry> GetLogs(int count) = 0;
  // A JSON object: running, paused, records_*, bytes_sent, batches_sent, current_table, progress,
  // tables_count, last_sync.
  virtual Json GetStatus() = 0;
  virtual bool IsRunning() = 0;
  virtual void SetProfile(const profile::Profile& p) = 0;
  virtual void Stop() = 0;
  virtual void SyncAll() = 0;
  virtual Status TestConnection(const config::DatabaseConfig& db) = 0;
};

// Optional capabilities, looked for with dynamic_cast when an endpoint needs them.
class Pausable {
 public:
  virtual ~Pausable() = default;
  virtual void Pause() = 0;
};
class Resumable {
 public:
  virtual ~Resumable() = default;
  virtual void Resume() = 0;
};
class StatsProvider {
 public:
  virtual ~StatsProvider() = default;
  virtual Json GetStats() = 0;
};
class BinlogStatsProvider {
 public:
  virtual ~BinlogStatsProvider() = default;
  virtual Json GetBinlogStats() = 0;
};

// An engine that never syncs: no optional capabilities, an idle status, no mappings.
class IdleEngine : public SyncEngineInterface {
 public:
  Result<std::vector<config::TableMapping>> DetectMappings() override;
  std::optional<SysTime> GetLastSync() override { return std::nullopt; }
  std::vector<activity::LogEntry> GetLogs(int count) override;
  Json GetStatus() override;
  bool IsRunning() override { return false; }
  void SetProfile(const profile::Profile&) override {}
  void Stop() override {}
  void SyncAll() override {}
  Status TestConnection(const config::DatabaseConfig& db) override;
};

std::shared_ptr<SyncEngineInterface> NewIdleEngine();

// The unset instant as the API writes it.
inline constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

}  // namespace zs::api
