#pragma once
// Deletions recorded by triggers in _zelto_deletion_log reach the dashboard, and leave the log
// only after the dashboard accepted them.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/sql/sql.h"

namespace zs::connection {

inline constexpr int kDrainBatchLimit = 2000;

struct DrainResult {
  int64_t Drained = 0;
  int64_t Applied = 0;
};

// Where drain progress goes: `fn` gets each formatted line; without it the line goes to the process
// log as prefix + " " + line.
struct DrainLogger {
  std::string prefix;
  std::function<void(const std::string&)> fn;
  void operator()(const std::string& line) const;
};

// The log table and its per-table trigger, as the installer creates them.
std::string deletionLogTableDDL();
// Statements for table `table` keyed by `key` (both validated identifiers): drop, then create.
Result<std::vector<std::string>> deletionTriggerStatements(const std::string& table, const std::string& key);

// sourceToTarget: source table -> dashboard target (the target's deletion target when it has one).
Result<DrainResult> DrainDeletionLog(const Context& ctx, sql::DB* db, const std::string& apiKey,
                                     const std::map<std::string, std::string>& sourceToTarget, const DrainLogger& log);
Status deleteDrainedRows(const Context& ctx, sql::DB& db, const std::vector<int64_t>& ids);

}  // namespace zs::connection
