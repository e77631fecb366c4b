#pragma once
// Driver entry points behind zs::sql::open.
#include <memory>
#include <string_view>

#include "platform/sql/sql.h"

namespace zs::sql::detail {

Result<std::shared_ptr<DB>> openSqlite(std::string_view dsn);
Result<std::shared_ptr<DB>> openMysql(std::string_view dsn);
Result<std::shared_ptr<DB>> openPostgres(std::string_view dsn);

}  // namespace zs::sql::detail
