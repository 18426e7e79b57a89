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

deviceLock::claim::claim(deviceLock& l) : l_(&l) { l.wanted_.add(); }

void deviceLock::claim::release() {
  if (!l_) return;
  l_->wanted_.drop();
  l_ = nullptr;
}

bool deviceLock::demand::any() const {
  std::lock_guard lk(mu_);
  return n_ > 0;
}

void deviceLock::demand::add() {
  std::unique_lock lk(mu_);
  ++n_;
  NotifyWaiters(std::move(lk));
}

void deviceLock::demand::drop() {
  std::lock_guard lk(mu_);
  --n_;
}

bool lockWithin(deviceLock& lock, base::Duration limit, base::Waitable& done) {
  if (lock.try_lock()) return true;
  // The lock comes first, so a lock freed at the same moment as `done` is
  // still taken (and released by the caller).
  return base::WaitAny({&lock, &done}, limit) == 0;
}

bool lockUnless(deviceLock& lock, base::Waitable& done) { return base::WaitAny({&lock, &done}) == 0; }

scanTurn lockForScan(deviceLock& lock, base::Waitable& done) {
  // The claim is looked at before the lock: a free device that the factory
  // software waits for is not taken from under it.
  switch (base::WaitAny({&lock.wanted_, &lock, &done})) {
    case 0:
      return scanTurn::wanted;
    case 1:
      break;
    default:
      return scanTurn::ended;
  }
  // A claim made while the lock was being taken still comes first.
  if (lock.wanted()) {
    lock.unlock();
    return scanTurn::wanted;
  }
  return scanTurn::taken;
}

}  // namespace vantrel::shop
