#include "platform/sql/drivers.h"
namespace zs::sql::detail {
Result<std::shared_ptr<DB>> openPostgres(std::string_view) { return Error("postgres: driver not built yet"); }
}
