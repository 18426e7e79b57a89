// Test support: a server clock that moves only when a test moves it. A test
// lets time pass with Advance, waits with Settle until the server's tasks
// have done what fell due and sleep again, and then looks at what they sent
// or did not send, without sleeping itself.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "j2534rpc/server.h"

namespace vantrel::j2534rpc {

class ManualClock final : public ServerClock {
 public:
  base::TimePoint Now() override {
    std::lock_guard lk(mu_);
    return now_;
  }

  int WaitUntil(std::span<base::Waitable* const> ws, std::optional<base::TimePoint> deadline) override {
    auto w = std::make_shared<waiter>();
    w->deadline = deadline;
    std::vector<std::uint64_t> ids;
    for (auto* x : ws) {
      ids.push_back(x->AddWaiter([this, w] {
        std::lock_guard lk(mu_);
        w->poked = true;
        cv_.notify_all();
      }));
    }
    int got = -1;
    std::unique_lock lk(mu_);
    waiters_.push_back(w.get());
    for (;;) {
      // Awake while it looks at its waitables: a token it is about to take
      // must not make Settle count it as asleep (with the deadline of its
      // last round).
      w->looking = true;
      w->poked = false;
      lk.unlock();
      for (size_t i = 0; i < ws.size() && got < 0; ++i) {
        if (ws[i]->TryTake()) got = static_cast<int>(i);
      }
      lk.lock();
      w->looking = false;
      if (got >= 0 || due(*w)) break;
      if (w->poked) continue;
      cv_.notify_all();  // one more task asleep, for Settle
      cv_.wait(lk, [&] { return w->poked || due(*w); });
    }
    std::erase(waiters_, w.get());
    cv_.notify_all();
    lk.unlock();
    for (size_t i = 0; i < ws.size(); ++i) ws[i]->RemoveWaiter(ids[i]);
    return got;
  }

  void Advance(base::Duration d) {
    std::lock_guard lk(mu_);
    now_ += d;
    cv_.notify_all();
  }

  // Waits, in real time and at most `limit`, until exactly n tasks are
  // asleep on this clock with nothing due: every deadline after now and no
  // waitable that has woken them. True when that came.
  bool Settle(int n, base::Duration limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return asleep() == n; });
  }

  // Advance in steps of `step` up to `total`, settling n tasks after each.
  bool Run(base::Duration total, base::Duration step, int n) {
    for (base::Duration d{}; d < total; d += step) {
      Advance(step);
      if (!Settle(n)) return false;
    }
    return true;
  }

 private:
  struct waiter {
    std::optional<base::TimePoint> deadline;
    bool poked = false;
    bool looking = false;
  };

  bool due(const waiter& w) const { return w.deadline && now_ >= *w.deadline; }

  int asleep() const {
    return static_cast<int>(std::count_if(waiters_.begin(), waiters_.end(), [&](const waiter* w) {
      return !w->looking && !w->poked && !due(*w);
    }));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  base::TimePoint now_{std::chrono::hours(1)};
  std::vector<waiter*> waiters_;
};

}  // namespace vantrel::j2534rpc
