#pragma once
#include <string>

#include "platform/error.h"

namespace zs::browser {

// Waits 200 ms, then starts the desktop's URL opener for `address` without waiting for it.
// The opener program defaults to xdg-open; ZELTO_SYNC_BROWSER_OPENER names another one.
Status open(const std::string& address);

}  // namespace zs::browser
