#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/gotext.h"

extern char** environ;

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


// Descriptors handed to the child arrive at the numbers asked for, even when
// those are the numbers of each other in the runner (a naive dup2 would
// clobber one with the other); no other descriptor of the runner follows.
TEST(Process, PassedDescriptorsArriveAtTheirNumbersAndNoOthers) {
  int cmd[2], ans[2];
  ASSERT_EQ(::pipe2(cmd, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(ans, O_CLOEXEC), 0);
  int stray = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(stray, 0);
  const int read_at = ans[1], write_at = cmd[0];  // each takes the other's number
  ProcessOptions o;
  o.argv = {"bash", "-c",
            "read l <&" + std::to_string(read_at) + "; echo \"got:$l\" >&" + std::to_string(write_at) +
                "; ls /proc/$$/fd; exit 0"};  // not last: bash would exec ls in its place
  o.out = Stdio::kPipe;
  o.pass_fds = {{cmd[0], read_at}, {ans[1], write_at}};
  auto p = Process::Start(o);
  ASSERT_TRUE(p) << p.error().message();
  ::close(cmd[0]);
  ::close(ans[1]);
  ASSERT_EQ(::write(cmd[1], "ping\n", 5), 5);
  ::close(cmd[1]);
  EXPECT_EQ(ReadAll(ans[0]), "got:ping\n");
  ::close(ans[0]);
  std::vector<int> want = {0, 1, 2, std::min(read_at, write_at), std::max(read_at, write_at)};
  std::string fds = ReadAll((*p)->stdout_fd());
  std::vector<int> got;
  for (size_t i = 0; i < fds.size();) {
    size_t e = fds.find_first_of(" \n", i);
    if (e == std::string::npos) e = fds.size();
    if (e > i) got.push_back(std::stoi(fds.substr(i, e - i)));
    i = e + 1;
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want) << fds << " (stray descriptor " << stray << ")";
  EXPECT_TRUE(ExitedOK((*p)->Wait()));
  ::close(stray);
}

TEST(Process, DescriptorsThatCannotBePassedAreRefusedBeforeTheStart) {
  int ok = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ok, 0);
  int closed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(closed);
  std::vector<std::pair<int, int>> nine;
  for (int i = 0; i < 9; ++i) nine.push_back({ok, 3 + i});
  struct Case {
    std::vector<std::pair<int, int>> pass;
    std::string error;
  } cases[] = {
      {{{ok, 2}}, "exec: cannot pass descriptor " + std::to_string(ok) +
                      " as 2: the child's number must be 3 or above and the descriptor open"},
      {{{-1, 3}}, "exec: cannot pass descriptor -1 as 3: the child's number must be 3 or above and the descriptor open"},
      {{{closed, 3}}, "exec: cannot pass descriptor " + std::to_string(closed) +
                          " as 3: the child's number must be 3 or above and the descriptor open"},
      {{{ok, 3}, {ok, 3}}, "exec: descriptor 3 of the child passed twice"},
      {nine, "exec: 9 descriptors to pass, at most 8"},
  };
  for (const auto& c : cases) {
    ProcessOptions o;
    o.argv = {"true"};
    o.pass_fds = c.pass;
    auto p = Process::Start(o);
    ASSERT_FALSE(p) << c.error;
    EXPECT_EQ(p.error().message(), c.error);
  }
  ::close(ok);
}

// Running, or a zombie its parent has not reaped yet.
char StateLetter(pid_t pid) {
  std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = fopen(stat.c_str(), "r");
  if (f == nullptr) return 0;
  int p;
  char comm[64], state = 0;
  int got = fscanf(f, "%d %63s %c", &p, comm, &state);
  fclose(f);
  return got == 3 ? state : 0;
}

// After its leader has been reaped, a group signal still reaches what is
// left of that group, and never a later group that took the same id.
TEST(Process, GroupSignalAfterTheLeaderIsReapedReachesThatGroupOnly) {
  ProcessOptions o;
  o.argv = {"sh", "-c", "sleep 300 </dev/null >/dev/null 2>&1 & echo $!"};
  o.out = Stdio::kPipe;
  o.group = ProcessGroup::kNewGroup;
  auto p = Process::Start(o);
  ASSERT_TRUE(p);
  const pid_t member = std::stoi(ReadAll((*p)->stdout_fd()));
  EXPECT_TRUE(ExitedOK((*p)->Wait()));
  ASSERT_EQ(getpgid(member), (*p)->pid());
  (*p)->SignalGroup(SIGKILL);
  for (int i = 0; i < 500 && StateLetter(member) != 0 && StateLetter(member) != 'Z'; ++i) usleep(10000);
  char left = StateLetter(member);
  EXPECT_TRUE(left == 0 || left == 'Z') << left;

  // The id of a group that is gone, taken by a new group leader: the
  // kernel hands out the pid after ns_last_pid.
  if (geteuid() != 0 || access("/proc/sys/kernel/ns_last_pid", W_OK) != 0) {
    GTEST_SKIP() << "needs root to choose the next pid";
  }
  o.argv = {"true"};
  o.out = Stdio::kNull;
  auto gone = Process::Start(o);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(ExitedOK((*gone)->Wait()));
  const pid_t id = (*gone)->pid();
  pid_t taker = -1;
  for (int attempt = 0; attempt < 50 && taker != id; ++attempt) {
    if (taker > 0) {
      ::kill(taker, SIGKILL);
      ::waitpid(taker, nullptr, 0);
    }
    int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string last = std::to_string(id - 1);
    ASSERT_EQ(::write(fd, last.data(), last.size()), static_cast<ssize_t>(last.size()));
    ::close(fd);
    // posix_spawn shares the memory up to the exec: the pid is taken at
    // once, not after a copy of this process's page tables. SIGUSR1 stays
    // blocked in the new group leader, so a signal to it stays pending for
    // the test to see.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    posix_spawnattr_setsigmask(&attr, &usr1);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    char sleep_prog[] = "/bin/sleep", secs[] = "300";
    char* sleep_argv[] = {sleep_prog, secs, nullptr};
    const int spawned = posix_spawn(&taker, sleep_prog, nullptr, &attr, sleep_argv, environ);
    posix_spawnattr_destroy(&attr);
    ASSERT_EQ(spawned, 0);
  }
  if (taker != id) {
    ::kill(taker, SIGKILL);
    ::waitpid(taker, nullptr, 0);
    GTEST_SKIP() << "another process took pid " << id << " each time";
  }
  for (int i = 0; i < 500 && getpgid(taker) != taker; ++i) usleep(1000);
  ASSERT_EQ(getpgid(taker), id);
  (*gone)->SignalGroup(SIGUSR1);
  const int status_fd = ::open(("/proc/" + std::to_string(taker) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(status_fd, 0);
  const std::string status = ReadAll(status_fd);
  ::close(status_fd);
  EXPECT_NE(status.find("ShdPnd:\t0000000000000000"), std::string::npos) << "the later group was signalled\n" << status;
  ::kill(taker, SIGKILL);
  ::waitpid(taker, nullptr, 0);
}

}  // namespace
}  // namespace ferrow
