#pragma once
#include <functional>
#include <string>

namespace zs::app {

struct BodyOptions {
  std::string mode;
  std::string port;
  bool guiOnly = false;
  // Blocks until the process is asked to stop (desktop: an interrupt or termination signal).
  std::function<void()> waitForStop;
};

// The whole agent: builds every component in its fixed order, serves, and tears down in reverse.
void runServerBody(const BodyOptions& opts);

// Soft memory limit from ZELTO_SYNC_MEMORY_LIMIT ("512MiB", "1GiB", plain bytes); INT64_MAX when unset.
long long memoryLimitBytes();

}  // namespace zs::app
