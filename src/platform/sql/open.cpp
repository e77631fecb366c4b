/*
 * Maps a driver name to its opener and passes the connection string through; any other name fails
 * with an error quoting only that name.
 */
#include "platform/sql/drivers.h"
#include "platform/text.h"

namespace zs::sql {

Result<std::shared_ptr<DB>> open(std::string_view driver, std::string_view dsn) {
  if (driver == "mysql") return detail::openMysql(dsn);
  if (driver == "postgres") return detail::openPostgres(dsn);
  if (driver == "sqlite3") return detail::openSqlite(dsn);
  return Error(fmt::format("sql: unknown driver {} (forgotten import?)", goQuote(driver)));
}

}  // namespace zs::sql
