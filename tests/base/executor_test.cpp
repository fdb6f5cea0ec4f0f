/*
 * Tests Executor, a pool that adds worker threads up to max_threads and refuses work past that
 * cap, after Close, or when a thread cannot start. Idle workers take new tasks and exit after
 * idle_timeout. A throwing task does not end its worker, and Wait and WaitFor block until running
 * tasks finish.
 */
#include "base/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "support/eventually.h"

namespace ferrow {
namespace {

using namespace std::chrono_literals;

TEST(Executor, GrowsToItsCapAndRefusesBeyondIt) {
  ExecutorOptions o;
  o.max_threads = 3;
  Executor ex("pool", o);
  Context gate = Context().child();
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    // Every task blocks on gate, so all three workers stay busy and the fourth Submit finds no
    // free thread.
    ASSERT_TRUE(ex.Submit([&] {
      gate.wait_for(10s);
      ++ran;
    }));
  }
  auto refused = ex.Submit([&] { ++ran; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::kResourceExhausted));
  EXPECT_EQ(refused.error().message(), "pool: too many tasks running (limit 3)");
  EXPECT_EQ(ex.Threads(), 3u);
  gate.cancel();
  EXPECT_TRUE(ex.WaitFor(5s));
  EXPECT_EQ(ran, 3);
  // Idle workers take new work without new threads.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ex.Submit([&] { ++ran; }));
  ex.Wait();
  EXPECT_EQ(ran, 6);
  EXPECT_LE(ex.Threads(), 3u);
}

TEST(Executor, ThreadStartFailureIsAnErrorAndQueuesNothing) {
  std::atomic<bool> refuse{true};
  ExecutorOptions o;
  // start_thread decides how a worker is launched; returning false makes Submit fail without
  // queuing the task or counting it as running.
  o.start_thread = [&](std::function<void()> body) {
    if (refuse) return false;
    std::thread(std::move(body)).detach();
    return true;
  };
  Executor ex("pool", o);
  std::atomic<int> ran{0};
  auto st = ex.Submit([&] { ++ran; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "pool: cannot start a thread: resource temporarily unavailable");
  EXPECT_EQ(ex.Threads(), 0u);
  EXPECT_EQ(ex.Running(), 0u);
  EXPECT_TRUE(ex.WaitFor(0s));  // nothing left behind
  refuse = false;
  ASSERT_TRUE(ex.Submit([&] { ++ran; }));
  ex.Wait();
  EXPECT_EQ(ran, 1);
}

TEST(Executor, IdleWorkersEndAndCloseRefusesWork) {
  ExecutorOptions o;
  o.idle_timeout = 20ms;
  Executor ex("pool", o);
  ASSERT_TRUE(ex.Submit([] {}));
  // With a 20ms idle_timeout, the single worker ends soon after its empty task, so the thread
  // count falls to zero.
  testing::Eventually([&] { return ex.Threads() == 0; });
  EXPECT_EQ(ex.Threads(), 0u);
  // A task that ignores everything keeps WaitFor from succeeding.
  Context gate = Context().child();
  ASSERT_TRUE(ex.Submit([&] { gate.wait_for(10s); }));
  ex.Close();
  auto st = ex.Submit([] {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::kClosed));
  // Close refuses new work but does not stop the task still blocked on gate, so WaitFor times out
  // until gate is cancelled.
  EXPECT_FALSE(ex.WaitFor(30ms));
  gate.cancel();
  EXPECT_TRUE(ex.WaitFor(5s));
}

TEST(Executor, ThrowingTaskDoesNotStopTheWorker) {
  ExecutorOptions o;
  o.max_threads = 1;
  Executor ex("pool", o);
  ASSERT_TRUE(ex.Submit([] { throw std::runtime_error("boom"); }));
  ex.Wait();
  std::atomic<int> ran{0};
  ASSERT_TRUE(ex.Submit([&] { ++ran; }));
  ex.Wait();
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace ferrow
