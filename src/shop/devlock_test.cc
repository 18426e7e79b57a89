// The device lock's turns: the factory software's claim comes before a
// quick scan, however the two meet.
#include "shop/devlock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace vantrel::shop {
namespace {

using namespace std::chrono_literals;

// lockForScan on a task of its own, so that the test can act while it waits.
std::future<scanTurn> scanWaits(deviceLock& l, base::Waitable& done) {
  return std::async(std::launch::async, [&] { return lockForScan(l, done); });
}

TEST(DeviceLock, ScanTurns) {
  struct Case {
    const char* name;
    // Sets the lock up before the scan asks, then acts while it may wait.
    std::function<void(deviceLock&, std::optional<deviceLock::claim>&)> before;
    std::function<void(deviceLock&, std::optional<deviceLock::claim>&, base::Signal& done)> meanwhile;
    scanTurn want;
    bool heldAfter;  // someone holds the lock at the end (the scan or the other user)
  } cases[] = {
      {"free", [](auto&, auto&) {}, [](auto&, auto&, auto&) {}, scanTurn::taken, true},
      // No scan starts while a J2534 stream waits for the device or holds it.
      {"claimed and free", [](auto& l, auto& c) { c.emplace(l); }, [](auto&, auto&, auto&) {},
       scanTurn::wanted, false},
      {"claimed and held",
       [](auto& l, auto& c) {
         c.emplace(l);
         l.lock();
       },
       [](auto&, auto&, auto&) {}, scanTurn::wanted, true},
      // Waiting behind another service, the scan leaves when the factory
      // software comes, and does not take the lock when it comes free.
      {"claimed while waiting", [](auto& l, auto&) { l.lock(); },
       [](auto& l, auto& c, auto&) {
         c.emplace(l);
         l.unlock();
       },
       scanTurn::wanted, false},
      {"freed while waiting", [](auto& l, auto&) { l.lock(); }, [](auto& l, auto&, auto&) { l.unlock(); },
       scanTurn::taken, true},
      {"session ends while waiting", [](auto& l, auto&) { l.lock(); },
       [](auto&, auto&, auto& done) { done.Fire(); }, scanTurn::ended, true},
      // A claim let go of no longer keeps a scan out.
      {"claim released",
       [](auto& l, auto& c) {
         c.emplace(l);
         c->release();
       },
       [](auto&, auto&, auto&) {}, scanTurn::taken, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deviceLock l;
    base::Signal done;
    std::optional<deviceLock::claim> claim;
    c.before(l, claim);
    auto turn = scanWaits(l, done);
    c.meanwhile(l, claim, done);
    const bool came = turn.wait_for(20s) == std::future_status::ready;
    // A wait that has not ended ends now, so that a failure does not hang.
    done.Fire();
    ASSERT_TRUE(came);
    EXPECT_EQ(turn.get(), c.want);
    EXPECT_EQ(l.wanted(), claim.has_value() && c.want == scanTurn::wanted);
    bool wasFree = l.try_lock();
    EXPECT_EQ(!wasFree, c.heldAfter);
  }
}

// The J2534 stream's own wait is not changed by its claim.
TEST(DeviceLock, ClaimDoesNotHoldTheLock) {
  deviceLock l;
  base::Signal done;
  deviceLock::claim c(l);
  EXPECT_TRUE(l.wanted());
  EXPECT_TRUE(lockWithin(l, 0s, done));
  EXPECT_FALSE(l.try_lock());
  l.unlock();
  {
    deviceLock::claim second(l);
    c.release();
    EXPECT_TRUE(l.wanted());  // a second stream's claim still counts
  }
  EXPECT_FALSE(l.wanted());
}

}  // namespace
}  // namespace vantrel::shop
