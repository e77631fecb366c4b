/*
 * Runs one sync cycle over every eligible connection with a bounded number of parallel jobs.
 * SyncAllEnabled claims the shared running flag, publishes a cancel function under the flag's
 * mutex and lists the connections. It then hands their ids to runConnectionJobs, which starts one
 * detached thread per job while keeping at most `limit` running at once. Each job loads its
 * connection again, resolves a profile through the cloud, the stored JSON or the built-in list,
 * and runs the preset sync. The cycle always ends through finish, which clears the cancel
 * function, cancels the context and releases the flag, in that order.
 */
#include "api/global_cycle.h"

#include <condition_variable>
#include <thread>

#define BOOST_STACKTRACE_USE_ADDR2LINE
#include <boost/stacktrace.hpp>

#include "cloud/identity.h"
#include "connection/preset_sync.h"
#include "platform/plog.h"

namespace zs::api {

using namespace std::chrono;

GlobalSync::GlobalSync(connection::Manager* store, std::function<config::Config()> config, SyncFlag flag)
    : store_(store), config_(std::move(config)), flag_(flag) {}

bool GlobalSync::TryClaim() {
  int32_t expected = 0;
  // The flag moves from 0 to 1 for just one caller; a cycle that starts while another holds the
  // flag gets false.
  return flag_.running.compare_exchange_strong(expected, 1);
}

void GlobalSync::Release() { flag_.running.store(0); }

bool GlobalSync::Cancel() {
  std::lock_guard lk(flag_.mu);
  // Returns false when no cycle has published a cancel function, such as before a cycle starts or
  // after finish has cleared it.
  if (!flag_.cancel) return false;
  flag_.cancel();
  return true;
}

int runConnectionJobs(const Context& ctx, const std::vector<std::string>& ids, int limit,
                      const std::function<void(const std::string&)>& job) {
  // A limit of zero or less falls back to two parallel jobs.
  if (limit <= 0) limit = 2;
  std::mutex mu;
  std::condition_variable cv;
  int free = limit, running = 0, dispatched = 0;
  for (auto& id : ids) {
    if (ctx.done()) break;
    std::unique_lock lk(mu);
    // Wake at least every 50 ms to notice a cancellation while all slots are busy.
    while (free == 0 && !ctx.done()) cv.wait_for(lk, milliseconds(50));
    if (ctx.done()) break;
    free--;
    running++;
    dispatched++;
    // The thread captures mu, cv, the counters and job by reference. The final wait for running to
    // reach zero keeps those locals alive until every thread has finished with them.
    std::thread([&, id] {
      job(id);
      std::lock_guard g(mu);
      free++;
      running--;
      cv.notify_all();
    }).detach();
  }
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return running == 0; });
  // The count of jobs actually started, which is lower than ids.size() when cancellation stopped
  // the dispatch loop.
  return dispatched;
}

Result<profile::Profile> resolveConnectionProfile(const connection::Connection& c) {
  // A cloud profile is used only if it has tables; an empty one falls through silently, and a
  // refresh error is logged before the local copy is tried.
  if (!c.ProfileID.empty()) {
    auto ctx = Context::withTimeout(Context::background(), seconds(10));
    auto p = cloud::refreshProfileFromCloud(ctx, c.ProfileID);
    if (p && !p->Tables.empty()) return std::move(p).value();
    if (!p)
      ZLOG("[API] resolveConnectionProfile: refresh cloud falhou para {}: {} — usando cache local", c.ProfileID,
           p.error());
  }
  if (!c.ProfileJSON.empty()) {
    if (auto p = profile::FromJSON(c.ProfileJSON); p && !p->Tables.empty()) return std::move(p).value();
    // If the stored JSON is a wrapper object with a "config" object inside, that inner object is
    // parsed instead. For example, {"slug":"abc","name":"N","config":{...}} becomes the config
    // object with id "abc" and name "N" filled in where missing.
    if (auto outer = parseJson(c.ProfileJSON); outer && outer->is_object()) {
      auto it = outer->find("config");
      if (it != outer->end() && it->is_object()) {
        Json inner = *it;
        if (!inner.contains("id") && outer->contains("slug")) inner["id"] = (*outer)["slug"];
        if (!inner.contains("name") && outer->contains("name")) inner["name"] = (*outer)["name"];
        if (auto p = profile::FromJSON(inner.dump()); p && !p->Tables.empty()) {
          ZLOG("[API] resolveConnectionProfile: desembrulhei 'config' com sucesso ({} tabelas)", p->Tables.size());
          return std::move(p).value();
        }
      }
    }
    ZLOG("[API] resolveConnectionProfile: ProfileJSON sem tabelas utilizáveis para conn {} — tentando built-in", c.ID);
  }
  // The built-in profile is the last resort, and only when a ProfileID is set.
  if (!c.ProfileID.empty()) return profile::GetBuiltInProfile(c.ProfileID);
  return Error("conexão sem ProfileJSON nem ProfileID");
}

Status GlobalSync::runConnectionSync(const Context& ctx, const connection::Connection& c,
                                     const connection::FullResyncPolicy& policy) {
  auto& log = activity::GetLogger();
  ZLOG("[Sync] Connection started: id={}", c.ID);
  auto prof = resolveConnectionProfile(c);
  if (!prof) {
    ZLOG("[Sync] Connection failed: id={} stage=profile", c.ID);
    log.Errorf("[{}] Perfil não encontrado: {}", c.Name, prof.error().text());
    return prof.error();
  }
  if (c.APIKey.empty()) {
    ZLOG("[Sync] Connection failed: id={} stage=api_key", c.ID);
    log.Errorf("[{}] API key ausente — configure em /connections", c.Name);
    return Error("api key ausente");
  }
  // The mode text is only written to the log; the sync below runs the same preset sync whatever
  // SyncMode holds.
  std::string mode = c.SyncMode.empty() || c.SyncMode == "polling"
                         ? "Polling (scheduler)"
                         : fmt::format("Polling via scheduler (modo {} requer worker dedicado — use POST "
                                       "/connections/:id/start)",
                                       c.SyncMode);
  log.Infof("[{}] Sincronizando (perfil '{}', banco '{}', {})...", c.Name, prof->Name, c.Database, mode);
  auto st = connection::RunPresetSyncContext(ctx, &store_->db(), c, std::move(prof).value(), policy, log);
  if (!st) {
    ZLOG("[Sync] Connection failed: id={} stage=preset_sync", c.ID);
    log.Errorf("[{}] Erro na sincronização: {}", c.Name, st.error().text());
    return st;
  }
  ZLOG("[Sync] Connection completed: id={}", c.ID);
  return {};
}

void GlobalSync::job(const Context& ctx, const std::string& id, const connection::FullResyncPolicy& policy) {
  auto& log = activity::GetLogger();
  if (ctx.done()) return;
  // A crash of one connection's job stays with that connection.
  try {
    auto c = store_->GetConnection(id);
    if (!c) {
      log.Errorf("Falha ao carregar conexão {}: {}", id, c.error().text());
      return;
    }
    // The connection is loaded again here because its state may have changed since the cycle
    // listed it. A connection that was disabled, stopped or paused in the meantime is skipped.
    if (!c->Enabled || c->Status == connection::status::Stopped || c->Status == connection::status::Paused) {
      ZLOG("[Sync] Connection skipped: id={} no longer eligible", id);
      return;
    }
    if (!c->Server || c->Server->Host.empty()) {
      log.Errorf("[{}] Servidor não encontrado ou sem host — verifique /servers", c->Name);
      return;
    }
    // When syncForTest_ is set, it replaces the real sync, letting the job logic run without a
    // database.
    Status st = syncForTest_ ? syncForTest_(ctx, *c, policy) : runConnectionSync(ctx, *c, policy);
    if (st) {
      // last_sync is written only after a successful sync, so a failed connection keeps its
      // previous time.
      if (auto up = store_->UpdateConnectionLastSync(id, system_clock::now()); !up)
        log.Warnf("[{}] Falha ao gravar last_sync: {}", c->Name, up.error().text());
    }
  } catch (const std::exception& e) {
    ZLOG("[API] SyncAllEnabled PANIC em conn {}: {}\n{}", id, e.what(), boost::stacktrace::to_string(boost::stacktrace::stacktrace()));
    log.Errorf("Falha inesperada na conexão {}: {}", id, e.what());
  } catch (...) {
    ZLOG("[API] SyncAllEnabled PANIC em conn {}: {}\n{}", id, "unknown exception",
         boost::stacktrace::to_string(boost::stacktrace::stacktrace()));
    log.Errorf("Falha inesperada na conexão {}: {}", id, "unknown exception");
  }
}

void GlobalSync::SyncAllEnabled() {
  auto& log = activity::GetLogger();
  if (!TryClaim()) {
    ZLOG("[Sync] Cycle skipped: previous cycle still running");
    log.Warn("Sincronização já em andamento — ignorando nova chamada (auto ou manual)");
    return;
  }
  Context ctx = Context::withCancel(Context::background());
  {
    std::lock_guard lk(flag_.mu);
    // Cancel, called from another thread, reaches this cycle's context only through this closure,
    // which is guarded by flag_.mu.
    flag_.cancel = [ctx] { ctx.cancel(); };
  }
  // Every exit path after a successful claim calls this, so the flag is always released and a
  // later cycle can start.
  auto finish = [&] {
    {
      std::lock_guard lk(flag_.mu);
      flag_.cancel = nullptr;
    }
    ctx.cancel();
    Release();
  };

  auto conns = store_->ListConnections();
  if (!conns) {
    ZLOG("[Sync] Cycle failed: stage=list_connections");
    log.Errorf("Falha ao listar conexões: {}", conns.error().text());
    return finish();
  }
  std::vector<std::string> ids;
  for (auto& c : *conns)
    if (c.Enabled && c.Status != connection::status::Stopped && c.Status != connection::status::Paused)
      ids.push_back(c.ID);
  if (ids.empty()) {
    ZLOG("[Sync] Cycle skipped: no eligible connections");
    log.Info("Nenhuma conexão habilitada em /connections — nada a sincronizar");
    return finish();
  }
  log.Infof("Iniciando sincronização de {} conexão(ões) habilitada(s)", ids.size());
  auto cfg = config_();
  // The policy is read from the scheduler config once per cycle and shared by all jobs; full
  // resync is on unless full_resync_disabled is set.
  connection::FullResyncPolicy policy{!cfg.scheduler.full_resync_disabled,
                                      static_cast<int>(cfg.scheduler.full_resync_day_of_week),
                                      static_cast<int>(cfg.scheduler.full_resync_hour)};
  int limit = cfg.scheduler.max_parallel_jobs <= 0 ? 2 : static_cast<int>(cfg.scheduler.max_parallel_jobs);
  ZLOG("[Sync] Cycle started: connections={} max_parallel_jobs={}", ids.size(), limit);
  // The lambda captures ctx and policy by reference, which holds only because runConnectionJobs
  // waits for every job before it returns.
  int dispatched = runConnectionJobs(ctx, ids, limit, [&](const std::string& id) { job(ctx, id, policy); });
  // This is checked after all jobs have returned, so it reports a cancellation that happened at
  // any point during the cycle.
  bool canceled = ctx.done();
  if (canceled) log.Warn("Sincronização interrompida pelo usuário antes de processar todas as conexões");
  log.Infof("Ciclo de sincronização concluído ({} de {} conexão(ões) processada(s))", dispatched, ids.size());
  ZLOG("[Sync] Cycle completed: processed={} total={} canceled={}", dispatched, ids.size(), canceled);
  finish();
}

}  // namespace zs::api
