#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ferrow {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_EQ(bg.err().message(), "");
  EXPECT_FALSE(bg.wait_for(1ms));
  bg.cancel();  // no effect
  EXPECT_FALSE(bg.done());
}

TEST(Context, CancelReachesEveryDescendantButNotTheParent) {
  Context root = Context().child();
  Context mid = root.child();
  Context leaf = mid.with_value(ContextKey{nullptr, "k"}, 1).child();
  Context sibling = root.child();
  mid.cancel();
  EXPECT_TRUE(mid.done());
  EXPECT_TRUE(leaf.done());
  EXPECT_TRUE(leaf.err().is(ErrorKind::kCanceled));
  EXPECT_EQ(leaf.err().message(), "context canceled");
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  Context p = Context().child();
  p.cancel();
  EXPECT_TRUE(p.child().done());
}

TEST(Context, DeadlineEndsScopeAndWakesWaiters) {
  Context c = Context().with_timeout(30ms);
  auto start = SteadyClock::now();
  EXPECT_TRUE(c.wait_for(5s));
  EXPECT_LT(SteadyClock::now() - start, 2s);
  EXPECT_TRUE(c.err().is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(c.err().message(), "context deadline exceeded");
}

TEST(Context, DeadlineFiresCallbacksWithoutAnyWaiter) {
  std::atomic<bool> fired{false};
  Context c = Context().with_timeout(20ms);
  auto reg = c.on_cancel([&] { fired = true; });
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
}

TEST(Context, LaterDeadlineDoesNotExtendParent) {
  Context p = Context().with_timeout(20ms);
  Context c = p.with_timeout(1h);
  EXPECT_TRUE(c.wait_for(5s));
  EXPECT_TRUE(c.err().is(ErrorKind::kDeadlineExceeded));
}

TEST(Context, ValuesShadowAndAreTyped) {
  static const char tag = 0;
  ContextKey k{&tag, "mission_id"};
  ContextKey other{nullptr, "mission_id"};  // same name, other key type
  Context a = Context().with_value(k, std::string("m1"));
  Context b = a.with_value(k, std::string("m2"));
  ASSERT_NE(b.value_as<std::string>(k), nullptr);
  EXPECT_EQ(*b.value_as<std::string>(k), "m2");
  EXPECT_EQ(*a.value_as<std::string>(k), "m1");
  EXPECT_EQ(b.value_as<int>(k), nullptr);
  EXPECT_EQ(b.value(other), nullptr);
}

TEST(Context, OnCancelRunsOnceAndRegistrationCanBeDropped) {
  Context c = Context().child();
  int runs = 0, dropped = 0;
  auto reg = c.on_cancel([&] { ++runs; });
  {
    auto gone = c.on_cancel([&] { ++dropped; });
  }
  c.cancel();
  c.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto r2 = c.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, CancelFromAnotherThreadWakesWaiter) {
  Context c = Context().child();
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    c.cancel();
  });
  EXPECT_TRUE(c.wait_for(10s));
  t.join();
}

}  // namespace
}  // namespace ferrow
