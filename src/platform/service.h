#pragma once
// The service manager seam. Production on Windows talks to the service control manager; here the
// same states are reported to systemd through NOTIFY_SOCKET, and a stop request is SIGTERM.
#include <functional>
#include <string>

#include "platform/error.h"

namespace zs::service {

// True when the process was started by the service manager; a failed query counts as no.
bool startedByServiceManager();

// Runs `body` on a task of its own as the named service: reports start pending, running (accepting
// stop and shutdown) and, on a stop request, stop pending; then returns. `body` is not awaited.
// Fails at once when the process was not started by the service manager.
Status run(const std::string& name, std::function<void()> body);

}  // namespace zs::service
