/*
 * Runs the start, pause, resume and stats operations against the worker registry under workersMu_.
 * Pause, resume and stats copy the worker's shared handle out of the map and call the worker after
 * the lock is released. StartConnection instead keeps the exclusive lock for the whole start, so a
 * second start for the same id waits and then finds the worker already running. After each
 * successful start, pause or resume, the new status is written to the store.
 */
#include <mutex>

#include "connection/manager.h"
#include "connection/worker.h"
#include "platform/plog.h"
#include "platform/text.h"
#include "profile/model.h"

namespace zs::connection {

Status Manager::StartConnection(const std::string& connectionID, const profile::Profile& profile) {
  // Held for the whole start: probes and the connect ping delay other runtime operations.
  std::unique_lock lock(workersMu_);
  // Only a worker that is still running blocks the start; an entry that is present but stopped is
  // stopped again and replaced below.
  if (auto it = workers_.find(connectionID); it != workers_.end() && it->second->IsRunning())
    return Error("connection already running");
  auto c = GetConnection(connectionID);
  if (!c.ok()) return c.error();
  if (!c->Enabled) return Error("connection is disabled");

  // The mode that actually runs can differ from the requested SyncMode, and it is recorded on the
  // connection before the worker is built.
  auto [mode, reason] = resolveEffectiveMode(*c, c->SyncMode);
  updateEffectiveMode(connectionID, mode, reason);
  ZLOG("[Manager] StartConnection: {} mode={} (requisitado={}, reason={})", connectionID, mode, c->SyncMode,
       goQuote(reason));

  auto worker = ConnectionWorker::NewConnectionWorker(*c, profile, mode, events_);
  if (!worker.ok()) return worker.error();
  // A stopped leftover under the same id is replaced.
  if (auto it = workers_.find(connectionID); it != workers_.end()) it->second->Stop();
  // The worker is registered before Start, so on failure it is stopped and erased, which leaves no
  // entry at all for this id, since any leftover was already overwritten here.
  workers_[connectionID] = *worker;
  if (auto st = (*worker)->Start(); !st.ok()) {
    (*worker)->Stop();
    workers_.erase(connectionID);
    return st;
  }
  updateConnectionStatus(connectionID, status::Active, "");
  return {};
}

Status Manager::PauseConnection(const std::string& connectionID) {
  std::shared_ptr<WorkerHandle> w;
  {
    std::unique_lock lock(workersMu_);
    auto it = workers_.find(connectionID);
    if (it == workers_.end()) return Error("connection not running");
    w = it->second;
  }
  // The copied shared_ptr keeps the worker alive even if another thread removes it from the
  // registry meanwhile.
  w->Pause();
  updateConnectionStatus(connectionID, status::Paused, "");
  return {};
}

Status Manager::ResumeConnection(const std::string& connectionID) {
  std::shared_ptr<WorkerHandle> w;
  {
    std::unique_lock lock(workersMu_);
    auto it = workers_.find(connectionID);
    if (it == workers_.end()) return Error("connection not running");
    w = it->second;
  }
  w->Resume();
  updateConnectionStatus(connectionID, status::Active, "");
  return {};
}

Result<ConnectionStats> Manager::GetConnectionStats(const std::string& connectionID) {
  std::shared_ptr<WorkerHandle> w;
  {
    // A shared lock is enough here because this operation only reads the map.
    std::shared_lock lock(workersMu_);
    auto it = workers_.find(connectionID);
    if (it == workers_.end()) return Error("connection not running");
    w = it->second;
  }
  return w->GetStats();
}

}  // namespace zs::connection
