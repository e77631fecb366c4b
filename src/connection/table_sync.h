#pragma once
// One pass of one preset table: start point, source clock, SELECT, rows streamed into batches of
// 500, a splitting sender that isolates refused records, and the watermark moved only when every
// row reached the dashboard.
#include <cstdint>
#include <optional>
#include <string>

#include "activity/logger.h"
#include "connection/model.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/sql/sql.h"
#include "profile/model.h"
#include "profile/vars.h"

namespace zs::connection {

inline constexpr size_t kBatchSize = 500;
inline constexpr int kMaxSplitDepth = 10;

struct TableSyncInput {
  sql::DB* local = nullptr;  // data/connections.db; absent: no watermark read or written
  sql::DB* source = nullptr;
  const Connection* conn = nullptr;
  const profile::TableMapping* mapping = nullptr;
  std::string batchURL;
  http::Client* client = nullptr;
  activity::Logger* log = nullptr;
  profile::VarValues vars;
  profile::Dialect dialect = profile::Dialect::MySQL;
  std::string presetVersion;
  SysTime purgeEpoch{};
  // The scan's time limit; zero takes ZELTO_SYNC_TABLE_TIMEOUT_MIN (tests use seconds).
  std::chrono::nanoseconds timeLimit{0};
};

struct TableSyncResult {
  int64_t sent = 0;
  int64_t failed = 0;
  std::optional<Error> err;
  int64_t jsonBytes = 0;  // records' JSON text produced by the pass
};

TableSyncResult syncOneTable(const TableSyncInput& in);

// Records of one batch: JSON objects joined by ',' in one buffer, with each record's start.
struct RecordBatch {
  std::string buf;
  std::vector<uint32_t> starts;
  std::optional<SysTime> lastIncremental;  // incremental value of the last record, when it has one
  size_t size() const { return starts.size(); }
  std::string_view record(size_t i) const;
  // Records [lo, hi) as the text inside a JSON array.
  std::string_view slice(size_t lo, size_t hi) const;
};

struct SplitCounts {
  int64_t sent = 0, failed = 0, rejected = 0;
};

// Sends records [lo, hi) of a batch, halving refused content down to single toxic records.
SplitCounts sendBatchWithSplit(http::Client& client, const std::string& batchURL, const std::string& apiKey,
                               const std::string& target, const std::string& connName, const RecordBatch& batch,
                               size_t lo, size_t hi, activity::Logger& log, int batchNo, int depth);

// "(empty)", one id, or "first..last".
std::string batchIDRange(const RecordBatch& batch, size_t lo, size_t hi);

}  // namespace zs::connection
