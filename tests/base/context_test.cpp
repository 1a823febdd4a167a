#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <concepts>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "fakes/fake_clock.h"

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

// A value travels down the tree, never up; the nearer one wins, each key
// is its own slot, and a carrying context ends with the one it came from.
TEST(Context, ValuesTravelToChildrenOnly) {
  const ContextKey<std::string> name;
  const ContextKey<std::string> other;
  auto root = Context::background();
  auto run = name.with(root, std::make_shared<const std::string>("run"));
  auto deep = run.withCancel().withTimeout(1h);
  ASSERT_TRUE(name.get(deep));
  EXPECT_EQ(*name.get(deep), "run");
  EXPECT_EQ(name.get(root), nullptr);
  EXPECT_EQ(other.get(deep), nullptr);
  auto inner = name.with(deep, std::make_shared<const std::string>("inner"));
  EXPECT_EQ(*name.get(inner), "inner");
  EXPECT_EQ(*name.get(deep), "run");
  // The values outlive the contexts that carried them for whoever holds one.
  auto held = name.get(inner);
  inner = root;
  EXPECT_EQ(*held, "inner");

  auto parent = root.withCancel();
  auto carrying = name.with(parent, std::make_shared<const std::string>("x"));
  parent.cancel();
  EXPECT_TRUE(carrying.done());
  EXPECT_TRUE(carrying.err()->is(ErrCanceled));
}

// Only a key reaches a context's values, and a key of T stores and gives
// back a T: no call stores or reads a value as another type.
template <class C>
concept RawValues = requires(const C& c, const void* k, std::shared_ptr<const void> v) {
  c.value(k);
}
|| requires(const C& c, const void* k, std::shared_ptr<const void> v) { c.value(k, k); }
|| requires(const C& c, const void* k, std::shared_ptr<const void> v) { c.withValue(k, v); }
|| requires(const C& c, const void* k, std::shared_ptr<const void> v) { c.withValue(k, k, v); };
template <class K, class U>
concept StoresAs = requires(const K& key, const Context& c, std::shared_ptr<const U> v) {
  key.with(c, v);
};
template <class K, class U>
concept ReadsAs = requires(const K& key, const Context& c) {
  { key.get(c) } -> std::convertible_to<std::shared_ptr<const U>>;
}
|| requires(const K& key, const Context& c) { key.template get<U>(c); };

static_assert(!RawValues<Context>);
static_assert(StoresAs<ContextKey<std::string>, std::string>);
static_assert(ReadsAs<ContextKey<std::string>, std::string>);
static_assert(!StoresAs<ContextKey<std::string>, int>);
static_assert(!ReadsAs<ContextKey<std::string>, int>);
static_assert(!ReadsAs<ContextKey<std::string>, std::vector<char>>);
static_assert(!std::is_copy_constructible_v<ContextKey<std::string>>);  // a copy would be another slot

// Two empty keys of different types may share an address; their values
// still never meet.
TEST(Context, KeysOfTwoTypesAtOneAddressKeepTheirValuesApart) {
  struct Keys {
    [[no_unique_address]] ContextKey<int> number;
    [[no_unique_address]] ContextKey<std::string> name;
  } keys;
  auto ctx = keys.number.with(Context::background(), std::make_shared<const int>(7));
  EXPECT_EQ(keys.name.get(ctx), nullptr);
  ASSERT_TRUE(keys.number.get(ctx));
  EXPECT_EQ(*keys.number.get(ctx), 7);
  ctx = keys.name.with(ctx, std::make_shared<const std::string>("run"));
  EXPECT_EQ(*keys.number.get(ctx), 7);
  EXPECT_EQ(*keys.name.get(ctx), "run");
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
  EXPECT_LT(*child.deadline(), systemClock().steadyNow() + 2h);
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

// Deadlines on a fake clock: nothing ends until the clock is moved, then the
// context, its subscription and its children end on the moving thread.
TEST(Context, DeadlineFollowsTheTreesClock) {
  FakeClock clock;
  auto root = Context::background(clock);
  EXPECT_EQ(&root.clock(), &clock);
  auto ctx = root.withTimeout(10min);
  auto child = ctx.withTimeout(1h);  // looser: keeps the parent's deadline
  auto tighter = ctx.withTimeout(5min);
  EXPECT_EQ(ctx.deadline(), clock.steadyNow() + 10min);
  EXPECT_EQ(child.deadline(), ctx.deadline());
  bool fired = false;
  auto sub = ctx.onDone([&] { fired = true; });

  clock.advance(5min - 1ns);
  EXPECT_FALSE(tighter.done());
  clock.advance(1ns);
  ASSERT_TRUE(tighter.err());
  EXPECT_TRUE(tighter.err()->is(ErrDeadlineExceeded));
  EXPECT_FALSE(ctx.done());

  clock.advance(5min - 1ns);
  EXPECT_FALSE(ctx.done());
  EXPECT_FALSE(fired);
  clock.advance(1ns);
  EXPECT_TRUE(fired);
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(child.err()->is(ErrDeadlineExceeded));
  EXPECT_FALSE(root.done());
  // A deadline already behind the clock ends the child at birth.
  EXPECT_TRUE(root.withDeadline(clock.steadyNow()).done());
}

// A sleep on a fake clock returns when the clock reaches its end, or ends
// early (false) at the context's deadline or cancel.
TEST(Context, SleepWakesWhenTheFakeClockMoves) {
  FakeClock clock;
  auto root = Context::background(clock);
  std::atomic<int> result{-1};
  std::thread sleeper([&] { result = root.sleepFor(10min) ? 1 : 0; });
  ASSERT_TRUE(clock.waitPending(1));
  clock.advance(9min);
  EXPECT_EQ(result, -1);
  clock.advance(1min);
  sleeper.join();
  EXPECT_EQ(result, 1);

  auto limited = root.withTimeout(3min);
  std::thread cut([&] { result = limited.sleepFor(10min) ? 1 : 0; });
  ASSERT_TRUE(clock.waitPending(2));  // the deadline and the sleep
  clock.advance(3min);
  cut.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(limited.err()->is(ErrDeadlineExceeded));

  auto cancelled = root.withCancel();
  std::thread stop([&] { result = cancelled.sleepFor(10min) ? 1 : 0; });
  ASSERT_TRUE(clock.waitPending(1));
  cancelled.cancel();
  stop.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(clock.pendingCalls(), 0u);  // the sleep's wake-up went with it
}

// An ended or destroyed context takes its timed call back, so the clock
// holds nothing for contexts that finished early.
TEST(Context, EndedContextsLeaveNoTimedCalls) {
  FakeClock clock;
  auto root = Context::background(clock);
  auto cancelled = root.withTimeout(1h);
  {
    auto dropped = root.withTimeout(2h);
    EXPECT_EQ(clock.pendingCalls(), 2u);
  }
  EXPECT_EQ(clock.pendingCalls(), 1u);
  cancelled.cancel();
  EXPECT_EQ(clock.pendingCalls(), 0u);
  EXPECT_TRUE(cancelled.err()->is(ErrCanceled));
  clock.advance(3h);
  EXPECT_TRUE(cancelled.err()->is(ErrCanceled));
}

}  // namespace
}  // namespace molvex
