/*
 * Registers the health, status, configuration and log endpoints. GET /status keeps its last JSON
 * body under statusMu_ and rebuilds it only when one of the inputs it was made from changes. GET
 * /config shows the current config with secrets masked and defaults filled in by shownConfig. POST
 * /config restores masked secrets from the current config, swaps the new one in, writes
 * config.yaml, then updates the cloud API base and the scheduler. /ws/logs passes the upgraded
 * socket to streamLogs, which sends recent history and then follows the logger live.
 */
#include <thread>

#include "activity/logger.h"
#include "api/server.h"
#include "cloud/base.h"
#include "platform/plog.h"
#include "scheduler/interval.h"

namespace zs::api {

namespace {

OrderedJson entriesJSON(const std::vector<activity::LogEntry>& es) {
  OrderedJson a = OrderedJson::array();
  for (auto& e : es) a.push_back(e.toJSON());
  return a;
}

// What GET /config shows: secrets masked, unset settings as the values in effect.
config::Config shownConfig(config::Config c) {
  // Both secrets are always shown as "***"; POST /config reads "***" or empty as "keep the current
  // value", so posting back what GET returned keeps them.
  c.database.password = "***";
  c.server.api_key = "***";
  auto& s = c.scheduler;
  // A scheduler section where every field is zero or false is shown as one fixed default set. A
  // section with any field set only gets its interval (5) and job count (2) filled in when those
  // are zero or negative.
  if (!s.enabled && s.sync_interval_minutes == 0 && s.max_parallel_jobs == 0 && !s.full_resync_disabled &&
      s.full_resync_day_of_week == 0 && s.full_resync_hour == 0) {
    s = config::SchedulerConfig{true, 5, 2, false, 0, 3};
  } else {
    if (s.sync_interval_minutes <= 0) s.sync_interval_minutes = 5;
    if (s.max_parallel_jobs <= 0) s.max_parallel_jobs = 2;
  }
  // A timeout of zero or less is shown as 30. Retry attempts are replaced by 3 only when negative,
  // so an explicit 0 stays 0.
  if (c.server.timeout <= 0) c.server.timeout = 30;
  if (c.server.retry_attempts < 0) c.server.retry_attempts = 3;
  return c;
}

// A null scheduler is ignored. The interval is always applied, and Start or Stop is called only
// when the running state differs from `enabled`.
void applySchedulerConfig(scheduler::Scheduler* s, const config::SchedulerConfig& sc) {
  if (!s) return;
  s->SetInterval(sc.sync_interval_minutes);
  if (sc.enabled && !s->IsRunning()) s->Start();
  else if (!sc.enabled && s->IsRunning()) s->Stop();
}

// One open log stream: history oldest first, then live entries, with keep-alive pings.
void streamLogs(const std::shared_ptr<httpd::WebSocket>& ws, std::chrono::milliseconds pingEvery) {
  auto& lg = activity::GetLogger();
  auto hist = lg.GetEntries(100);
  // The history is walked from the back, so the client receives it oldest first. A failed send
  // closes the socket before any subscription is made.
  for (auto it = hist.rbegin(); it != hist.rend(); ++it) {
    if (!ws->sendText(it->toJSON().dump())) return ws->close();
  }
  // Live entries wait in a subscriber queue sized 64 until the loop below sends them.
  auto q = std::make_shared<activity::Subscriber>(64);
  auto unsubscribe = lg.Subscribe(q);
  // The queue is only a wake-up here: closing it ends the wait at once.
  ws->onClose([q] { q->close(); });
  auto nextPing = std::chrono::steady_clock::now() + pingEvery;
  for (;;) {
    // The wait lasts at most until the next ping is due. It ends early when an entry arrives or
    // when onClose closes the queue.
    auto e = q->popFor(nextPing - std::chrono::steady_clock::now());
    if (ws->closed()) break;
    if (e && !ws->sendText(e->toJSON().dump())) break;
    // Pings keep a fixed cadence because nextPing advances by the interval rather than from now.
    // With a 30 s interval, pings go out at 30 s, 60 s, 90 s, and so on.
    if (std::chrono::steady_clock::now() >= nextPing) {
      if (!ws->ping()) break;
      nextPing += pingEvery;
    }
  }
  // Unsubscribes before closing, so the logger stops delivering to this queue once the stream
  // ends.
  unsubscribe();
  ws->close();
}

}  // namespace

void Server::registerSystemHandlers() {
  Handle("GET", "/health", [](Ctx&) { return jsonReply(200, Json{{"status", "healthy"}}); }, Exec::Inline);

  Handle("GET", "/status", [this](Ctx&) {
    StatusBody now;
    now.cfg = currentConfig();
    now.last = engine_->GetLastSync();
    // The telemetry instant is used only when the engine reports no last sync.
    if (!now.last && opts_.telemetryLastSync) now.last = opts_.telemetryLastSync();
    now.running = scheduler_ ? scheduler_->IsRunning() : false;
    // Without a scheduler, /status reports running false, an interval of 30 and no next_sync.
    now.interval = scheduler_ ? scheduler_->IntervalMinutes() : 30;
    if (scheduler_) now.next = scheduler_->NextRun();
    std::lock_guard lk(statusMu_);
    auto& was = status_;
    // The config is compared by pointer, and setConfig always stores a new pointer, so every POST
    // /config rebuilds the body. The lock is held through the rebuild, so concurrent pollers
    // either share one rebuild or read the cached body.
    if (was.body.empty() || was.cfg != now.cfg || was.running != now.running || was.interval != now.interval ||
        was.next != now.next || was.last != now.last) {
      Json j{{"status", "running"},
             {"profile", now.cfg->profile.id},
             {"scheduler", now.running},
             {"last_sync", now.last ? formatRFC3339Nano(*now.last) : kZeroTime},
             {"sync_interval_minutes", now.interval}};
      if (now.next) j["next_sync"] = formatRFC3339Nano(*now.next);
      now.body = j.dump();
      was = std::move(now);
    }
    return httpd::Response::json(200, was.body);
  }, Exec::Inline);

  Handle("GET", "/config", [this](Ctx&) { return jsonReply(200, config::toJSON(shownConfig(*currentConfig()))); },
         Exec::Inline);

  Handle("POST", "/config", [this](Ctx& c) {
    auto body = decodeBody(c.req);
    if (!body) return errorReply(400, body.error().text());
    auto decoded = config::fromJSON(*body);
    if (!decoded) return errorReply(400, decoded.error().text());
    config::Config next = std::move(decoded).value();
    auto cur = currentConfig();
    // An empty or masked password or API key keeps the current secret instead of replacing it.
    if (next.database.password.empty() || next.database.password == "***") next.database.password = cur->database.password;
    if (next.server.api_key.empty() || next.server.api_key == "***") next.server.api_key = cur->server.api_key;
    // The new config is swapped in before the save. A save error returns 500 without updating the
    // cloud base or the scheduler.
    setConfig(next);
    if (auto st = config::Save(next, opts_.dir + "/config.yaml"); !st) return errorReply(500, st.error().text());
    cloud::SetCloudAPIBase(next.server.api_url);
    applySchedulerConfig(scheduler_, next.scheduler);
    return statusReply("saved");
  });

  Handle("GET", "/sync/logs", [](Ctx&) {
    return jsonReply(200, entriesJSON(activity::GetLogger().GetEntries(100)));
  }, Exec::Inline);

  Handle("GET", "/ws/logs", [this](Ctx& c) {
    // A plain GET gets 400, and the reason is also placed in c.err.
    if (!c.req.websocketUpgrade) {
      std::string why =
          "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header";
      ZLOG("[WS] upgrade falhou: {}", why);
      c.err = why;
      return errorReply(400, why);
    }
    httpd::Response r;
    auto every = opts_.wsPingInterval;
    // Streaming runs in the upgrade callback. The callback captures only a copy of the ping
    // interval.
    r.upgrade = [every](std::shared_ptr<httpd::WebSocket> ws) { streamLogs(ws, every); };
    return r;
  }, Exec::Inline);
}

}  // namespace zs::api
