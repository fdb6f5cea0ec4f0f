#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/gotext.h"

namespace ferrow {
namespace {

std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return s;
    s.append(buf, static_cast<size_t>(n));
  }
}

TEST(Process, EnvironmentEditsAndCredentialRemoval) {
  setenv("FERROW_CONNECT", "secret", 1);
  setenv("FERROW_PROC_KEEP", "kept", 1);
  setenv("FERROW_PROC_DROP", "x", 1);
  setenv("TERM", "xterm", 1);
  ProcessOptions o;
  o.argv = {"sh", "-c", "echo \"$FERROW_CONNECT|$FERROW_PROC_KEEP|$FERROW_PROC_DROP|$TERM|$A\"; env | grep -c '^TERM='"};
  o.env_add = {"TERM=dumb", "A=1", "A=2"};
  o.env_remove = {"FERROW_PROC_DROP"};
  o.out = Stdio::kPipe;
  auto p = Process::Start(o);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(ReadAll((*p)->stdout_fd()), "|kept||dumb|2\n1\n");
  EXPECT_TRUE(ExitedOK((*p)->Wait()));
  unsetenv("FERROW_CONNECT");
}

TEST(Process, StartFailuresAreReportedByStart) {
  ProcessOptions o;
  o.argv = {"ferrow-no-such-program"};
  auto p = Process::Start(o);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "exec: \"ferrow-no-such-program\": executable file not found in $PATH");

  o.argv = {"sh", "-c", "true"};
  o.dir = "/nonexistent-ferrow-dir";
  p = Process::Start(o);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "chdir /nonexistent-ferrow-dir: no such file or directory");
}

TEST(Process, ExitStatusWorkingDirectoryAndStdin) {
  ProcessOptions o;
  o.argv = {"sh", "-c", "pwd; cat; exit 3"};
  o.dir = "/tmp";
  o.in = Stdio::kPipe;
  o.out = Stdio::kPipe;
  o.err_to_out = true;
  auto p = Process::Start(o);
  ASSERT_TRUE(p);
  ASSERT_EQ(::write((*p)->stdin_fd(), "in", 2), 2);
  (*p)->CloseStdin();
  EXPECT_EQ(ReadAll((*p)->stdout_fd()), "/tmp\nin");
  EXPECT_EQ(gotext::ExitText((*p)->Wait()), "exit status 3");
  // A second wait returns the same status; signals after the reap are no-ops.
  EXPECT_EQ(gotext::ExitText((*p)->Wait()), "exit status 3");
  (*p)->Signal(SIGKILL);
}

TEST(Process, GroupKillReachesGrandchildrenAndSignalsAreDefault) {
  ProcessOptions o;
  // SIGPIPE is ignored in the runner but must be at its default in children:
  // `yes | head` ends only because yes dies of SIGPIPE.
  IgnoreSigpipe();
  o.argv = {"sh", "-c", "yes | head -c 1 >/dev/null; sleep 30 & echo $!; wait"};
  o.out = Stdio::kPipe;
  o.group = ProcessGroup::kNewSession;
  auto p = Process::Start(o);
  ASSERT_TRUE(p);
  std::string line;
  char c;
  while (::read((*p)->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  pid_t grandchild = std::stoi(line);
  EXPECT_EQ(getsid(grandchild), (*p)->pid());
  (*p)->SignalGroup(SIGKILL);
  EXPECT_EQ(gotext::ExitText((*p)->Wait()), "signal: killed");
  // The grandchild is gone (or a zombie awaiting its new parent).
  for (int i = 0; i < 200 && kill(grandchild, 0) == 0; ++i) {
    std::string stat = "/proc/" + std::to_string(grandchild) + "/stat";
    FILE* f = fopen(stat.c_str(), "r");
    if (f == nullptr) break;
    int pid;
    char comm[64], state = 0;
    int got = fscanf(f, "%d %63s %c", &pid, comm, &state);
    fclose(f);
    if (got == 3 && state == 'Z') break;
    usleep(10000);
  }
  std::string stat = "/proc/" + std::to_string(grandchild) + "/stat";
  FILE* f = fopen(stat.c_str(), "r");
  if (f != nullptr) {
    int pid;
    char comm[64], state = 0;
    ASSERT_EQ(fscanf(f, "%d %63s %c", &pid, comm, &state), 3);
    fclose(f);
    EXPECT_EQ(state, 'Z');
  }
}

}  // namespace
}  // namespace ferrow
