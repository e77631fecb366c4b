#pragma once
// Per connection and target: the source clock reading of the last complete pass, the resume
// point of an unfinished one, the preset version and the purge epoch. Never logs; callers do.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/sql/sql.h"
#include "platform/text.h"

namespace zs::connection {

struct Watermark {
  std::string ConnectionID;
  std::string Target;
  SysTime LastSyncAt{};
  SysTime ResumeAt{};
  std::string ProfileVersion;
  SysTime PurgeEpoch{};
  SysTime UpdatedAt{};

  // Where the next pass starts: the resume point when one is set, else the watermark.
  SysTime startPoint() const { return ResumeAt != SysTime{} ? ResumeAt : LastSyncAt; }
};

struct FullResyncPolicy {
  bool Enabled = false;
  int DayOfWeek = 0;  // 0 = Sunday; reduced modulo 7
  int Hour = 0;       // reduced modulo 24
};

Status ensureWatermarkSchema(sql::DB& db);
Result<Watermark> GetWatermark(sql::DB& db, std::string_view connectionID, std::string_view target);
Status SaveWatermark(sql::DB& db, std::string_view connectionID, std::string_view target, SysTime lastSyncAt,
                     std::string_view profileVersion, SysTime purgeEpoch);
Status SaveResumePoint(sql::DB& db, std::string_view connectionID, std::string_view target, SysTime resumeAt,
                       std::string_view profileVersion);
Result<int64_t> ResetWatermarksForConnection(sql::DB& db, std::string_view connectionID);
Status DeleteWatermarksForConnection(sql::DB& db, std::string_view connectionID);
Result<SysTime> GetPurgeEpochForConnection(sql::DB& db, std::string_view connectionID);
Status RecordPurgeObserved(sql::DB& db, std::string_view connectionID, SysTime at);

Result<SysTime> parseSQLiteTimestamp(std::string_view text);

// Weekly full re-sync, in the machine's local time and calendar days.
SysTime PreviousTriggerInstant(SysTime now, int dayOfWeek, int hour);
SysTime NextTriggerInstant(SysTime now, int dayOfWeek, int hour);
bool ShouldFullResyncAt(bool enabled, int dayOfWeek, int hour, SysTime now, SysTime lastPurgeEpoch);

}  // namespace zs::connection
