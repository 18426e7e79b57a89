// The lock of one shop device: it keeps two services (the J2534 driver,
// bus frames, a quick scan) from using one scan tool at the same moment.
// It is a Waitable, so a wait for it can be ended by other signals (the
// session's end) without polling: WaitAny takes it when it is free.
//
// The factory software comes first: a "j2534" stream holds a claim from
// the moment it starts waiting for the device until it lets go of it. No
// quick scan starts while a claim lives, and a running scan asks `wanted`
// between its bus requests and gives the device up when it is.
#pragma once

#include "base/context.h"

namespace vantrel::shop {

// How a quick scan's wait for its device ended.
enum class scanTurn {
  taken,   // the scan holds the lock
  wanted,  // the factory software holds the device or waits for it
  ended,   // `done` was raised
};

class deviceLock final : public base::Waitable {
 public:
  // Takes the lock, waiting as long as it takes.
  void lock();
  bool try_lock();
  void unlock();
  // Waitable: takes the lock when it is free.
  bool TryTake() override { return try_lock(); }

  // The factory software's claim on the device, for as long as it lives
  // or until release.
  class claim {
   public:
    explicit claim(deviceLock& l);
    ~claim() { release(); }
    claim(const claim&) = delete;
    claim& operator=(const claim&) = delete;
    void release();

   private:
    deviceLock* l_;
  };

  // A claim lives.
  bool wanted() const { return wanted_.any(); }

 private:
  friend scanTurn lockForScan(deviceLock& lock, base::Waitable& done);

  // Ready while a claim lives; waiting for it takes nothing.
  class demand final : public base::Waitable {
   public:
    bool TryTake() override { return any(); }
    bool any() const;
    void add();
    void drop();

   private:
    int n_ = 0;  // under the Waitable's own lock
  };

  bool held_ = false;  // under the Waitable's own lock
  demand wanted_;
};

// Takes `lock` at once when it is free; otherwise waits at most `limit`,
// giving up as soon as `done` is raised. True when the lock was taken.
bool lockWithin(deviceLock& lock, base::Duration limit, base::Waitable& done);

// Takes `lock` however long it takes, unless `done` is raised first. True
// when the lock was taken.
bool lockUnless(deviceLock& lock, base::Waitable& done);

// Takes `lock` for a quick scan, waiting while another service holds it,
// unless the factory software wants the device (before or meanwhile) or
// `done` is raised; only `taken` leaves the lock held.
scanTurn lockForScan(deviceLock& lock, base::Waitable& done);

}  // namespace vantrel::shop
