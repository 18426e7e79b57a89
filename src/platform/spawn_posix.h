// posix_spawn attributes that give a child the signal state of a program
// started afresh. A process of ours blocks SIGINT and SIGTERM in its threads
// (they are for its own sigwait) and ignores SIGPIPE; a child inherits both
// through exec unless told otherwise, and would then neither stop on an
// interrupt nor end on a closed pipe.
#pragma once

#include <spawn.h>

namespace vantrel::platform::posix {

class FreshSignals {
 public:
  // `newSession`: the child also starts a session of its own (it outlives
  // us untouched by our terminal).
  explicit FreshSignals(bool newSession = false);
  ~FreshSignals();
  FreshSignals(const FreshSignals&) = delete;
  FreshSignals& operator=(const FreshSignals&) = delete;

  const posix_spawnattr_t* Get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace vantrel::platform::posix
