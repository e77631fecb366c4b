/*
 * Tests the watermark functions directly on an sql::DB handle, with no Manager; the fixture opens
 * a raw file and runs ensureWatermarkSchema once. Covers schema idempotence and upgrade, the
 * save/resume/reset cycle, the sentinel row for purge epochs, timestamp parse errors, and
 * full-resync trigger times. LocalZone pins the process's TZ, so local calendar days and
 * daylight-saving changes are deterministic.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "connection/watermark.h"
#include "fixture.h"

namespace zs::connection {
namespace {

using testing::rawDB;
using testing::rawExec;
using testing::rawScalar;
using testing::TempDir;
using testing::utc;

class WatermarkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = rawDB(dir_.file("connections.db"));
    ASSERT_TRUE(ensureWatermarkSchema(*db_).ok());
  }
  // The where text is spliced into the SQL; the default "1=1" counts every row.
  std::string count(const std::string& where = "1=1") {
    return rawScalar(*db_, "SELECT COUNT(*) FROM sync_watermarks WHERE " + where);
  }
  TempDir dir_;
  std::shared_ptr<sql::DB> db_;
};

// A second run is a no-op, and an older table gains the resume column so resume points work. A
// same-named table of another shape fails with the "criar tabela sync_watermarks: " prefix.
TEST_F(WatermarkTest, SchemaIsIdempotentAndAddsResumeColumnToOlderTables) {
  EXPECT_TRUE(ensureWatermarkSchema(*db_).ok());

  auto old = rawDB(dir_.file("old.db"));
  rawExec(*old,
          "CREATE TABLE sync_watermarks (connection_id TEXT NOT NULL, target TEXT NOT NULL, last_sync_at TIMESTAMP,"
          " profile_version TEXT, purge_epoch TIMESTAMP, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
          " PRIMARY KEY (connection_id, target))");
  ASSERT_TRUE(ensureWatermarkSchema(*old).ok());
  ASSERT_TRUE(SaveResumePoint(*old, "c", "t", utc(2025, 1, 1, 0, 0, 0), "1").ok());
  EXPECT_EQ(GetWatermark(*old, "c", "t")->ResumeAt, utc(2025, 1, 1, 0, 0, 0));

  rawExec(*old, "DROP TABLE sync_watermarks; CREATE TABLE sync_watermarks (x TEXT)");
  auto st = ensureWatermarkSchema(*old);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(startsWith(st.error().text(), "criar tabela sync_watermarks: ")) << st.error().text();
}

// A missing row reads as an empty watermark with its IDs filled, not an error. SaveResumePoint
// sets ResumeAt and the profile version, and startPoint prefers ResumeAt over LastSyncAt.
// SaveWatermark clears the resume point and overwrites version and purge epoch. Reset zeroes start
// points but keeps version and epoch, and returns the number of rows changed.
TEST_F(WatermarkTest, SaveResumeAndResetCycle) {
  auto fresh = GetWatermark(*db_, "c1", "vendas");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->ConnectionID, "c1");
  EXPECT_EQ(fresh->Target, "vendas");
  EXPECT_TRUE(isZeroTime(fresh->startPoint()));
  EXPECT_TRUE(isZeroTime(fresh->UpdatedAt));

  SysTime wm = utc(2025, 3, 1, 12, 0, 0, 500000000), epoch = utc(2025, 2, 1, 0, 0, 0);
  SysTime resume = utc(2025, 3, 2, 8, 0, 0);
  ASSERT_TRUE(SaveWatermark(*db_, "c1", "vendas", wm, "7", epoch).ok());
  ASSERT_TRUE(SaveResumePoint(*db_, "c1", "vendas", resume, "8").ok());
  auto w = GetWatermark(*db_, "c1", "vendas");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->LastSyncAt, wm);
  EXPECT_EQ(w->ResumeAt, resume);
  EXPECT_EQ(w->startPoint(), resume);
  EXPECT_EQ(w->ProfileVersion, "8");
  EXPECT_EQ(w->PurgeEpoch, epoch);
  EXPECT_FALSE(isZeroTime(w->UpdatedAt));

  ASSERT_TRUE(SaveResumePoint(*db_, "c1", "vendas", SysTime{}, "9").ok());  // zero: nothing written
  EXPECT_EQ(GetWatermark(*db_, "c1", "vendas")->ProfileVersion, "8");

  SysTime wm2 = utc(2025, 3, 3, 0, 0, 0);
  ASSERT_TRUE(SaveWatermark(*db_, "c1", "vendas", wm2, "", SysTime{}).ok());
  w = GetWatermark(*db_, "c1", "vendas");
  EXPECT_TRUE(isZeroTime(w->ResumeAt));
  EXPECT_EQ(w->startPoint(), wm2);
  EXPECT_EQ(w->ProfileVersion, "");
  EXPECT_TRUE(isZeroTime(w->PurgeEpoch));
  // A zero-fraction time is written without a fraction, in the "+0000 UTC" form.
  EXPECT_EQ(rawScalar(*db_, "SELECT last_sync_at FROM sync_watermarks"), "2025-03-03 00:00:00 +0000 UTC");

  // A resume point for a target without a watermark starts the row.
  ASSERT_TRUE(SaveResumePoint(*db_, "c1", "itens", resume, "1").ok());
  EXPECT_TRUE(isZeroTime(GetWatermark(*db_, "c1", "itens")->LastSyncAt));

  // Puts the epoch on both rows of c1, "vendas" and "itens", so the reset below can be seen to
  // keep it.
  ASSERT_TRUE(RecordPurgeObserved(*db_, "c1", epoch).ok());
  auto changed = ResetWatermarksForConnection(*db_, "c1");
  ASSERT_TRUE(changed.ok());
  // Two rows of c1 ("vendas" and "itens") were reset; a connection with no rows gives 0.
  EXPECT_EQ(*changed, 2);
  w = GetWatermark(*db_, "c1", "itens");
  EXPECT_TRUE(isZeroTime(w->startPoint()));
  EXPECT_EQ(w->ProfileVersion, "1");
  EXPECT_EQ(w->PurgeEpoch, epoch);
  EXPECT_EQ(*ResetWatermarksForConnection(*db_, "other"), 0);
}

// With no rows the epoch reads as zero, and recording a zero epoch writes nothing. Without real
// rows, a sentinel row (target '' and NULL last_sync_at) holds the epoch, and a second record
// updates it in place. With real rows, the epoch goes on each of them. A stored "garbage" epoch is
// a parse error, while an empty string reads as zero.
TEST_F(WatermarkTest, PurgeEpochUsesSentinelOnlyWithoutRows) {
  EXPECT_TRUE(isZeroTime(*GetPurgeEpochForConnection(*db_, "c1")));
  ASSERT_TRUE(RecordPurgeObserved(*db_, "c1", SysTime{}).ok());
  EXPECT_EQ(count(), "0");

  SysTime e1 = utc(2025, 1, 5, 3, 0, 0), e2 = utc(2025, 1, 12, 3, 0, 0, 250000000);
  ASSERT_TRUE(RecordPurgeObserved(*db_, "c1", e1).ok());
  ASSERT_TRUE(RecordPurgeObserved(*db_, "c1", e2).ok());
  EXPECT_EQ(count(), "1");
  EXPECT_EQ(count("connection_id = 'c1' AND target = '' AND last_sync_at IS NULL"), "1");
  EXPECT_EQ(*GetPurgeEpochForConnection(*db_, "c1"), e2);

  // With real rows the epoch goes onto every row of the connection, no new sentinel.
  ASSERT_TRUE(SaveWatermark(*db_, "c2", "a", e1, "1", SysTime{}).ok());
  ASSERT_TRUE(SaveWatermark(*db_, "c2", "b", e1, "1", SysTime{}).ok());
  ASSERT_TRUE(RecordPurgeObserved(*db_, "c2", e2).ok());
  EXPECT_EQ(count("connection_id = 'c2'"), "2");
  EXPECT_EQ(count("connection_id = 'c2' AND purge_epoch IS NOT NULL"), "2");
  EXPECT_EQ(*GetPurgeEpochForConnection(*db_, "c2"), e2);

  ASSERT_TRUE(DeleteWatermarksForConnection(*db_, "c2").ok());
  EXPECT_EQ(count("connection_id = 'c2'"), "0");
  EXPECT_EQ(count(), "1");

  rawExec(*db_, "UPDATE sync_watermarks SET purge_epoch = 'garbage'");
  auto bad = GetPurgeEpochForConnection(*db_, "c1");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(startsWith(bad.error().text(), "parse timestamp \"garbage\": ")) << bad.error().text();
  rawExec(*db_, "UPDATE sync_watermarks SET purge_epoch = ''");
  EXPECT_TRUE(isZeroTime(*GetPurgeEpochForConnection(*db_, "c1")));
}

// A last_sync_at in an unrecognised format makes GetWatermark fail, rather than reading as a zero
// time.
TEST_F(WatermarkTest, UnreadableStampIsAnErrorNotAFullScanSilently) {
  rawExec(*db_, "INSERT INTO sync_watermarks (connection_id, target, last_sync_at) VALUES ('c', 't', '01/03/2025')");
  auto w = GetWatermark(*db_, "c", "t");
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(startsWith(w.error().text(), "ler watermark (c/t): parse timestamp \"01/03/2025\"")) << w.error().text();
}

// Runs the body with the process's local zone set to `tz`.
class LocalZone {
 public:
  // tzset is called after each change so the C library's local-time conversions use the new TZ.
  // The destructor restores the previous value, or unsets TZ if it had none.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was unset on entry.
  std::optional<std::string> old_;
};

// An instant from local wall-clock digits "YYYY-MM-DD HH:MM:SS" with its expected offset.
SysTime local(const char* rfc3339) { return *parseRFC3339(rfc3339); }

// Day 0 is Sunday and the hour is local. The previous trigger is the latest at or before now, so
// 03:00 exactly counts as previous; the next is strictly after now. Days wrap modulo 7 and hours
// modulo 24. Across daylight-saving changes the wall-clock hour stays 03:00 while the offset
// changes, e.g. Friday 31 January with Saturday 09:00 gives 25 January and 1 February.
TEST(FullResyncPolicy, PreviousAndNextTriggerInLocalCalendarDays) {
  LocalZone zone("Europe/Berlin");
  struct Case {
    const char* now;
    int day, hour;
    const char* prev;
    const char* next;
  };
  const Case cases[] = {
      // Sunday 02:59 with a Sunday 03:00 policy: still last week's.
      {"2025-01-12T02:59:00+01:00", 0, 3, "2025-01-05T03:00:00+01:00", "2025-01-12T03:00:00+01:00"},
      {"2025-01-12T03:00:00+01:00", 0, 3, "2025-01-12T03:00:00+01:00", "2025-01-19T03:00:00+01:00"},
      {"2025-01-15T10:00:00+01:00", 0, 3, "2025-01-12T03:00:00+01:00", "2025-01-19T03:00:00+01:00"},
      // Normalisation: day 7 is Sunday, -1 Saturday; hour 24 is 0, -1 is 23.
      {"2025-01-15T10:00:00+01:00", 7, 24, "2025-01-12T00:00:00+01:00", "2025-01-19T00:00:00+01:00"},
      {"2025-01-15T10:00:00+01:00", -1, -1, "2025-01-11T23:00:00+01:00", "2025-01-18T23:00:00+01:00"},
      {"2025-01-31T10:00:00+01:00", 6, 9, "2025-01-25T09:00:00+01:00", "2025-02-01T09:00:00+01:00"},
      // Across the spring change (30 March 2025): the week is 167 hours, the hour stays 03:00.
      {"2025-03-26T12:00:00+01:00", 0, 3, "2025-03-23T03:00:00+01:00", "2025-03-30T03:00:00+02:00"},
      {"2025-03-30T03:30:00+02:00", 0, 3, "2025-03-30T03:00:00+02:00", "2025-04-06T03:00:00+02:00"},
      // And the autumn change (26 October 2025): 169 hours.
      {"2025-10-22T12:00:00+02:00", 0, 3, "2025-10-19T03:00:00+02:00", "2025-10-26T03:00:00+01:00"},
  };
  for (const auto& c : cases) {
    // The string carries its own offset, so the instant does not depend on TZ; the zone only
    // affects how triggers are computed and formatted.
    SysTime now = local(c.now);
    EXPECT_EQ(formatRFC3339(PreviousTriggerInstant(now, c.day, c.hour)), c.prev) << c.now;
    EXPECT_EQ(formatRFC3339(NextTriggerInstant(now, c.day, c.hour)), c.next) << c.now;
  }
}

TEST(FullResyncPolicy, HistoricSouthernDaylightSaving) {
  LocalZone zone("America/Sao_Paulo");
  // Summer time ended at midnight on 17 February 2019 (clocks back to 23:00 on the 16th).
  SysTime now = local("2019-02-20T12:00:00-03:00");
  EXPECT_EQ(formatRFC3339(PreviousTriggerInstant(now, 0, 3)), "2019-02-17T03:00:00-03:00");
  // From Sunday 02:00, before that day's 03:00, the previous trigger is the prior Sunday, still at
  // the summer offset -02:00.
  EXPECT_EQ(formatRFC3339(PreviousTriggerInstant(local("2019-02-17T02:00:00-03:00"), 0, 3)),
            "2019-02-10T03:00:00-02:00");
  EXPECT_EQ(formatRFC3339(NextTriggerInstant(local("2019-02-12T12:00:00-02:00"), 0, 3)), "2019-02-17T03:00:00-03:00");
  // Saturday 23:00 fell twice that night; whichever is chosen, it is the 16th's and not after now.
  SysTime sat = PreviousTriggerInstant(local("2019-02-17T01:00:00-03:00"), 6, 23);
  EXPECT_LE(sat, local("2019-02-17T01:00:00-03:00"));
  EXPECT_EQ(localParts(sat).day, 16);
  EXPECT_EQ(localParts(sat).hour, 23);
}

// ShouldFullResyncAt is true only when enabled and the epoch is non-zero and strictly before the
// previous trigger, 2025-01-12 03:00. An epoch exactly at the trigger, or after it, does not
// trigger a resync.
TEST(FullResyncPolicy, ShouldFullResyncOnlyWithAnEpochBeforeTheLastTrigger) {
  LocalZone zone("Europe/Berlin");
  SysTime now = local("2025-01-15T10:00:00+01:00");  // last Sunday 03:00 trigger: 2025-01-12
  struct Case {
    bool enabled;
    SysTime epoch;
    bool want;
  };
  const Case cases[] = {
      {true, SysTime{}, false},
      {true, local("2025-01-12T02:59:59+01:00"), true},
      {true, local("2025-01-12T03:00:00+01:00"), false},
      {true, local("2025-01-14T00:00:00+01:00"), false},
      {false, local("2024-01-01T00:00:00+01:00"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ShouldFullResyncAt(c.enabled, 0, 3, now, c.epoch), c.want) << formatRFC3339(c.epoch);
}

}  // namespace
}  // namespace zs::connection
