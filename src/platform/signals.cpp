#include "platform/signals.h"

#include <csignal>
#include <initializer_list>
#include <pthread.h>

namespace zs::sig {

namespace {
sigset_t termSet() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGHUP);
  return s;
}
}  // namespace

void blockTermination() {
  // A parent that ignored these (a background job of a shell) would make sigwait never see them.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);
  sigset_t s = termSet();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

int waitForTermination() {
  sigset_t s = termSet();
  int sig = 0;
  while (sigwait(&s, &sig) != 0) {}
  return sig;
}

}  // namespace zs::sig
