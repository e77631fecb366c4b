#pragma once
// The agent's main loop body: every enabled connection through its preset sync, at most
// max_parallel_jobs at once, one cycle at a time, cancellable as a whole.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "activity/logger.h"
#include "config/config.h"
#include "connection/manager.h"
#include "connection/watermark.h"
#include "platform/context.h"
#include "profile/model.h"

namespace zs::api {

// The cycle flag, its lock and the running cycle's cancel operation; the API server owns them.
struct SyncFlag {
  std::atomic<int32_t>& running;
  std::mutex& mu;
  std::function<void()>& cancel;  // under mu
};

class GlobalSync {
 public:
  // `config` returns the configuration in force at the start of each cycle.
  GlobalSync(connection::Manager* store, std::function<config::Config()> config, SyncFlag flag);

  // Runs one whole cycle on the calling task.
  void SyncAllEnabled();
  // Cancels the running cycle, if any. True when there was one.
  bool Cancel();
  bool Running() const { return flag_.running.load() != 0; }
  // The flag is shared with the legacy sales ingest, so the two never overlap.
  bool TryClaim();
  void Release();

  // Replaces the per-connection sync (tests use it to inject crashes).
  using SyncFn = std::function<Status(const Context&, const connection::Connection&, const connection::FullResyncPolicy&)>;
  void setSyncForTest(SyncFn fn) { syncForTest_ = std::move(fn); }

 private:
  void job(const Context& ctx, const std::string& id, const connection::FullResyncPolicy& policy);
  Status runConnectionSync(const Context& ctx, const connection::Connection& c, const connection::FullResyncPolicy& p);

  connection::Manager* store_;
  std::function<config::Config()> config_;
  SyncFlag flag_;
  SyncFn syncForTest_;
};

// Runs job(id) for the ids in order, at most `limit` at a time (2 when <= 0); stops dispatching
// once ctx is cancelled; waits for every dispatched job. Returns how many were dispatched.
int runConnectionJobs(const Context& ctx, const std::vector<std::string>& ids, int limit,
                      const std::function<void(const std::string&)>& job);

// Cloud preset, then the stored profile JSON (also a dashboard document wrapping it in "config"),
// then the built-in profile.
Result<profile::Profile> resolveConnectionProfile(const connection::Connection& c);

}  // namespace zs::api
