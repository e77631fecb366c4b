#include "app/app.h"

namespace zs::app {
int run(int, char**) { return 0; }
}  // namespace zs::app
