#include "shop/devlock.h"

namespace vantrel::shop {

void deviceLock::lock() {
  base::Waitable* self = this;
  (void)base::WaitAny(std::span<base::Waitable* const>(&self, 1));
}

bool deviceLock::try_lock() {
  std::lock_guard lk(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

void deviceLock::unlock() {
  std::unique_lock lk(mu_);
  held_ = false;
  NotifyWaiters(std::move(lk));
}

bool lockWithin(deviceLock& lock, base::Duration limit, base::Waitable& done) {
  if (lock.try_lock()) return true;
  // The lock comes first, so a lock freed at the same moment as `done` is
  // still taken (and released by the caller).
  return base::WaitAny({&lock, &done}, limit) == 0;
}

bool lockUnless(deviceLock& lock, base::Waitable& done) { return base::WaitAny({&lock, &done}) == 0; }

}  // namespace vantrel::shop
