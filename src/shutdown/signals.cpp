#include "shutdown/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/process_cage.h"
#include "base/thread.h"
#include "profiling/stacks.h"

namespace ferrow::shutdown {
namespace {

constexpr int kPollMillis = 100;
int g_pipe[2] = {-1, -1};

void OnSignal(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

ShutdownSignals::ShutdownSignals(log::Logger logger, Context run, Watchdog watchdog,
                                 std::chrono::steady_clock::duration delay)
    : logger_(std::move(logger)), run_(std::move(run)), watchdog_(watchdog), delay_(delay) {
  if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    logger_.error("Failed to install the signal handler", {log::F("error", Errno(errno))});
    return;
  }
  // A signal that reached an earlier listener must not end this run.
  char stale[64];
  while (::read(g_pipe[0], stale, sizeof stale) > 0) {
  }
  // Without its reader the handler would swallow the signals: the default
  // dispositions stay, and a signal ends the process at once.
  auto t = StartThread([this] { Loop(); });
  if (!t) {
    logger_.error("Failed to install the signal handler", {log::F("error", t.error())});
    return;
  }
  thread_ = std::move(*t);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  // SIGHUP: the terminal or ssh session the runner was started from has
  // closed. Left at its default it would end the process at once, leaving
  // the missions' mounts, views and processes behind.
  for (int sig : kShutdownSignals) ::sigaction(sig, &sa, nullptr);
}

ShutdownSignals::~ShutdownSignals() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void ShutdownSignals::Loop() {
  bool got = false;
  std::optional<std::chrono::steady_clock::time_point> fire_at;
  while (!stop_) {
    pollfd p{g_pipe[0], POLLIN, 0};
    int rc = ::poll(&p, 1, kPollMillis);
    if (rc > 0) {
      char buf[64];
      while (::read(g_pipe[0], buf, sizeof buf) > 0) {
      }
      if (!got) {
        got = true;
        logger_.info("Received shutdown signal");
        run_.cancel();
        if (watchdog_ == Watchdog::kOn) fire_at = std::chrono::steady_clock::now() + delay_;
      }
    }
    if (fire_at && !stop_ && std::chrono::steady_clock::now() >= *fire_at) {
      std::string stacks = profiling::AllThreadStacks(kWatchdogStackBytes);
      logger_.error("Shutdown watchdog fired: the process did not exit cleanly; stacks of all threads follow",
                    {log::F("stacks", stacks)});
      ProcessCages::Get().KillAll(kCageDrainLimit);
      ::_exit(1);
    }
  }
}

}  // namespace ferrow::shutdown
