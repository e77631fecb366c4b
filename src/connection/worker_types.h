#pragma once
// Records shared by the connection workers and the store's registry: events, statistics,
// the bounded event queue and the face a worker shows to the registry.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "connection/model.h"
#include "platform/json.h"

namespace zs::connection {

namespace event {
inline constexpr const char* Started = "started";
inline constexpr const char* Stopped = "stopped";
inline constexpr const char* Paused = "paused";
inline constexpr const char* Resumed = "resumed";
inline constexpr const char* SyncStarted = "sync_started";
inline constexpr const char* SyncCompleted = "sync_completed";
inline constexpr const char* SyncError = "sync_error";
}  // namespace event

struct ConnectionEvent {
  std::string Type;
  std::string ConnectionID;
  std::optional<Json> Data;
};

inline Json toJson(const ConnectionEvent& e) {
  Json j = {{"type", e.Type}, {"connection_id", e.ConnectionID}};
  if (e.Data) j["data"] = *e.Data;
  return j;
}

struct ConnectionStats {
  std::string ConnectionID;
  int64_t RecordsSynced = 0;
  int64_t RecordsFailed = 0;
  SysTime LastSyncTime{};
  SysTime NextSyncTime{};
  double AvgSyncDuration = 0;  // milliseconds
  bool IsRunning = false;
  std::string CurrentMode;
};

inline Json toJson(const ConnectionStats& s) {
  return {{"connection_id", s.ConnectionID},
          {"records_synced", s.RecordsSynced},
          {"records_failed", s.RecordsFailed},
          {"last_sync_time", jsonTime(s.LastSyncTime)},
          {"next_sync_time", jsonTime(s.NextSyncTime)},
          {"avg_sync_duration_ms", s.AvgSyncDuration},
          {"is_running", s.IsRunning},
          {"current_mode", s.CurrentMode}};
}

// Bounded queue that never blocks the publisher: a full queue drops the event.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity) : capacity_(capacity) {}
  // False when the event was dropped.
  bool offer(ConnectionEvent e) {
    std::lock_guard lock(mu_);
    if (q_.size() >= capacity_) return false;
    q_.push_back(std::move(e));
    return true;
  }
  std::optional<ConnectionEvent> poll() {
    std::lock_guard lock(mu_);
    if (q_.empty()) return std::nullopt;
    auto e = std::move(q_.front());
    q_.pop_front();
    return e;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  size_t capacity_;
  mutable std::mutex mu_;
  std::deque<ConnectionEvent> q_;
};

inline constexpr size_t kEventQueueCapacity = 100;

// What the registry needs of a running worker; the worker itself comes with the runtime control.
class WorkerHandle {
 public:
  virtual ~WorkerHandle() = default;
  virtual bool IsRunning() const = 0;
  // Ends the worker's duties and waits for runs in progress; later calls do nothing.
  virtual void Stop() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  virtual ConnectionStats GetStats() const = 0;
};

}  // namespace zs::connection
