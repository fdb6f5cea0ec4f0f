#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>
#include <thread>

#include "support/eventually.h"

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
  Context leaf = mid.with_value(ValueKey{nullptr, "k"}, 1).child();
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
  testing::Eventually([&] { return fired.load(); });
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
  ValueKey k{&tag, "mission_id"};
  ValueKey other{nullptr, "mission_id"};  // same name, other key type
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

// Ending a registration while its callback runs on the cancelling thread
// waits for the callback: afterwards nothing it captured is touched.
TEST(Context, ResetWaitsForARunningCallback) {
  Context c = Context().child();
  std::atomic<bool> started{false}, finished{false};
  auto reg = c.on_cancel([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([&] { c.cancel(); });
  while (!started) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(Context, ResetFromInsideItsOwnCallbackReturns) {
  Context c = Context().child();
  CancelRegistration reg;
  bool ran = false;
  reg = c.on_cancel([&] {
    reg.reset();
    ran = true;
  });
  std::thread canceller([&] { c.cancel(); });
  canceller.join();
  EXPECT_TRUE(ran);
}

// The owner of a condition variable captures `this` and is destroyed as soon
// as its wait ends, while another thread cancels: the shape of every hand-off
// between a reader and a loop. Under ASan a callback that outlived its
// registration shows as a use after free.
TEST(Context, OwnerCapturingThisMayDieRightAfterItsRegistrationEnds) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    void wait(const Context& ctx) {
      auto reg = ctx.on_cancel([this] {
        std::lock_guard<std::mutex> lk(mu);
        woken = true;
        cv.notify_all();
      });
      std::unique_lock<std::mutex> lk(mu);
      cv.wait_for(lk, 1ms, [&] { return woken; });
    }
  };
  for (int i = 0; i < 2000; ++i) {
    Context parent = Context().child();
    Context c = parent.child();
    auto w = std::make_unique<Waiter>();
    std::thread canceller([parent] { parent.cancel(); });
    w->wait(c);
    w.reset();
    canceller.join();
  }
}

// A timed scope that ends early leaves nothing in the deadline timer, so a
// million of them cancelled at once hold no memory until their deadline.
TEST(Context, TimedScopesAreReleasedWhenTheyEnd) {
  size_t before = PendingDeadlinesForTest();
  Context parent = Context().child();
  {
    std::vector<Context> held;
    for (int i = 0; i < 10000; ++i) held.push_back(parent.with_timeout(60s));
    EXPECT_EQ(PendingDeadlinesForTest(), before + 10000);
    for (int i = 0; i < 10000; ++i) {
      if (i % 2 == 0) held[i].cancel();  // ended at once
    }
    EXPECT_EQ(PendingDeadlinesForTest(), before + 5000);
    parent.cancel();  // the rest end with their parent
    EXPECT_EQ(PendingDeadlinesForTest(), before);
  }
  // Dropped without a cancel: the entry goes with the last handle.
  for (int i = 0; i < 10000; ++i) (void)Context().with_timeout(60s);
  EXPECT_EQ(PendingDeadlinesForTest(), before);
  // A deadline that is kept still fires.
  Context kept = Context().with_timeout(10ms);
  EXPECT_TRUE(kept.wait_for(5s));
  EXPECT_TRUE(kept.err().is(ErrorKind::kDeadlineExceeded));
}

}  // namespace
}  // namespace ferrow
