// Locks the thread-safety analysis can follow: the standard library's
// mutex and lock holders carry no annotations, so code whose fields are
// marked VANTREL_GUARDED_BY uses these instead.
//
//   base::Mutex mu_;
//   int n_ VANTREL_GUARDED_BY(mu_);
//   { base::MutexLock lk(mu_); ++n_; }                 // a scope
//   { base::UniqueLock lk(mu_); cv_.Wait(lk, [&]() VANTREL_REQUIRES(mu_) { return n_ > 0; }); }
//
// A condition's predicate runs with the lock held; say so on the lambda
// (VANTREL_REQUIRES) so that the analysis lets it read guarded fields.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace vantrel::base {

class VANTREL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VANTREL_ACQUIRE() { m_.lock(); }
  void unlock() VANTREL_RELEASE() { m_.unlock(); }
  bool try_lock() VANTREL_TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Tells the analysis that the caller holds the lock, where it cannot see
  // it (a callback run under the lock by code it does not read).
  void AssertHeld() const VANTREL_ASSERT_CAPABILITY(this) {}

 private:
  friend class UniqueLock;
  std::mutex m_;
};

// Holds a Mutex for one scope.
class VANTREL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) VANTREL_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() VANTREL_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// Holds a Mutex for one scope, lets go of it and takes it again on the way,
// and waits on a CondVar with it.
class VANTREL_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& m) VANTREL_ACQUIRE(m) : lk_(m.m_) {}
  ~UniqueLock() VANTREL_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() VANTREL_ACQUIRE() { lk_.lock(); }
  void unlock() VANTREL_RELEASE() { lk_.unlock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lk_;
};

// A condition variable for a UniqueLock. The waits with a predicate return
// its last value (false: the time ran out first).
class CondVar {
 public:
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  // The lock is let go while waiting and held again on return; the
  // analysis sees it held throughout, which is what the caller relies on.
  template <typename Pred>
  void Wait(UniqueLock& lk, Pred pred) VANTREL_NO_THREAD_SAFETY_ANALYSIS {
    cv_.wait(lk.lk_, std::move(pred));
  }
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(UniqueLock& lk, std::chrono::duration<Rep, Period> d, Pred pred)
      VANTREL_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(lk.lk_, d, std::move(pred));
  }
  template <typename Clock, typename Dur, typename Pred>
  bool WaitUntil(UniqueLock& lk, std::chrono::time_point<Clock, Dur> t, Pred pred)
      VANTREL_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(lk.lk_, t, std::move(pred));
  }
  // Without a predicate (spurious wake-ups included): for loops that look
  // at several things between waits.
  void Wait(UniqueLock& lk) VANTREL_NO_THREAD_SAFETY_ANALYSIS { cv_.wait(lk.lk_); }
  template <typename Rep, typename Period>
  std::cv_status WaitFor(UniqueLock& lk, std::chrono::duration<Rep, Period> d)
      VANTREL_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(lk.lk_, d);
  }
  template <typename Clock, typename Dur>
  std::cv_status WaitUntil(UniqueLock& lk, std::chrono::time_point<Clock, Dur> t)
      VANTREL_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(lk.lk_, t);
  }

 private:
  std::condition_variable cv_;
};

}  // namespace vantrel::base
