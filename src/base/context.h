// Waiting and cancellation.
//
// Waitable: something a thread can wait for. Signal is one-shot: once fired
// it stays fired. Wake is a queue of capacity 1: Notify never blocks, a
// waiter takes the one pending token. Context carries cancellation and a
// deadline from parent to children (cancelling a parent cancels its
// children). WaitAny waits for the first of several waitables, with an
// optional time limit. Timer runs a short callback on the timer thread.
//
// Ending a callback's registration (Waitable::RemoveWaiter, resetting or
// destroying a Context::Registration, Timer::Stop or destroying a Timer)
// returns only once the callback is not running and never will again: when
// it is running on another thread, the call waits for it to return. The one
// exception is the callback's own thread (a callback that ends its own
// registration): there the call does not wait, so it cannot deadlock. So
// whatever a callback uses may be destroyed right after its registration
// ended; and a registration must not be ended while holding a lock that its
// callback takes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace vantrel::base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

class Waitable {
 public:
  virtual ~Waitable();
  // True when ready; a Wake hands over its token, a Signal stays ready.
  virtual bool TryTake() = 0;
  // fn is called, from any thread, whenever the object may have become
  // ready. It must be short and must not call back into this object.
  std::uint64_t AddWaiter(std::function<void()> fn);
  // After this returns fn is not running (unless on this very thread) and is
  // never called again.
  void RemoveWaiter(std::uint64_t id);
  // Forgets fn without waiting for a call of it running on another thread:
  // for an fn whose captures keep what it touches alive on their own.
  void DropWaiter(std::uint64_t id);

 protected:
  // Guards the waiters and the ready state of the derived class.
  mutable std::mutex mu_;
  // Takes mu_ held (by `lk`) right after the state became ready: collects
  // the waiters, unlocks and calls them. Nothing of this object is touched
  // after the unlock, so a thread that saw it ready may destroy it at once.
  void NotifyWaiters(std::unique_lock<std::mutex> lk);

 private:
  struct Waiter;
  // Unregisters the waiter `id` (null when it is not registered).
  std::shared_ptr<Waiter> takeWaiter(std::uint64_t id);
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Waiter>> waiters_;
};

// The index of the first ready waitable (taking it), or -1 when `timeout`
// passed first. Without a timeout it waits as long as it takes.
int WaitAny(std::span<Waitable* const> ws, std::optional<Duration> timeout = std::nullopt);
int WaitAny(std::initializer_list<Waitable*> ws, std::optional<Duration> timeout = std::nullopt);
// The same with an absolute deadline.
int WaitAnyUntil(std::span<Waitable* const> ws, std::optional<TimePoint> deadline);

class Signal final : public Waitable {
 public:
  // Fires the signal; true for the call that fired it.
  bool Fire();
  bool Fired() const;
  bool TryTake() override { return Fired(); }
  // True when fired before the timeout.
  bool Wait(std::optional<Duration> timeout = std::nullopt);

 private:
  bool fired_ = false;
};

class Wake final : public Waitable {
 public:
  // Leaves one token; a second Notify before a take is absorbed.
  void Notify();
  bool TryTake() override;
  // True when a token was taken before the timeout.
  bool Wait(std::optional<Duration> timeout = std::nullopt);

 private:
  bool pending_ = false;
};

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // The root: never cancelled, no deadline.
  static ContextPtr Background();
  static ContextPtr WithCancel(const ContextPtr& parent);
  // The child's deadline is the earlier of `deadline` and the parent's.
  static ContextPtr WithDeadline(const ContextPtr& parent, TimePoint deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, Duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels this context and its children with ErrCanceled; later calls do
  // nothing.
  void Cancel();
  bool IsDone() const { return done_.Fired(); }
  // The done signal, for WaitAny.
  Signal& Done() { return done_; }
  // ErrCanceled or ErrDeadlineExceeded once done; success before.
  Status Err() const;
  std::optional<TimePoint> Deadline() const { return deadline_; }
  // True when done before the timeout.
  bool Wait(std::optional<Duration> timeout = std::nullopt) { return done_.Wait(timeout); }
  // Time left before the deadline (nullopt: none).
  std::optional<Duration> Remaining() const;

  // Calls fn once when the context is done (at once if it already is),
  // unless the returned registration is reset or destroyed first. Reset and
  // destruction wait for a call running on another thread (see the top).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    std::weak_ptr<Context> ctx_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn);

 private:
  struct Private {};

 public:
  explicit Context(Private) {}

 private:
  void Finish(const Error& why);
  static ContextPtr Child(const ContextPtr& parent, std::optional<TimePoint> deadline);

  Signal done_;
  mutable std::mutex mu_;
  std::optional<Error> err_;
  std::optional<TimePoint> deadline_;
  std::shared_ptr<Context> parent_;
  std::uint64_t parent_waiter_ = 0;
  std::uint64_t timer_ = 0;
};

// Runs fn on the shared timer thread after `delay` unless cancelled first.
// fn must be short: it delays every other timer while it runs. Stop and
// destruction wait for a running fn, unless called from fn itself.
class Timer {
 public:
  Timer() = default;
  Timer(Duration delay, std::function<void()> fn);
  Timer(Timer&&) noexcept;
  Timer& operator=(Timer&&) noexcept;
  ~Timer();
  // Cancels the timer; true when fn had not run (and now never will);
  // false when it ran (and has returned, unless Stop is called from fn).
  bool Stop();

 private:
  std::uint64_t id_ = 0;
};

// Blocks for `d` or until ctx is done; false when ctx ended the sleep.
bool Sleep(const ContextPtr& ctx, Duration d);

}  // namespace vantrel::base
