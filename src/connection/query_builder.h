#pragma once
// The SELECT of one preset table pass (MySQL dialect), whether a mapping can be resumed, and
// the incremental value read back out of delivered records.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "platform/sql/sql.h"
#include "platform/text.h"
#include "profile/model.h"

namespace zs::connection {

struct PresetQuery {
  std::string sql;
  std::vector<sql::Value> args;  // empty, or the start instant as "YYYY-MM-DD HH:MM:SS"
};

// `start` holds the source clock's digits as UTC (as watermarks store them); zero reads everything.
Result<PresetQuery> buildPresetQuery(const profile::TableMapping& m, SysTime start, bool checkpoint, bool resuming);
bool canCheckpoint(const profile::TableMapping& m);
std::string checkpointOrderColumn(const profile::TableMapping& m);

// The highest incremental value of a batch: the last record's value under `key`.
std::optional<SysTime> lastIncrementalValue(const std::vector<Json>& records, std::string_view key);
// One value: a non-zero date-time, or a text/bytes value that parses as one.
std::optional<SysTime> incrementalValueOf(const sql::Value& v);
std::optional<SysTime> incrementalValueOf(const Json& v);
std::optional<SysTime> parseIncrementalString(std::string_view text);

// `name` between backticks, with any backtick inside doubled so the name cannot end the quote.
std::string quoteIdent(std::string_view name);
bool validIncrementalColumn(std::string_view name);
bool validIncrementalColumnQualified(std::string_view name);

}  // namespace zs::connection
