#pragma once
namespace zs::sig {
// Blocks SIGINT/SIGTERM/SIGHUP in the calling thread; call first in main so every thread inherits it.
void blockTermination();
// Waits for the first interrupt or termination signal; returns its number.
int waitForTermination();
}  // namespace zs::sig
