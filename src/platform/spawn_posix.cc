/*
 * Fills a posix_spawn attribute object in the constructor and destroys it in the destructor, so it
 * has to outlive the spawn call that reads it through Get().
 */
#include "platform/spawn_posix.h"

#include <signal.h>

#include <initializer_list>

namespace vantrel::platform::posix {

FreshSignals::FreshSignals(bool newSession) {
  posix_spawnattr_init(&attr_);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
  // An empty mask leaves no signal blocked.
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr_, flags);
}

FreshSignals::~FreshSignals() { posix_spawnattr_destroy(&attr_); }

}  // namespace vantrel::platform::posix
