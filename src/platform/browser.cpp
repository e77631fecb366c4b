#include "platform/browser.h"

#include <spawn.h>
#include <cstring>
#include <sys/wait.h>

#include <thread>

#include <fmt/format.h>

#include "platform/system.h"
#include "platform/text.h"

extern char** environ;

namespace zs::browser {

Status open(const std::string& address) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string opener = sys::getenv("ZELTO_SYNC_BROWSER_OPENER");
  if (opener.empty()) opener = "xdg-open";
  // The address is one argument of an exec, never shell text.
  std::vector<char*> argv = {opener.data(), const_cast<char*>(address.c_str()), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, opener.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0)
    return Error(fmt::format("exec: {}: {}", goQuote(opener),
                             rc == ENOENT ? "executable file not found in $PATH" : std::strerror(rc)));
  // Reap it in the background so no zombie is left behind.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return {};
}

}  // namespace zs::browser
