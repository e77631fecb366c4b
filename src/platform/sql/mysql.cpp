#include "platform/sql/drivers.h"
namespace zs::sql::detail {
Result<std::shared_ptr<DB>> openMysql(std::string_view) { return Error("mysql: driver not built yet"); }
}
