#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace vantrel::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto root = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithTimeout(child, 1h);
  auto sibling = Context::WithCancel(root);

  child->Cancel();
  EXPECT_TRUE(child->IsDone());
  EXPECT_TRUE(grandchild->Wait(1s));
  EXPECT_TRUE(Is(grandchild->Err().error(), ErrCanceled));
  EXPECT_FALSE(root->IsDone());
  EXPECT_FALSE(sibling->IsDone());
  EXPECT_TRUE(root->Err().has_value());
}

TEST(Context, DeadlinePasses) {
  auto ctx = Context::WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(ctx->IsDone());
  EXPECT_TRUE(ctx->Wait(5s));
  EXPECT_TRUE(Is(ctx->Err().error(), ErrDeadlineExceeded));
  // A child of a finished context is finished at once, for the same reason.
  auto late = Context::WithCancel(ctx);
  EXPECT_TRUE(late->IsDone());
  EXPECT_TRUE(Is(late->Err().error(), ErrDeadlineExceeded));
}

TEST(Context, ChildDeadlineIsNeverLaterThanParent) {
  auto parent = Context::WithTimeout(Context::Background(), 20ms);
  auto child = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child->Deadline());
  EXPECT_EQ(*child->Deadline(), *parent->Deadline());
  EXPECT_TRUE(child->Wait(5s));
}

TEST(Context, CancelAfterDeadlineKeepsFirstReason) {
  auto ctx = Context::WithTimeout(Context::Background(), 1ms);
  ASSERT_TRUE(ctx->Wait(5s));
  ctx->Cancel();
  EXPECT_TRUE(Is(ctx->Err().error(), ErrDeadlineExceeded));
}

TEST(Context, OnDoneRunsOnceAndNotAfterReset) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0}, reset_calls{0};
  auto reg = ctx->OnDone([&] { ++calls; });
  auto reg2 = ctx->OnDone([&] { ++reset_calls; });
  reg2.Reset();
  ctx->Cancel();
  ctx->Cancel();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(reset_calls.load(), 0);
  // Registering on a finished context calls at once.
  std::atomic<int> late{0};
  auto reg3 = ctx->OnDone([&] { ++late; });
  EXPECT_EQ(late.load(), 1);
}

// Something a callback uses that its owner destroys as soon as the
// registration ended. A plain bool: a write after the end is a race (tsan)
// and, once the object is gone, a use after free (asan).
struct Victim {
  bool done = false;
};

// A callback that is running on another thread when its registration ends:
// the end waits for it, so the callback never touches a destroyed object.
TEST(Context, RegistrationEndWaitsForRunningCallback) {
  enum class End { kReset, kDestroy, kMoveOver };
  for (End end : {End::kReset, End::kDestroy, End::kMoveOver}) {
    SCOPED_TRACE(static_cast<int>(end));
    for (int i = 0; i < 100; ++i) {
      auto ctx = Context::WithCancel(Context::Background());
      auto victim = std::make_unique<Victim>();
      Signal entered;
      auto reg = std::make_optional(ctx->OnDone([&entered, v = victim.get()] {
        entered.Fire();
        std::this_thread::sleep_for(1ms);  // widens the window
        v->done = true;
      }));
      std::jthread canceller([&] { ctx->Cancel(); });
      ASSERT_TRUE(entered.Wait(30s));
      switch (end) {
        case End::kReset:
          reg->Reset();
          break;
        case End::kDestroy:
          reg.reset();
          break;
        case End::kMoveOver:
          *reg = Context::Registration();
          break;
      }
      ASSERT_TRUE(victim->done);
      victim.reset();
    }
  }
}

// Ending a registration from its own callback returns at once, on the
// cancelling thread and on any other.
TEST(Context, CallbackMayEndItsOwnRegistration) {
  for (bool other_thread : {false, true}) {
    SCOPED_TRACE(other_thread);
    auto ctx = Context::WithCancel(Context::Background());
    std::atomic<int> calls{0};
    auto reg = std::make_unique<Context::Registration>();
    *reg = ctx->OnDone([&] {
      reg.reset();
      ++calls;
    });
    if (other_thread) {
      std::jthread([&] { ctx->Cancel(); }).join();
    } else {
      ctx->Cancel();
    }
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(reg, nullptr);
  }
}

TEST(Timer, EndWaitsForRunningFn) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy);
    for (int i = 0; i < 100; ++i) {
      auto victim = std::make_unique<Victim>();
      Signal entered;
      auto t = std::make_optional<Timer>(0ms, [&entered, v = victim.get()] {
        entered.Fire();
        std::this_thread::sleep_for(1ms);
        v->done = true;
      });
      ASSERT_TRUE(entered.Wait(30s));
      if (destroy) {
        t.reset();
      } else {
        EXPECT_FALSE(t->Stop());
      }
      ASSERT_TRUE(victim->done);
      victim.reset();
    }
  }
}

TEST(Timer, FnMayStopItsOwnTimer) {
  Signal armed, done;
  Timer t;
  t = Timer(0ms, [&] {
    armed.Wait();
    EXPECT_FALSE(t.Stop());
    done.Fire();
  });
  armed.Fire();
  EXPECT_TRUE(done.Wait(30s));
}

// A waitable may go as soon as a wait it ended returns, even while the
// thread that made it ready is still notifying (asan and tsan see a late
// touch).
TEST(Signal, MayBeDestroyedOnceItsWaitReturns) {
  for (int i = 0; i < 1000; ++i) {
    auto s = std::make_unique<Signal>();
    auto other = s->AddWaiter([] {});  // a second waiter keeps the notifier busy
    (void)other;
    Signal* p = s.get();
    std::jthread firer([p] { p->Fire(); });
    ASSERT_TRUE(s->Wait(30s));
    s.reset();
  }
}

TEST(Signal, WaitAnyReturnsFirstReadyOrTimesOut) {
  Signal a, b;
  Waitable* ws[] = {&a, &b};
  EXPECT_EQ(WaitAny(ws, 10ms), -1);
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    b.Fire();
  });
  EXPECT_EQ(WaitAny(ws, 5s), 1);
  // A fired signal stays fired.
  EXPECT_EQ(WaitAny(ws, 0ms), 1);
  EXPECT_FALSE(b.Fire());
}

TEST(Wake, CapacityOneNeverBlocks) {
  Wake w;
  w.Notify();
  w.Notify();  // absorbed, does not block
  EXPECT_TRUE(w.Wait(0ms));
  EXPECT_FALSE(w.Wait(10ms));
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    w.Notify();
  });
  EXPECT_TRUE(w.Wait(5s));
}

TEST(Wake, WaitAnyWithContext) {
  Wake w;
  auto ctx = Context::WithCancel(Context::Background());
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  EXPECT_EQ(WaitAny({&w, &ctx->Done()}, 5s), 1);
}

TEST(Timer, StopBeforeFire) {
  std::atomic<int> fired{0};
  Timer t(50ms, [&] { ++fired; });
  EXPECT_TRUE(t.Stop());
  Signal s;
  Timer t2(5ms, [&] { s.Fire(); });
  EXPECT_TRUE(s.Wait(5s));
  EXPECT_FALSE(t2.Stop());
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(fired.load(), 0);
}

TEST(Context, SleepEndsEarlyOnCancel) {
  auto ctx = Context::WithCancel(Context::Background());
  EXPECT_TRUE(Sleep(ctx, 1ms));
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  auto start = Clock::now();
  EXPECT_FALSE(Sleep(ctx, 1h));
  EXPECT_LT(Clock::now() - start, 30s);
}

}  // namespace
}  // namespace vantrel::base
