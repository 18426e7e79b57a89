#include <pthread.h>
#include <signal.h>

#include "platform/interrupt.h"

namespace vantrel::platform {

namespace {
sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void CatchInterrupts() {
  ::signal(SIGPIPE, SIG_IGN);
  // Blocked in this thread and in every thread it starts from now on, so
  // that only sigwait sees them.
  sigset_t set = interruptSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForInterrupt() {
  sigset_t set = interruptSet();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
}

}  // namespace vantrel::platform
