/*
 * Runs one full sync cycle of a connection against its preset profile. It validates the
 * connection, opens and pings the source database, and resolves the preset's runtime vars
 * (refreshing the profile from the cloud when needed, then fetching the company identity). It then
 * decides whether to reset the local watermarks, syncs each table in order and drains
 * trigger-logged deletions. A scoped CycleExit closes the source and reports counters, the engine
 * run and the end of sync on every return after BeginSync, so the early checks before it report
 * nothing. A failing table is counted and the loop goes on; the cycle returns an error at the end
 * if any failure was counted.
 */
#include "connection/preset_sync.h"

#include "cloud/base.h"
#include "cloud/identity.h"
#include "cloud/identity.h"
#include "connection/deletion_drain.h"
#include "connection/table_sync.h"
#include "connection/telemetry.h"

namespace zs::connection {

using namespace std::chrono;

// Index 0 is Sunday; the double modulo keeps any int in range, e.g. -1 gives (-1 % 7 + 7) % 7 = 6,
// "sábado", and 8 gives 1, "segunda".
std::string weekdayName(int day) {
  static const char* names[] = {"domingo", "segunda", "terça", "quarta", "quinta", "sexta", "sábado"};
  return names[((day % 7) + 7) % 7];
}

// An empty table list gives false.
bool placeholdersInAnyTable(const profile::Profile& p) {
  for (auto& t : p.Tables)
    if (!profile::FindUnresolvedPlaceholders(t.SQL).empty()) return true;
  return false;
}

Result<presetSyncContext> resolvePresetVars(const Context& ctx, sql::DB& source, const Connection& conn,
                                            profile::Profile& p, activity::Logger& log) {
  bool uses = placeholdersInAnyTable(p);
  // With no vars and no placeholders, an empty context is returned without contacting the cloud,
  // so no syncPurgedAt is read and the dashboard purge trigger stays off for this cycle.
  if (p.Vars.empty() && !uses) return presetSyncContext{};
  // A cloud refresh is tried only when tables use placeholders, the profile declares no vars and
  // it has an ID; a failed refresh is only logged, and resolution goes on with the local copy.
  if (p.Vars.empty() && uses && !p.ID.empty()) {
    auto fresh = cloud::refreshProfileFromCloud(ctx, p.ID);
    if (!fresh) {
      log.Infof("[{}] Falha ao atualizar preset '{}' do cloud: {} (usando cache local)", conn.Name, p.ID,
                fresh.error().text());
    } else if (!fresh->Vars.empty()) {
      log.Infof("[{}] Preset '{}' atualizado do cloud — {} var(s) carregado(s)", conn.Name, p.ID, fresh->Vars.size());
      // Vars are always taken from the refreshed profile, but tables only when it has some, so an
      // empty cloud table list never wipes the local tables.
      p.Vars = fresh->Vars;
      if (!fresh->Tables.empty()) p.Tables = fresh->Tables;
    } else {
      log.Infof("[{}] Preset '{}' no cloud também não declara vars — verifique se o backend está com a versão correta do "
                "preset",
                conn.Name, p.ID);
    }
  }
  // The identity fetch gets its own 15 s limit inside the caller's deadline; its failure aborts
  // resolution even when the profile has no vars.
  auto idctx = Context::withTimeout(ctx, seconds(15));
  auto ident = cloud::fetchIdentityForPresetSync(idctx, conn.APIKey);
  if (!ident) return Error::wrap("fetch identity", ident.error());

  // The company and account identity become the runtime context that vars are resolved against.
  profile::RuntimeContext rc;
  rc.CompanyDocument = ident->company.document;
  rc.CompanyDocumentDigits = ident->company.documentDigits;
  rc.CompanyID = ident->company.id;
  rc.AccountID = ident->account.id;
  auto vars = profile::ResolveVars(ctx, source, p.Vars, rc);
  if (!vars) {
    // A VarResolveError is rewrapped with the var's quoted name and reason; any other error is
    // returned unchanged.
    if (auto* v = vars.error().detail<profile::VarResolveError>())
      return Error::wrapText(fmt::format("resolver {} ({}): {}", goQuote(v->Name), v->Reason, v->Message), vars.error());
    return vars.error();
  }
  presetSyncContext out;
  out.Vars = std::move(vars).value();
  if (!out.Vars.empty()) log.Infof("[{}] Runtime vars: {}", conn.Name, profile::maskResolvedVars(out.Vars));
  // An empty or unparseable syncPurgedAt leaves SyncPurgedAt zero, which the caller reads as no
  // dashboard purge; a bad value is only logged and does not fail the cycle.
  if (const auto& s = ident->company.syncPurgedAt; !s.empty()) {
    if (auto t = parseRFC3339(s)) out.SyncPurgedAt = *t;
    else
      log.Infof("[{}] syncPurgedAt inválido ({}): parsing time {} as \"2006-01-02T15:04:05.999999999Z07:00\": cannot "
                "parse — reset via purge não disparará neste ciclo",
                conn.Name, goQuote(s), goQuote(s));
  }
  return out;
}

namespace {

// Everything the way out of a started cycle does, in order, whatever the exit.
struct CycleExit {
  std::shared_ptr<sql::DB> source;
  int64_t sent = 0, failed = 0;
  std::optional<Error> err;
  // Order on exit: close the source first, then report totals and any stored error, record a
  // "preset" engine run, and end the sync. It runs for every return once constructed.
  ~CycleExit() {
    if (source) source->close();
    ReportSync(sent, failed, err);
    RecordEngineRun("preset");
    EndSync();
  }
  // Stores the error so the destructor reports it, and hands it back as the return value.
  Status fail(Error e) {
    err = e;
    return e;
  }
};

}  // namespace

Status RunPresetSyncContext(const Context& ctx, sql::DB* local, const Connection& conn, profile::Profile p,
                            const FullResyncPolicy& policy, activity::Logger& log) {
  // These checks come before BeginSync, so they return without any sync being reported.
  if (auto e = ctx.err()) return *e;
  if (!conn.Server || conn.Server->Host.empty()) return Error("servidor não configurado");
  if (conn.APIKey.empty()) return Error("API key ausente — configure em /connections");
  if (p.Tables.empty()) return Error("profile vazio — sem tabelas pra sincronizar");

  // CycleExit is built right after BeginSync, so each later return is matched by EndSync.
  BeginSync(static_cast<int>(p.Tables.size()));
  CycleExit exit;

  const auto& server = *conn.Server;
  auto db = sql::open(server.Type, server.GetDSN(conn.Database));
  if (!db) return exit.fail(Error::wrap("abrir DB origem", db.error()));
  // The handle is kept in `exit` before the ping, so a failed ping still closes the source.
  exit.source = *db;
  auto& source = **db;
  source.setMaxOpenConns(3);
  source.setMaxIdleConns(1);
  source.setConnMaxLifetime(minutes(5));
  if (auto st = source.ping(Context::withTimeout(ctx, seconds(30))); !st)
    return exit.fail(Error::wrap("ping DB origem", st.error()));

  // The 30 s limit covers the whole var resolution, cloud refresh and identity fetch included.
  auto pctx = resolvePresetVars(Context::withTimeout(ctx, seconds(30)), source, conn, p, log);
  if (!pctx) return exit.fail(Error::wrap("resolver vars", pctx.error()));

  log.Infof("[{}] Conectado. Iniciando sync de {} target(s) do perfil '{}'", conn.Name, p.Tables.size(), p.Name);

  // Reset decision: a dashboard purge newer than the local epoch, or the weekly instant passed.
  SysTime purgeEpoch{};
  // With no local store, purgeEpoch stays zero and no reset logic runs.
  if (local) {
    auto epoch = GetPurgeEpochForConnection(*local, conn.ID);
    if (!epoch) {
      log.Infof("[{}] Falha ao ler purge_epoch local: {} (ciclo sem gatilho de purge)", conn.Name, epoch.error().text());
    } else {
      std::optional<SysTime> trigger;
      std::string reason;
      // A dashboard purge counts only when newer than the stored epoch: epoch 10:00 and purge
      // 11:00 trigger a reset at 11:00; a purge at 09:00 is ignored.
      if (pctx->SyncPurgedAt != SysTime{} && pctx->SyncPurgedAt > *epoch) {
        trigger = pctx->SyncPurgedAt;
        reason = "dashboard rodou 'Limpar e ressincronizar'";
      }
      auto now = system_clock::now();
      // When the weekly policy is due and now is later than any dashboard trigger, now replaces it
      // as the trigger and the reason becomes the periodic one.
      if (ShouldFullResyncAt(policy.Enabled, policy.DayOfWeek, policy.Hour, now, *epoch) && (!trigger || now > *trigger)) {
        trigger = now;
        reason = fmt::format("full re-sync periódico (política={} {:02d}:00)", weekdayName(policy.DayOfWeek), policy.Hour);
      }
      if (trigger) {
        // A failed reset or epoch write is only logged; purgeEpoch still takes the trigger. If the
        // epoch was not written, the next cycle sees the old value and may reset again.
        if (auto n = ResetWatermarksForConnection(*local, conn.ID); !n) {
          log.Errorf("[{}] Falha ao resetar watermarks ({}): {} — ciclo atual prossegue sem reset", conn.Name, reason,
                     n.error().text());
        } else if (auto st = RecordPurgeObserved(*local, conn.ID, *trigger); !st) {
          log.Infof("[{}] Watermarks zerados ({}) mas falha ao gravar purge_epoch: {} — reset pode re-disparar no próximo "
                    "ciclo até normalizar",
                    conn.Name, reason, st.error().text());
        } else {
          log.Infof("[{}] Reset disparado ({}) em {} — {} watermarks zerados, próximo ciclo fará full re-sync", conn.Name,
                    reason, formatRFC3339(*trigger), *n);
        }
        purgeEpoch = *trigger;
      } else if (*epoch == SysTime{} && policy.Enabled) {
        log.Infof("[{}] Primeiro ciclo — cron de full re-sync iniciado (política={} {:02d}:00, próximo em {})", conn.Name,
                  weekdayName(policy.DayOfWeek), policy.Hour,
                  formatRFC3339(NextTriggerInstant(now, policy.DayOfWeek, policy.Hour)));
        purgeEpoch = now;
      } else {
        purgeEpoch = *epoch;
      }
    }
  }

  // Values shared by every table pass: the preset version text, the batch endpoint, one HTTP
  // client with a 60 s timeout and the SQL dialect of the server type.
  std::string version = profile::valueText(p.Version);
  std::string batchURL = cloud::GetCloudAPIBase() + "/sync/batch";
  http::Client client(seconds(60));
  auto dialect = profile::dialectForDriver(server.Type);

  for (size_t i = 0; i < p.Tables.size(); i++) {
    // Cancellation is checked before each table; once cancelled, the remaining tables and the
    // deletion drain are skipped.
    if (auto e = ctx.err()) return exit.fail(*e);
    const auto& m = p.Tables[i];
    ReportProgress(m.Target, static_cast<int>(i + 1));
    TableSyncInput in;
    in.local = local;
    in.source = &source;
    in.conn = &conn;
    in.mapping = &m;
    in.batchURL = batchURL;
    in.client = &client;
    in.log = &log;
    in.vars = pctx->Vars;
    in.dialect = dialect;
    in.presetVersion = version;
    in.purgeEpoch = purgeEpoch;
    auto r = syncOneTable(in);
    exit.sent += r.sent;
    exit.failed += r.failed;
    // A table error that counted no failed records still adds one, so the cycle ends in error: err
    // with failed 0 adds 1, err with failed 3 adds only those 3.
    if (r.err) {
      log.Errorf("[{}/{}] Erro: {}", conn.Name, m.Target, r.err->text());
      if (r.failed == 0) exit.failed++;
    }
  }

  // Trigger-log deletions after the tables, even when some table failed.
  std::map<std::string, std::string> drainMap;
  // Keyed by source table; two trigger-log mappings on the same source keep the later one's
  // deletion target.
  for (auto& m : p.Tables)
    if (m.DeletionMode == profile::kDeletionModeTriggerLog) drainMap[m.Source] = m.EffectiveDeletionTarget();
  if (!drainMap.empty()) {
    auto dctx = Context::withTimeout(ctx, minutes(5));
    std::string name = conn.Name;
    // Every line from the drain is logged under the connection name with a "/trigger-drain" tag.
    DrainLogger dl{"", [&log, name](const std::string& line) { log.Infof("[{}/trigger-drain]{}", name, line); }};
    auto r = DrainDeletionLog(dctx, &source, conn.APIKey, drainMap, dl);
    // A failed drain counts as one failure; a drain that removed nothing logs nothing.
    if (!r) {
      log.Errorf("[{}] Drenagem de _zelto_deletion_log falhou: {}", conn.Name, r.error().text());
      exit.failed++;
    } else if (r->Drained > 0) {
      log.Infof("[{}] Drenagem de exclusões: {} drenados, {} aplicados", conn.Name, r->Drained, r->Applied);
    }
  }

  // A cancellation during the drain wins over the counted result.
  if (auto e = ctx.err()) return exit.fail(*e);
  log.Infof("[{}] Sync concluído — {} registros enviados, {} falhas", conn.Name, exit.sent, exit.failed);
  // Success needs zero failures across tables and drain; otherwise the count goes into the
  // returned error.
  if (exit.failed == 0) return {};
  return exit.fail(Error(
      fmt::format("sincronização concluída com {} falha(s); verifique os logs das tabelas", exit.failed)));
}

}  // namespace zs::connection
