#pragma once
// Local SQLite stores: every file is opened with a 5000 ms busy timeout and WAL journal, and all
// statements on it are serialised through one handle.
#include <memory>
#include <string>

#include "platform/sql/sql.h"

namespace zs::sql {

// Opens (creating when missing) the SQLite file at `path` with busy_timeout(5000) and
// journal_mode(WAL). Rows of this driver are read in full when the query runs (the handle is
// released at once, so a reader never blocks the one handle while it iterates).
Result<std::shared_ptr<DB>> OpenLocalDB(const std::string& path);

}  // namespace zs::sql
