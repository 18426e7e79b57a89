#include "base/context.h"

#include <algorithm>
#include <set>
#include <thread>

namespace vantrel::base {

// ---- Waitable ----------------------------------------------------------

// A registered fn with the threads running it right now. Its own lock, not
// the waitable's: a notifier touches only this after calling fn, so a
// waitable may be destroyed as soon as a wait it ended returns.
struct Waitable::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> fn;
  std::vector<std::thread::id> running;
  bool removed = false;
};

Waitable::~Waitable() = default;

std::uint64_t Waitable::AddWaiter(std::function<void()> fn) {
  auto w = std::make_shared<Waiter>();
  w->fn = std::move(fn);
  std::lock_guard lk(mu_);
  std::uint64_t id = next_++;
  waiters_.emplace(id, std::move(w));
  return id;
}

std::shared_ptr<Waitable::Waiter> Waitable::takeWaiter(std::uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return nullptr;
  auto w = std::move(it->second);
  waiters_.erase(it);
  return w;
}

void Waitable::RemoveWaiter(std::uint64_t id) {
  auto w = takeWaiter(id);
  if (!w) return;
  std::function<void()> fn;
  {
    std::unique_lock lk(w->mu);
    w->removed = true;
    // Wait for calls on other threads; a call on this thread is the caller
    // itself (fn ending its own registration) and cannot be waited for.
    const auto me = std::this_thread::get_id();
    w->cv.wait(lk, [&] { return std::ranges::all_of(w->running, [&](auto t) { return t == me; }); });
    // Nobody runs fn any more: its captures go now, not with a late notifier.
    if (w->running.empty()) fn = std::move(w->fn);
  }
}

void Waitable::DropWaiter(std::uint64_t id) {
  auto w = takeWaiter(id);
  if (!w) return;
  // A notifier that has not reached it yet skips it; one running it now
  // keeps the record (and fn's captures) alive until it is done.
  std::lock_guard lk(w->mu);
  w->removed = true;
}

void Waitable::NotifyWaiters(std::unique_lock<std::mutex> lk) {
  std::vector<std::shared_ptr<Waiter>> ws;
  ws.reserve(waiters_.size());
  for (auto& [id, w] : waiters_) ws.push_back(w);
  lk.unlock();
  const auto me = std::this_thread::get_id();
  for (auto& w : ws) {
    {
      std::lock_guard lk(w->mu);
      if (w->removed) continue;
      w->running.push_back(me);
    }
    w->fn();
    std::lock_guard lk(w->mu);
    w->running.erase(std::ranges::find(w->running, me));
    if (w->removed) w->cv.notify_all();
  }
}

namespace {
struct WaitState {
  std::mutex mu;
  std::condition_variable cv;
  bool poked = false;
};
}  // namespace

int WaitAnyUntil(std::span<Waitable* const> ws, std::optional<TimePoint> deadline) {
  for (size_t i = 0; i < ws.size(); ++i) {
    if (ws[i]->TryTake()) return static_cast<int>(i);
  }
  if (deadline && Clock::now() >= *deadline) return -1;
  auto st = std::make_shared<WaitState>();
  std::vector<std::uint64_t> ids(ws.size());
  for (size_t i = 0; i < ws.size(); ++i) {
    ids[i] = ws[i]->AddWaiter([st] {
      {
        std::lock_guard lk(st->mu);
        st->poked = true;
      }
      // After the unlock: a waiter woken under the lock would only block on
      // it again (another switch for every wake-up).
      st->cv.notify_all();
    });
  }
  int got = -1;
  for (;;) {
    for (size_t i = 0; i < ws.size() && got < 0; ++i) {
      if (ws[i]->TryTake()) got = static_cast<int>(i);
    }
    if (got >= 0) break;
    std::unique_lock lk(st->mu);
    if (!st->poked) {
      if (deadline) {
        if (!st->cv.wait_until(lk, *deadline, [&] { return st->poked; })) {
          lk.unlock();
          // One last look: readiness may have raced the time-out.
          for (size_t i = 0; i < ws.size() && got < 0; ++i) {
            if (ws[i]->TryTake()) got = static_cast<int>(i);
          }
          break;
        }
      } else {
        st->cv.wait(lk, [&] { return st->poked; });
      }
    }
    st->poked = false;
  }
  // The waker's captures are only `st`, which it keeps alive itself: no need
  // to wait for a notifier still on its way out of the call (that wait would
  // be one more switch for many wake-ups).
  for (size_t i = 0; i < ws.size(); ++i) ws[i]->DropWaiter(ids[i]);
  return got;
}

int WaitAny(std::span<Waitable* const> ws, std::optional<Duration> timeout) {
  std::optional<TimePoint> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  return WaitAnyUntil(ws, deadline);
}

int WaitAny(std::initializer_list<Waitable*> ws, std::optional<Duration> timeout) {
  return WaitAny(std::span<Waitable* const>(ws.begin(), ws.size()), timeout);
}

// ---- Signal, Wake ------------------------------------------------------

bool Signal::Fire() {
  std::unique_lock lk(mu_);
  if (fired_) return false;
  fired_ = true;
  NotifyWaiters(std::move(lk));
  return true;
}

bool Signal::Fired() const {
  std::lock_guard lk(mu_);
  return fired_;
}

bool Signal::Wait(std::optional<Duration> timeout) {
  Waitable* w = this;
  return WaitAny(std::span<Waitable* const>(&w, 1), timeout) == 0;
}

void Wake::Notify() {
  std::unique_lock lk(mu_);
  pending_ = true;
  NotifyWaiters(std::move(lk));
}

bool Wake::TryTake() {
  std::lock_guard lk(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

bool Wake::Wait(std::optional<Duration> timeout) {
  Waitable* w = this;
  return WaitAny(std::span<Waitable* const>(&w, 1), timeout) == 0;
}

// ---- timer thread ------------------------------------------------------

namespace {

class TimerService {
 public:
  static TimerService& Get() {
    // Never destroyed: timers may still be armed while the process exits.
    static TimerService* s = new TimerService();
    return *s;
  }

  std::uint64_t Add(TimePoint when, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    std::uint64_t id = next_++;
    queue_.insert({when, id});
    fns_.emplace(id, Entry{when, std::move(fn)});
    cv_.notify_all();
    return id;
  }

  // True when the timer had not fired. With `wait`, a fn running on another
  // thread has returned when this returns.
  bool Cancel(std::uint64_t id, bool wait) {
    std::function<void()> fn;  // destroyed outside the lock
    std::unique_lock lk(mu_);
    auto it = fns_.find(id);
    if (it == fns_.end()) {
      if (wait && std::this_thread::get_id() != thread_.get_id()) {
        done_.wait(lk, [&] { return running_ != id; });
      }
      return false;
    }
    fn = std::move(it->second.fn);
    queue_.erase({it->second.when, id});
    fns_.erase(it);
    return true;
  }

 private:
  struct Entry {
    TimePoint when;
    std::function<void()> fn;
  };

  // The thread is never joined: the service lives as long as the process.
  TimerService() : thread_([this] { Run(); }) {}

  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = *queue_.begin();
      if (Clock::now() < first.first) {
        cv_.wait_until(lk, first.first);
        continue;
      }
      queue_.erase(queue_.begin());
      auto it = fns_.find(first.second);
      std::function<void()> fn = std::move(it->second.fn);
      fns_.erase(it);
      running_ = first.second;
      lk.unlock();
      fn();
      fn = nullptr;
      lk.lock();
      running_ = 0;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ = 1;
  std::set<std::pair<TimePoint, std::uint64_t>> queue_;
  std::map<std::uint64_t, Entry> fns_;
  std::uint64_t running_ = 0;  // the timer whose fn runs now
  std::condition_variable done_;
  std::thread thread_;  // last: it starts running at construction
};

}  // namespace

Timer::Timer(Duration delay, std::function<void()> fn)
    : id_(TimerService::Get().Add(Clock::now() + delay, std::move(fn))) {}

Timer::Timer(Timer&& o) noexcept : id_(std::exchange(o.id_, 0)) {}

Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    Stop();
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  if (id_ == 0) return false;
  bool ok = TimerService::Get().Cancel(id_, true);
  id_ = 0;
  return ok;
}

// ---- Context -----------------------------------------------------------

ContextPtr Context::Background() {
  static ContextPtr bg = std::make_shared<Context>(Private{});
  return bg;
}

ContextPtr Context::Child(const ContextPtr& parent, std::optional<TimePoint> deadline) {
  auto c = std::make_shared<Context>(Private{});
  c->parent_ = parent;
  std::optional<TimePoint> pd = parent ? parent->Deadline() : std::nullopt;
  if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  c->deadline_ = deadline;
  if (parent) {
    std::weak_ptr<Context> weak = c;
    std::weak_ptr<Context> weak_parent = parent;
    c->parent_waiter_ = parent->done_.AddWaiter([weak, weak_parent] {
      auto child = weak.lock();
      auto p = weak_parent.lock();
      if (!child || !p) return;
      auto err = p->Err();
      child->Finish(err ? ErrCanceled : err.error());
    });
    if (parent->IsDone()) {
      auto err = parent->Err();
      c->Finish(err ? ErrCanceled : err.error());
    }
  }
  if (deadline && !c->IsDone()) {
    std::weak_ptr<Context> weak = c;
    std::lock_guard lk(c->mu_);
    c->timer_ = TimerService::Get().Add(*deadline, [weak] {
      if (auto child = weak.lock()) child->Finish(ErrDeadlineExceeded);
    });
  }
  return c;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) { return Child(parent, std::nullopt); }

ContextPtr Context::WithDeadline(const ContextPtr& parent, TimePoint deadline) {
  return Child(parent, deadline);
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Duration timeout) {
  return Child(parent, Clock::now() + timeout);
}

Context::~Context() {
  if (parent_) parent_->done_.RemoveWaiter(parent_waiter_);
  // The deadline's fn holds only a weak pointer: no need to wait for it.
  if (timer_) TimerService::Get().Cancel(timer_, false);
}

void Context::Cancel() { Finish(ErrCanceled); }

void Context::Finish(const Error& why) {
  std::uint64_t timer = 0;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = why;
    timer = std::exchange(timer_, 0);
  }
  if (timer) TimerService::Get().Cancel(timer, false);
  done_.Fire();
}

Status Context::Err() const {
  std::lock_guard lk(mu_);
  if (err_) return Fail(*err_);
  return {};
}

std::optional<Duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - Clock::now();
  return left < Duration::zero() ? Duration::zero() : left;
}

Context::Registration::Registration(Registration&& o) noexcept
    : ctx_(std::move(o.ctx_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    ctx_ = std::move(o.ctx_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (id_ == 0) return;
  if (auto c = ctx_.lock()) c->done_.RemoveWaiter(id_);
  id_ = 0;
  ctx_.reset();
}

Context::Registration Context::OnDone(std::function<void()> fn) {
  Registration r;
  // The callback runs at most once even if the signal notifies again.
  auto once = std::make_shared<std::once_flag>();
  auto call = [once, fn = std::move(fn)] { std::call_once(*once, fn); };
  r.ctx_ = weak_from_this();
  r.id_ = done_.AddWaiter(call);
  if (IsDone()) call();
  return r;
}

bool Sleep(const ContextPtr& ctx, Duration d) { return !ctx->Wait(d); }

}  // namespace vantrel::base
