#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/context.h"
#include "base/executor.h"
#include "base/task.h"

namespace ferrow {
namespace {

using namespace std::chrono_literals;

// Every starter of threads answers the system's refusal with an error and
// keeps no entry for the task that did not start.
TEST(ThreadStart, RefusalIsAnErrorAtEveryStarter) {
  std::atomic<int> ran{0};
  {
    FailThreadStarts refuse(1);  // one start still succeeds
    auto first = StartThread([&] { ++ran; });
    ASSERT_TRUE(first);
    first->join();
    auto second = StartThread([&] { ++ran; });
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(ErrorKind::kResourceExhausted));
    EXPECT_EQ(second.error().message(), "cannot start a thread: resource temporarily unavailable");

    TaskGroup group;
    auto spawned = group.spawn([&] { ++ran; });
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().message(), "cannot start a thread: resource temporarily unavailable");
    EXPECT_EQ(group.running(), 0u);
    group.wait();  // nothing to join

    Executor ex("pool");
    auto submitted = ex.Submit([&] { ++ran; });
    ASSERT_FALSE(submitted);
    EXPECT_EQ(submitted.error().message(), "pool: cannot start a thread: resource temporarily unavailable");
    EXPECT_EQ(ex.Threads(), 0u);
  }
  EXPECT_EQ(ran, 1);
  TaskGroup group;
  ASSERT_TRUE(group.spawn([&] { ++ran; }));
  group.wait();
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace ferrow
