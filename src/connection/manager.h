#pragma once
// The connection store: servers and connections in data/connections.db (which also holds the
// watermarks), the registry of running workers and their event queue.
#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "connection/model.h"
#include "connection/secrets.h"
#include "connection/server_detector.h"
#include "connection/worker_types.h"
#include "platform/error.h"
#include "platform/sql/sql.h"
#include "platform/tasks.h"

namespace zs::profile {
struct Profile;
}

namespace zs::connection {

class Manager {
 public:
  // Opens (creating or migrating) the store at `path`; the secret key lives beside it.
  static Result<std::unique_ptr<Manager>> NewManager(const std::string& path);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Stops every worker, then closes the file. Later calls do nothing.
  Status Close();

  Status CreateServer(Server& server);
  Result<Server> GetServer(const std::string& id);
  Result<std::vector<Server>> ListServers();
  Status DeleteServer(const std::string& id);

  Status CreateConnection(Connection& connection);
  Result<Connection> GetConnection(const std::string& id);
  Result<std::vector<Connection>> ListConnections();
  Status UpdateConnection(Connection& connection);
  Status DeleteConnection(const std::string& id);
  Status UpdateConnectionLastSync(const std::string& id, SysTime when);

  // Detection and mode probing (server_detector.cpp).
  Result<ServerDetectionResult> TestAndDetectServer(Server& server, std::string_view database);
  Status UpdateServerDetection(const std::string& serverID, const ServerDetectionResult* result);
  Result<std::vector<ModeProbe>> ProbeModes(const std::string& connectionID);
  Status probeMode(const Connection& connection, std::string_view mode);
  // (effective mode, reason); never fails, polling at worst.
  std::pair<std::string, std::string> resolveEffectiveMode(const Connection& connection, const std::string& requested);
  void updateEffectiveMode(const std::string& connectionID, const std::string& mode, const std::string& reason);

  // Runtime control (manager_runtime.cpp).
  Status StartConnection(const std::string& connectionID, const profile::Profile& profile);
  Status StopConnection(const std::string& connectionID);
  void StopAll();
  Status PauseConnection(const std::string& connectionID);
  Status ResumeConnection(const std::string& connectionID);
  Result<ConnectionStats> GetConnectionStats(const std::string& connectionID);
  // The registry: callers hold registryMutex() (exclusive to change it) while using registry().
  std::shared_mutex& registryMutex() { return workersMu_; }
  std::map<std::string, std::shared_ptr<WorkerHandle>>& registry() { return workers_; }

  // Internal to the runtime operations; failures are logged, not returned.
  void updateConnectionStatus(const std::string& id, const std::string& status, const std::string& lastError);

  // The store's SQLite handle (watermarks live in the same file).
  sql::DB& db() { return *db_; }
  std::shared_ptr<sql::DB> dbHandle() const { return db_; }
  EventQueue& events() { return *events_; }
  // Work that uses the store after the caller has gone on; Close waits for it.
  void runInBackground(std::function<void()> fn) { background_.spawn(std::move(fn)); }
  std::shared_ptr<EventQueue> eventQueue() const { return events_; }

 private:
  Manager(std::shared_ptr<sql::DB> db, std::string keyPath);
  Status createTables();

  std::shared_ptr<sql::DB> db_;
  SecretBox secrets_;
  std::atomic<bool> closed_{false};
  std::shared_mutex workersMu_;
  std::map<std::string, std::shared_ptr<WorkerHandle>> workers_;
  std::shared_ptr<EventQueue> events_;
  TaskGroup background_;
};

inline Result<std::unique_ptr<Manager>> NewManager(const std::string& path) { return Manager::NewManager(path); }

// The not-found error of GetServer/GetConnection (callers test ErrCode::NotFound).
Error noRowsError();

}  // namespace zs::connection
