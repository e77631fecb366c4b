/*
 * Reports service lifecycle states to systemd through the datagram socket named in NOTIFY_SOCKET,
 * with a termination signal as the stop request. run sends start pending, detaches the body, sends
 * ready, blocks in sig::waitForTermination, then sends stopping. That wait only sees the signal if
 * sig::blockTermination ran before any thread started.
 */
#include "platform/service.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/signals.h"
#include "platform/system.h"

namespace zs::service {

namespace {

// One datagram of the notify protocol; silent when there is no socket.
void notify(const std::string& state) {
  std::string path = sys::getenv("NOTIFY_SOCKET");
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return;
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  // The length covers only the path bytes, with no terminator, so an abstract name is sent whole
  // after its leading NUL.
  sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size()));
  close(fd);
}

}  // namespace

bool startedByServiceManager() {
  return !sys::getenv("INVOCATION_ID").empty() || !sys::getenv("NOTIFY_SOCKET").empty();
}

Status run(const std::string& name, std::function<void()> body) {
  if (!startedByServiceManager())
    return Error("the service process could not connect to the service controller");
  notify("STATUS=" + name + " start pending");
  std::thread(std::move(body)).detach();
  notify("READY=1\nSTATUS=" + name + " running");
  sig::waitForTermination();
  notify("STOPPING=1\nSTATUS=" + name + " stop pending");
  return {};
}

}  // namespace zs::service
