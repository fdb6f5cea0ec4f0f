#include "shutdown/signals.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace ferrow::shutdown {
namespace {

constexpr auto kShortWatchdog = std::chrono::milliseconds(300);

TEST(ShutdownSignals, FirstSignalCancelsLaterOnesAreAbsorbed) {
  log::MemorySink sink;
  log::Logger logger(log::Format::kJSON, log::Level::kInfo, sink.sink());
  Context run = Context::Background().child();
  {
    ShutdownSignals signals(logger, run, Watchdog::kOff);
    ::raise(SIGTERM);
    ASSERT_TRUE(run.wait_for(std::chrono::seconds(5)));
    ::raise(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(sink.find("Received shutdown signal").size(), 1u);
}

// A closed terminal or ssh session (SIGHUP) ends the run as Ctrl-C and
// SIGTERM do, instead of ending the process without its clean-up. Each runs
// in a child: a signal left at its default would end the test program.
TEST(ShutdownSignals, HangupInterruptAndTerminateEachCancelTheRun) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    pid_t pid = ::fork();
    if (pid == 0) {
      log::Logger logger(log::Format::kJSON, log::Level::kInfo, [](std::string_view) {});
      Context run = Context::Background().child();
      int code = 3;
      {
        ShutdownSignals signals(logger, run, Watchdog::kOff);
        ::raise(sig);
        if (run.wait_for(std::chrono::seconds(5))) code = 0;
      }
      ::_exit(code);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? std::string("ended by ") + strsignal(WTERMSIG(status)) : "exit " + std::to_string(WEXITSTATUS(status)));
  }
}

// Runs the handler in a child process, which signals itself twice and then
// "hangs"; returns its exit code and its log.
std::pair<int, std::string> HangingShutdown(Watchdog w) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    int out = fds[1];
    log::Logger logger(log::Format::kJSON, log::Level::kInfo, [out](std::string_view line) {
      [[maybe_unused]] ssize_t n = ::write(out, line.data(), line.size());
    });
    Context run = Context::Background().child();
    ShutdownSignals signals(logger, run, w, kShortWatchdog);
    ::raise(SIGINT);
    run.wait_for(std::chrono::seconds(5));
    ::raise(SIGINT);  // a second Ctrl-C neither hurries nor stops the watchdog
    // With the watchdog on, the hang lasts until it ends the process: naming
    // every thread's frames (debug info read from disk) takes seconds on a
    // loaded machine, long after the watchdog's own delay.
    std::this_thread::sleep_for(w == Watchdog::kOn ? std::chrono::seconds(60) : kShortWatchdog * 4);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string log;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) log.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, log};
}

TEST(ShutdownSignals, WatchdogEndsAHangingShutdownWithCodeOne) {
  auto [code, log] = HangingShutdown(Watchdog::kOn);
  EXPECT_EQ(code, 1);
  EXPECT_NE(log.find("Shutdown watchdog fired"), std::string::npos) << log;
  EXPECT_NE(log.find("thread "), std::string::npos);
  EXPECT_EQ(log.find("Received shutdown signal"), log.rfind("Received shutdown signal"));

  auto [code_off, log_off] = HangingShutdown(Watchdog::kOff);
  EXPECT_EQ(code_off, 0);
  EXPECT_EQ(log_off.find("Shutdown watchdog fired"), std::string::npos);
}

}  // namespace
}  // namespace ferrow::shutdown
