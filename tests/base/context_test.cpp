#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace molvex {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto root = Context::background();
  auto mid = root.withCancel();
  auto leaf = mid.withCancel();
  EXPECT_FALSE(leaf.done());
  mid.cancel();
  EXPECT_TRUE(leaf.done());
  ASSERT_TRUE(leaf.err());
  EXPECT_TRUE(leaf.err()->is(ErrCanceled));
  EXPECT_EQ(leaf.err()->text(), "операция отменена");
  EXPECT_FALSE(root.done());
  // A child of an ended context is born ended.
  EXPECT_TRUE(mid.withCancel().done());
}

TEST(Context, DeadlineEndsWaitsAndSubscriptions) {
  auto ctx = Context::background().withTimeout(30ms);
  std::atomic<bool> fired{false};
  auto sub = ctx.onDone([&] { fired = true; });
  EXPECT_FALSE(ctx.sleepFor(10s));
  ASSERT_TRUE(ctx.err());
  EXPECT_TRUE(ctx.err()->is(ErrDeadlineExceeded));
  EXPECT_EQ(ctx.err()->text(), "превышено время ожидания");
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  // A later, looser deadline on a child does not extend the parent's.
  auto child = Context::background().withTimeout(1h).withTimeout(10h);
  ASSERT_TRUE(child.deadline());
  EXPECT_LT(*child.deadline(), Context::Clock::now() + 2h);
}

TEST(Context, SleepEndsEarlyOnCancelFromAnotherThread) {
  auto ctx = Context::background().withCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  EXPECT_FALSE(ctx.sleepFor(30s));
  t.join();
  EXPECT_TRUE(Context::background().sleepFor(1ms));
}

TEST(Context, SubscriptionOnEndedContextRunsAtOnceAndResetUnregisters) {
  auto ctx = Context::background().withCancel();
  int calls = 0;
  {
    auto sub = ctx.onDone([&] { ++calls; });
  }
  ctx.cancel();
  EXPECT_EQ(calls, 0);
  auto sub2 = ctx.onDone([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace molvex
