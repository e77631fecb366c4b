#pragma once
// A started connection: an open handle to its ERP database and its background duties until it
// is stopped. Table data is synced by the global cycle; the worker runs deletion capture.
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "connection/model.h"
#include "connection/worker_types.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/sql/sql.h"
#include "profile/model.h"

namespace zs::connection {

// What the worker needs of the legacy table engine.
class EngineInterface {
 public:
  virtual ~EngineInterface() = default;
  virtual bool IsRunning() = 0;
  virtual void SetProfile(const profile::Profile& p) = 0;
  virtual void Stop() = 0;
  virtual void SyncAll() = 0;
  virtual void Close() {}
};

class ConnectionWorker : public WorkerHandle, public std::enable_shared_from_this<ConnectionWorker> {
 public:
  static Result<std::shared_ptr<ConnectionWorker>> NewConnectionWorker(Connection connection, profile::Profile profile,
                                                                       std::string mode,
                                                                       std::shared_ptr<EventQueue> events);
  ~ConnectionWorker() override;

  Status Start();
  void Stop() override;
  void Pause() override;
  void Resume() override;
  ConnectionStats GetStats() const override;
  bool IsRunning() const override { return running_.load() == 1; }

  const std::string& syncMode() const { return syncMode_; }
  const Connection& connection() const { return connection_; }

 private:
  ConnectionWorker() = default;
  Status connect();
  Status createEngine();
  void runSync();
  Status sync();
  Status syncTrigger();
  void updateStatsSuccess(std::chrono::nanoseconds elapsed);
  void updateStatsError(const Error& err);
  void notifyEvent(const char* type, std::optional<Json> data = std::nullopt);
  // Deletion duties; they log their own problems and never fail the start.
  void startDeletionCapture();
  void startReconciliation();
  std::string tag() const { return "[Worker:" + connection_.Name + "]"; }

  Connection connection_;
  profile::Profile profile_;
  std::string syncMode_;
  std::shared_ptr<EventQueue> events_;
  std::atomic<int32_t> running_{0};
  std::atomic<int32_t> paused_{0};
  Context ctx_ = Context::background();
  std::atomic<int> runs_{0};
  std::once_flag stopOnce_;
  std::unique_ptr<EngineInterface> engine_;
  std::shared_ptr<sql::DB> db_;
  mutable std::shared_mutex statsMu_;
  ConnectionStats stats_;
};

}  // namespace zs::connection
