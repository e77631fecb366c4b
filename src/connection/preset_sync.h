#pragma once
// One complete sync of one connection with its preset.
#include <map>
#include <string>

#include "activity/logger.h"
#include "connection/model.h"
#include "connection/watermark.h"
#include "platform/context.h"
#include "platform/sql/sql.h"
#include "profile/model.h"
#include "profile/vars.h"

namespace zs::connection {

struct presetSyncContext {
  profile::VarValues Vars;
  SysTime SyncPurgedAt{};
};

// Weekday names used in messages, by policy day (reduced modulo 7).
std::string weekdayName(int day);

// `local` may be null (no watermarks). `profile` belongs to this cycle: a refresh from the cloud
// may replace its vars and tables.
Status RunPresetSyncContext(const Context& ctx, sql::DB* local, const Connection& conn, profile::Profile profile,
                            const FullResyncPolicy& policy, activity::Logger& log);

Result<presetSyncContext> resolvePresetVars(const Context& ctx, sql::DB& source, const Connection& conn,
                                            profile::Profile& profile, activity::Logger& log);
bool placeholdersInAnyTable(const profile::Profile& p);

}  // namespace zs::connection
