#include "base/tasks.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace vantrel::base {
namespace {

TEST(TaskSet, StopAllStopsAndJoinsEveryTask) {
  std::atomic<int> ended{0};
  {
    TaskSet ts;
    for (int i = 0; i < 4; ++i) {
      auto sig = std::make_shared<Signal>();
      ASSERT_TRUE(ts.Start(
          [sig, &ended] {
            sig->Wait();
            ++ended;
          },
          [sig] { sig->Fire(); }));
    }
    EXPECT_EQ(ts.Size(), 4u);
  }  // destruction stops and joins
  EXPECT_EQ(ended.load(), 4);
}

TEST(TaskSet, FinishedTasksAreJoinedAtTheNextStart) {
  TaskSet ts;
  Signal ran;
  ASSERT_TRUE(ts.Start([&] { ran.Fire(); }, nullptr));
  ASSERT_TRUE(ran.Wait(std::chrono::seconds(10)));
  // The first task may still be between fn and its end mark; a few starts
  // later it has been joined.
  for (int i = 0; i < 50 && ts.Size() > 1; ++i) {
    Signal done;
    ASSERT_TRUE(ts.Start([&] { done.Fire(); }, nullptr));
    ASSERT_TRUE(done.Wait(std::chrono::seconds(10)));
  }
  EXPECT_LE(ts.Size(), 1u);
}

}  // namespace
}  // namespace vantrel::base
