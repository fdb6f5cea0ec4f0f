// Side processes: real shells in their own groups, tied to a run context.

#include "exec/exec.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace ferrow::exec {
namespace {

using namespace std::chrono_literals;

class SideProcessesTest : public testing::TempDirTest {
 protected:
  log::Logger logger_{log::Format::kJSON, log::Level::kDebug, sink_.sink()};
  log::MemorySink sink_;
  Context run_ = Context::Background().child();
  std::function<void()> cancel_ = [run = run_] { run.cancel(); };

  // Starts, in the background of the command's shell, a process of its
  // group that records the SIGTERM it gets in `marker` (the shell itself is
  // killed outright), and waits until that process has set up its trap.
  std::string TermRecorder(const std::string& marker) const {
    return "sh -c 'trap \"echo term > " + marker + "; exit 0\" TERM; : > " + marker +
           ".ready; while :; do sleep 0.05; done' & while [ ! -e " + marker + ".ready ]; do sleep 0.01; done";
  }
  // Waits for the file a TermRecorder writes (it is no child of ours).
  std::string WaitMarker(const std::string& marker) const {
    std::string text;
    testing::Eventually([&] {
      auto s = fs::ReadFile(marker);
      if (s && !s->empty()) text = *s;
      return !text.empty();
    });
    return text;
  }
};

TEST_F(SideProcessesTest, OneExitEndsTheRunAndTheOtherGroupGetsSIGTERM) {
  std::string marker = dir_ + "/term";
  std::string failing = "while [ ! -e " + marker + ".ready ]; do sleep 0.01; done; exit 3";
  std::string server = TermRecorder(marker) + "; wait";
  auto sp = RunAll(run_, cancel_, {failing, server}, logger_);
  ASSERT_TRUE(run_.wait_for(10s)) << "the exit of a child did not end the run";
  sp.reset();  // joins: every shell has been reaped
  EXPECT_EQ(WaitMarker(marker), "term\n");

  EXPECT_EQ(sink_.find("Starting child process").size(), 2u);
  auto err = sink_.find("Child process exited with error");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0]["level"], "error");
  EXPECT_EQ(err[0]["cmd"], failing);
  EXPECT_EQ(err[0]["error"], "exit status 3");
  // The run had ended when the other shell was killed: no error for it.
  auto ok = sink_.find("Child process exited");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["level"], "info");
  EXPECT_EQ(ok[0]["cmd"], server);
}

TEST_F(SideProcessesTest, BlankCommandsStartNothingAndLeaveTheRunAlone) {
  auto sp = RunAll(run_, cancel_, {"", "   ", " \t "}, logger_);
  EXPECT_FALSE(run_.wait_for(300ms));
  sp.reset();
  EXPECT_FALSE(run_.done());
  EXPECT_TRUE(sink_.find("Starting child process").empty());
  EXPECT_TRUE(sink_.lines().empty());
}

TEST_F(SideProcessesTest, ACommandThatReturnsAtOnceEndsTheRunAndItsJobGetsSIGTERM) {
  std::string marker = dir_ + "/term";
  std::string cmd = TermRecorder(marker);
  auto sp = RunAll(run_, cancel_, {cmd}, logger_);
  ASSERT_TRUE(run_.wait_for(10s));
  EXPECT_EQ(WaitMarker(marker), "term\n");
  sp.reset();
  auto ok = sink_.find("Child process exited");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["level"], "info");
  EXPECT_TRUE(sink_.find("Child process exited with error").empty());
}

TEST_F(SideProcessesTest, TheEndOfTheRunKillsAShellThatIgnoresSIGTERM) {
  std::string cmd = "trap '' TERM; while :; do sleep 0.05; done";
  auto sp = RunAll(run_, cancel_, {cmd}, logger_);
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(run_.done());
  auto t0 = std::chrono::steady_clock::now();
  run_.cancel();  // a signal to the runner ends the run this way
  sp.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto ok = sink_.find("Child process exited");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["level"], "info");
  EXPECT_TRUE(sink_.find("Child process exited with error").empty());
}

// A process of the child's group that ignores SIGTERM (as the shell's trap
// passes on to what it starts) is killed once the grace has passed.
TEST_F(SideProcessesTest, WhatIgnoresSIGTERMIsKilledAfterTheGrace) {
  const std::string file = dir_ + "/stubborn";
  const std::string cmd =
      "trap '' TERM; sh -c 'echo $$ > " + file + ".tmp && mv " + file + ".tmp " + file + "; exec sleep 300'";
  auto sp = RunAll(run_, cancel_, {cmd}, logger_, 200ms);
  pid_t pid = 0;
  testing::Eventually([&] {
    auto t = fs::ReadFile(file);
    if (t && !t->empty() && t->back() == '\n') pid = static_cast<pid_t>(std::atol(t->c_str()));
    return pid > 0;
  });
  ASSERT_GT(pid, 0);
  run_.cancel();
  sp.reset();
  auto gone = [pid] {
    auto stat = fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    return !stat || stat->find(") Z ") != std::string::npos;
  };
  EXPECT_TRUE(testing::Eventually(gone)) << "what ignores SIGTERM outlived the run";
  auto killed = sink_.find("Child process group still running after SIGTERM, killing it");
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(killed[0]["level"], "warn");
  EXPECT_EQ(killed[0]["cmd"], cmd);
  EXPECT_EQ(killed[0]["grace"], "200ms");
  if (!gone()) ::kill(pid, SIGKILL);
}

TEST_F(SideProcessesTest, DroppingTheOwnerStopsTheChildrenWithoutWaitingForThem) {
  auto sp = RunAll(run_, cancel_, {"sleep 100"}, logger_);
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  sp.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The child's exit still cancels the run, as every exit does.
  EXPECT_TRUE(run_.done());
}

}  // namespace
}  // namespace ferrow::exec
