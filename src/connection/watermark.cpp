/*
 * Keeps one row per connection and target in sync_watermarks, and ensureWatermarkSchema must run
 * before any other call. GetWatermark reads a row, treating a missing row as never synced.
 * SaveWatermark records a completed pass and clears the resume point. SaveResumePoint stores only
 * where an unfinished pass stopped. Reset, delete and purge-epoch calls act on every target of a
 * connection. The second half computes the weekly full-resync trigger instants in local calendar
 * time.
 */
#include "connection/watermark.h"

#include "connection/model.h"

namespace zs::connection {

namespace {

Context bg() { return Context::background(); }

sql::Value text(std::string_view s) { return sql::Value::bytes(std::string(s)); }

// Unlike the lenient column readers, a watermark that cannot be read must not pass as "never".
Result<SysTime> readStamp(const sql::Value& v) {
  // Null and blank text both read as the zero time, meaning "never"; any kind other than null,
  // time or text is an error.
  switch (v.kind) {
    case sql::Value::Kind::Null: return SysTime{};
    case sql::Value::Kind::Time: return readTime(v);
    case sql::Value::Kind::Bytes:
      if (trimSpace(v.s).empty()) return SysTime{};
      return parseSQLiteTimestamp(v.s);
    default: return errorf("unsupported timestamp value");
  }
}

}  // namespace

Status ensureWatermarkSchema(sql::DB& db) {
  static const char* kCreate[] = {
      "CREATE TABLE IF NOT EXISTS sync_watermarks ("
      " connection_id TEXT NOT NULL,"
      " target TEXT NOT NULL,"
      " last_sync_at TIMESTAMP,"
      " resume_at TIMESTAMP,"
      " profile_version TEXT,"
      " purge_epoch TIMESTAMP,"
      " updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
      " PRIMARY KEY (connection_id, target))",
      "CREATE INDEX IF NOT EXISTS idx_sync_watermarks_conn ON sync_watermarks(connection_id)",
  };
  for (const char* stmt : kCreate) {
    auto r = db.exec(bg(), stmt);
    if (!r.ok()) return Error::wrap("criar tabela sync_watermarks", r.error());
  }
  // Adds resume_at to a table created without it. When the column already exists, the error
  // mentioning "duplicate column" is tolerated; any other error fails the call.
  auto r = db.exec(bg(), "ALTER TABLE sync_watermarks ADD COLUMN resume_at TIMESTAMP");
  if (!r.ok() && toLower(r.error().text()).find("duplicate column") == std::string::npos)
    return Error::wrap("adicionar coluna resume_at", r.error());
  return {};
}

Result<Watermark> GetWatermark(sql::DB& db, std::string_view connectionID, std::string_view target) {
  Watermark w;
  w.ConnectionID = std::string(connectionID);
  w.Target = std::string(target);
  auto fail = [&](const Error& e) { return Error::wrap(fmt::format("ler watermark ({}/{})", connectionID, target), e); };
  auto rows = db.query(bg(),
                       "SELECT last_sync_at, resume_at, profile_version, purge_epoch, updated_at FROM sync_watermarks "
                       "WHERE connection_id = ? AND target = ?",
                       {text(connectionID), text(target)});
  if (!rows.ok()) return fail(rows.error());
  auto has = (*rows)->next();
  if (!has.ok()) return fail(has.error());
  // No row: the IDs are set and every time is zero, so startPoint() yields zero.
  if (!*has) return w;
  const auto& row = (*rows)->row();
  if (row.size() < 5) return fail(Error("unexpected column count"));
  // The slots follow the SELECT's column order; index 2 is profile_version, a text column, so it
  // is read after the loop.
  SysTime* stamps[] = {&w.LastSyncAt, &w.ResumeAt, nullptr, &w.PurgeEpoch, &w.UpdatedAt};
  for (size_t i = 0; i < 5; i++) {
    if (!stamps[i]) continue;
    auto t = readStamp(row[i]);
    // A single unreadable stamp fails the whole read instead of being treated as a fresh start.
    if (!t.ok()) return fail(t.error());
    *stamps[i] = *t;
  }
  w.ProfileVersion = readText(row[2]);
  return w;
}

Status SaveWatermark(sql::DB& db, std::string_view connectionID, std::string_view target, SysTime lastSyncAt,
                     std::string_view profileVersion, SysTime purgeEpoch) {
  // An upsert that sets resume_at to NULL, so after a complete pass startPoint() falls back to
  // last_sync_at.
  auto r = db.exec(bg(),
                   "INSERT INTO sync_watermarks (connection_id, target, last_sync_at, resume_at, profile_version, "
                   "purge_epoch, updated_at) VALUES (?, ?, ?, NULL, ?, ?, CURRENT_TIMESTAMP) "
                   "ON CONFLICT(connection_id, target) DO UPDATE SET last_sync_at = excluded.last_sync_at, "
                   "resume_at = NULL, profile_version = excluded.profile_version, purge_epoch = excluded.purge_epoch, "
                   "updated_at = CURRENT_TIMESTAMP",
                   {text(connectionID), text(target), timeArg(lastSyncAt), text(profileVersion), timeArg(purgeEpoch)});
  if (!r.ok()) return Error::wrap(fmt::format("salvar watermark ({}/{})", connectionID, target), r.error());
  return {};
}

Status SaveResumePoint(sql::DB& db, std::string_view connectionID, std::string_view target, SysTime resumeAt,
                       std::string_view profileVersion) {
  // A zero resume time is not stored and the call reports success.
  if (isZeroTime(resumeAt)) return {};
  // On an existing row only resume_at, profile_version and updated_at change, so last_sync_at and
  // purge_epoch survive. A new row starts with last_sync_at NULL.
  auto r = db.exec(bg(),
                   "INSERT INTO sync_watermarks (connection_id, target, last_sync_at, resume_at, profile_version, "
                   "updated_at) VALUES (?, ?, NULL, ?, ?, CURRENT_TIMESTAMP) "
                   "ON CONFLICT(connection_id, target) DO UPDATE SET resume_at = excluded.resume_at, "
                   "profile_version = excluded.profile_version, updated_at = CURRENT_TIMESTAMP",
                   {text(connectionID), text(target), timeArg(resumeAt), text(profileVersion)});
  if (!r.ok()) return Error::wrap(fmt::format("salvar resume point ({}/{})", connectionID, target), r.error());
  return {};
}

Result<int64_t> ResetWatermarksForConnection(sql::DB& db, std::string_view connectionID) {
  // Clears both starting points for every target of the connection but keeps profile_version and
  // purge_epoch; the caller gets the number of rows changed.
  auto r = db.exec(bg(),
                   "UPDATE sync_watermarks SET last_sync_at = NULL, resume_at = NULL, updated_at = CURRENT_TIMESTAMP "
                   "WHERE connection_id = ?",
                   {text(connectionID)});
  if (!r.ok()) return Error::wrap(fmt::format("resetar watermarks ({})", connectionID), r.error());
  return r->rowsAffected;
}

Status DeleteWatermarksForConnection(sql::DB& db, std::string_view connectionID) {
  auto r = db.exec(bg(), "DELETE FROM sync_watermarks WHERE connection_id = ?", {text(connectionID)});
  if (!r.ok()) return Error::wrap(fmt::format("apagar watermarks ({})", connectionID), r.error());
  return {};
}

Result<SysTime> GetPurgeEpochForConnection(sql::DB& db, std::string_view connectionID) {
  auto fail = [&](const Error& e) { return Error::wrap(fmt::format("ler purge_epoch ({})", connectionID), e); };
  // MAX over all targets yields the latest epoch recorded for the connection, including the
  // sentinel row written by RecordPurgeObserved.
  auto rows = db.query(bg(), "SELECT MAX(purge_epoch) FROM sync_watermarks WHERE connection_id = ?", {text(connectionID)});
  if (!rows.ok()) return fail(rows.error());
  auto has = (*rows)->next();
  if (!has.ok()) return fail(has.error());
  if (!*has || (*rows)->row().empty()) return SysTime{};
  const auto& v = (*rows)->row()[0];
  if (v.kind == sql::Value::Kind::Time) return readTime(v);
  std::string s = readText(v);
  // Empty text counts as no epoch and yields the zero time.
  if (s.empty()) return SysTime{};
  return parseSQLiteTimestamp(s);
}

Status RecordPurgeObserved(sql::DB& db, std::string_view connectionID, SysTime at) {
  if (isZeroTime(at)) return {};
  // The epoch goes on every existing row of the connection; if none exist, a sentinel row with an
  // empty target is inserted so the epoch is still kept.
  auto upd = db.exec(bg(), "UPDATE sync_watermarks SET purge_epoch = ?, updated_at = CURRENT_TIMESTAMP WHERE connection_id = ?",
                     {timeArg(at), text(connectionID)});
  if (!upd.ok()) return Error::wrap(fmt::format("gravar purge_epoch ({})", connectionID), upd.error());
  if (upd->rowsAffected > 0) return {};
  auto ins = db.exec(bg(),
                     "INSERT INTO sync_watermarks (connection_id, target, last_sync_at, profile_version, purge_epoch, "
                     "updated_at) VALUES (?, '', NULL, NULL, ?, CURRENT_TIMESTAMP) "
                     "ON CONFLICT(connection_id, target) DO UPDATE SET purge_epoch = excluded.purge_epoch, "
                     "updated_at = CURRENT_TIMESTAMP",
                     {text(connectionID), timeArg(at)});
  if (!ins.ok()) return Error::wrap(fmt::format("gravar sentinela purge_epoch ({})", connectionID), ins.error());
  return {};
}

Result<SysTime> parseSQLiteTimestamp(std::string_view text) {
  // Only when parseStoreTime rejects the text does it build a nested error quoting the trimmed
  // text.
  if (auto t = parseStoreTime(text)) return *t;
  std::string trimmed = trimSpace(text);
  Error cause(fmt::format("parsing time {}: unrecognised time form", goQuote(trimmed)));
  return Error::wrap(fmt::format("parse timestamp {}", goQuote(trimmed)), cause);
}

namespace {

// Always non-negative: mod(-1, 7) = 6, mod(-25, 24) = 23.
int mod(int v, int m) { return ((v % m) + m) % m; }

struct CalendarDay {
  int year, month, day;
};

// The calendar day of the latest trigger not after `now` (days may overflow the month;
// makeLocal normalises them).
CalendarDay previousTriggerDay(SysTime now, int dayOfWeek, int hour) {
  auto lp = localParts(now);
  // The number of days back to the most recent dayOfWeek. With weekday 3 and dayOfWeek 1, back is
  // 2; on the trigger weekday itself it is 0.
  int back = mod(lp.weekday - mod(dayOfWeek, 7), 7);
  CalendarDay d{lp.year, lp.month, lp.day - back};
  // If today's trigger hour is still ahead, go back a week. Example: Monday 08:00 with trigger
  // Monday 10:00 gives back 0, and 10:00 is after now, so the previous Monday is used.
  if (makeLocal(d.year, d.month, d.day, mod(hour, 24), 0, 0) > now) d.day -= 7;
  return d;
}

}  // namespace

SysTime PreviousTriggerInstant(SysTime now, int dayOfWeek, int hour) {
  auto d = previousTriggerDay(now, dayOfWeek, hour);
  return makeLocal(d.year, d.month, d.day, mod(hour, 24), 0, 0);
}

SysTime NextTriggerInstant(SysTime now, int dayOfWeek, int hour) {
  // Seven calendar days later at the same wall-clock hour, not 168 hours: a week that crosses a
  // daylight-saving change is 167 or 169 hours long.
  auto d = previousTriggerDay(now, dayOfWeek, hour);
  return makeLocal(d.year, d.month, d.day + 7, mod(hour, 24), 0, 0);
}

bool ShouldFullResyncAt(bool enabled, int dayOfWeek, int hour, SysTime now, SysTime lastPurgeEpoch) {
  // A zero purge epoch never triggers. Otherwise a full resync is due when the last purge came
  // before the most recent trigger instant, so at most one purge is forced per weekly window.
  return enabled && !isZeroTime(lastPurgeEpoch) && lastPurgeEpoch < PreviousTriggerInstant(now, dayOfWeek, hour);
}

}  // namespace zs::connection
