#pragma once
// Watches the contexts of running statements and calls a driver's stop action (KILL QUERY,
// PQcancel) once when one ends before the statement does.
#include <cstdint>
#include <functional>

#include "platform/context.h"

namespace zs::sql::detail {

// Registers `fire` to run once, on the watchdog thread, when `ctx` ends. `fire` must be quick
// (start the real work elsewhere). Returns an id for disarm.
uint64_t watchArm(const Context& ctx, std::function<void()> fire);
// Unregisters; true when `fire` ran (waits for a running `fire` to return).
bool watchDisarm(uint64_t id);

}  // namespace zs::sql::detail
