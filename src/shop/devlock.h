// The lock of one shop device: it keeps two services (the J2534 driver,
// bus frames, a quick scan) from using one scan tool at the same moment.
// It is a Waitable, so a wait for it can be ended by other signals (the
// session's end) without polling: WaitAny takes it when it is free.
#pragma once

#include "base/context.h"

namespace vantrel::shop {

class deviceLock final : public base::Waitable {
 public:
  // Takes the lock, waiting as long as it takes.
  void lock();
  bool try_lock();
  void unlock();
  // Waitable: takes the lock when it is free.
  bool TryTake() override { return try_lock(); }

 private:
  bool held_ = false;
};

// Takes `lock` at once when it is free; otherwise waits at most `limit`,
// giving up as soon as `done` is raised. True when the lock was taken.
bool lockWithin(deviceLock& lock, base::Duration limit, base::Waitable& done);

// Takes `lock` however long it takes, unless `done` is raised first. True
// when the lock was taken.
bool lockUnless(deviceLock& lock, base::Waitable& done);

}  // namespace vantrel::shop
