// Waits on pipes that another thread ends: a wake outranks ready bytes, the
// caller's order ranks the wakes, a drained wake no longer wakes, a full
// pipe is written whole once read, and a signal does not end a wait.
#include "base/pipe_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ferrow {
namespace {

using std::chrono::milliseconds;

// Owns both ends of a pipe and closes only the ends still open; CloseWrite sets w to -1 so that
// the destructor does not close it twice.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void CloseWrite() {
    ::close(w);
    w = -1;
  }
};

TEST(PipeWait, ReadsBytesThenTheEnd) {
  Pipe p;
  WakeFd wake;
  ASSERT_GE(wake.fd(), 0);
  ASSERT_EQ(::write(p.w, "abc", 3), 3);
  char buf[16];
  // ReadOrWake returns the bytes that are ready when no wake fd is ready.
  PipeIO io = ReadOrWake(p.r, buf, sizeof buf, {wake.fd()});
  EXPECT_EQ(io.bytes, 3u);
  EXPECT_EQ(std::string_view(buf, io.bytes), "abc");
  p.CloseWrite();
  // With the writer gone, the read reports eof, and woken -1 says no wake fired.
  io = ReadOrWake(p.r, buf, sizeof buf, {wake.fd()});
  EXPECT_TRUE(io.eof);
  EXPECT_EQ(io.bytes, 0u);
  EXPECT_EQ(io.woken, -1);
}

TEST(PipeWait, AWakeOutranksReadyBytesAndTheFirstWakeInOrderIsNamed) {
  Pipe p;
  WakeFd a, b;
  ASSERT_EQ(::write(p.w, "x", 1), 1);
  b.Signal();
  char buf[4];
  // Both the byte and b are ready; woken is b's index in the list (1), and the byte stays unread.
  EXPECT_EQ(ReadOrWake(p.r, buf, sizeof buf, {a.fd(), b.fd()}).woken, 1);
  a.Signal();
  // With both wakes ready, the lower index in the caller's list wins.
  EXPECT_EQ(ReadOrWake(p.r, buf, sizeof buf, {a.fd(), b.fd()}).woken, 0);
  EXPECT_EQ(ReadOrWake(p.r, buf, sizeof buf, {b.fd(), a.fd()}).woken, 0);
  // Drained, both let the bytes through again.
  a.Drain();
  b.Drain();
  // The wakes consumed nothing, so the byte written at the start is still there.
  PipeIO io = ReadOrWake(p.r, buf, sizeof buf, {a.fd(), b.fd()});
  EXPECT_EQ(io.woken, -1);
  EXPECT_EQ(io.bytes, 1u);
}

TEST(PipeWait, WakeFromAnotherThreadEndsABlockedRead) {
  Pipe p;
  WakeFd wake;
  std::thread t([&] {
    std::this_thread::sleep_for(milliseconds(20));
    wake.Signal();
  });
  char buf[4];
  // The pipe is empty, so this blocks until the other thread signals after 20 ms; then it returns
  // no bytes and no eof.
  PipeIO io = ReadOrWake(p.r, buf, sizeof buf, {wake.fd()});
  t.join();
  EXPECT_EQ(io.woken, 0);
  EXPECT_EQ(io.bytes, 0u);
  EXPECT_FALSE(io.eof);
}

TEST(PipeWait, DeadlineEndsAWaitWithNothingReady) {
  Pipe p;
  WakeFd wake;
  wake.Signal();
  // Signal followed by Drain leaves the wake not ready, so only the deadline can end the wait.
  wake.Drain();
  pollfd fds[1] = {{p.r, POLLIN, 0}};
  const int wakes[] = {wake.fd()};
  PipeWait w = WaitPipes(fds, wakes, SteadyClock::now() + milliseconds(30));
  EXPECT_TRUE(w.timed_out);
  EXPECT_EQ(w.woken, -1);
  // On a timeout, revents is left at zero.
  EXPECT_EQ(fds[0].revents, 0);
  ASSERT_EQ(::write(p.w, "x", 1), 1);
  w = WaitPipes(fds, wakes, SteadyClock::now() + milliseconds(30));
  EXPECT_FALSE(w.timed_out);
  // A ready fd is reported through revents in the caller's pollfd array.
  EXPECT_NE(fds[0].revents & POLLIN, 0);
}

TEST(PipeWait, FullPipeIsWrittenWholeOnceReadAndAWakeEndsTheWrite) {
  Pipe p;
  // The write end is non-blocking, so WriteOrWake must wait for room by polling instead of
  // blocking inside write.
  fcntl(p.w, F_SETFL, fcntl(p.w, F_GETFL) | O_NONBLOCK);
  std::string data(1 << 20, 'd');  // far more than a pipe holds
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(p.r, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  WakeFd wake;
  PipeIO io = WriteOrWake(p.w, data, {wake.fd()});
  EXPECT_EQ(io.bytes, data.size());
  EXPECT_EQ(io.error, 0);
  // Closing the write end makes the reader's read return 0 and end its loop.
  p.CloseWrite();
  reader.join();
  EXPECT_EQ(got, data);

  // Nobody reads: the write waits for room until it is woken.
  Pipe q;
  fcntl(q.w, F_SETFL, fcntl(q.w, F_GETFL) | O_NONBLOCK);
  std::thread waker([&] {
    std::this_thread::sleep_for(milliseconds(20));
    wake.Signal();
  });
  // Nothing reads q: the pipe fills to its capacity, the write waits, and the wake ends it with
  // part of the data written.
  io = WriteOrWake(q.w, data, {wake.fd()});
  waker.join();
  EXPECT_EQ(io.woken, 0);
  EXPECT_GT(io.bytes, 0u);
  EXPECT_LT(io.bytes, data.size());
}

TEST(PipeWait, WriteToAPipeWithoutReaderFails) {
  Pipe p;
  ::close(p.r);
  p.r = -1;
  WakeFd wake;
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  // SIGPIPE is ignored, so writing to a pipe with no reader fails with EPIPE instead of ending the
  // process; the old handler is restored after.
  sigaction(SIGPIPE, &ign, &old);
  PipeIO io = WriteOrWake(p.w, "x", {wake.fd()});
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(io.error, EPIPE);
}

// The counter is atomic because a signal handler updates it.
std::atomic<int> g_signals{0};
void CountSignal(int) { g_signals.fetch_add(1); }

TEST(PipeWait, ASignalDoesNotEndTheWait) {
  struct sigaction sa {}, old {};
  sa.sa_handler = CountSignal;  // no SA_RESTART: poll fails with EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  Pipe p;
  WakeFd wake;
  // The signals are aimed at the thread that waits in ReadOrWake, so that its poll is interrupted.
  pthread_t waiter = pthread_self();
  std::thread t([&] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(milliseconds(5));
      pthread_kill(waiter, SIGUSR1);
    }
    // After the signals, this byte is what ends the wait; io.error 0 shows that the interrupted
    // polls were retried.
    ssize_t n = ::write(p.w, "y", 1);
    (void)n;
  });
  char buf[4];
  PipeIO io = ReadOrWake(p.r, buf, sizeof buf, {wake.fd()});
  t.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(io.error, 0);
  EXPECT_EQ(io.bytes, 1u);
  EXPECT_GE(g_signals.load(), 1);  // signals of one kind may merge while pending
}

}  // namespace
}  // namespace ferrow
