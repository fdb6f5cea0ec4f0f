// Ending processes that left their process group and session: the cgroup
// cage of a mission, and the child subreaper where cgroups are not to be
// had. Each case runs in a copy of this program, whose process-wide state
// (the cages, the subreaper flag) it may change.

#include "base/process_cage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "support/eventually.h"
#include "support/proc_stat.h"

namespace ferrow {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::StateOf;

// Starts a shell that leaves a `setsid` sleeper behind and ends; returns the
// sleeper's pid.
pid_t LeaveDaemon(int cgroup_fd) {
  ProcessOptions o;
  o.argv = {"sh", "-c", "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!"};
  o.group = ProcessGroup::kNewSession;
  o.cgroup_procs_fd = cgroup_fd;
  auto r = RunCollect(o);
  if (!r || !ExitedOK(r->status)) return 0;
  return static_cast<pid_t>(std::atol(r->out.c_str()));
}

[[noreturn]] void Check(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "failed: %s\n", what);
  ::_exit(ok ? 0 : 1);
}

// Starts `sh -c <script>` in a session of its own, in `cage`.
std::shared_ptr<Process> StartIn(const std::shared_ptr<ProcessCage>& cage, const std::string& script) {
  ProcessOptions o;
  o.argv = {"sh", "-c", script};
  o.group = ProcessGroup::kNewSession;
  o.out = Stdio::kPipe;
  o.cage = cage;
  auto p = Process::Start(o);
  return p ? *p : nullptr;
}

// The pid the started shell printed first.
pid_t FirstPid(Process& p) {
  std::string out;
  char buf[64];
  for (ssize_t n; out.find('\n') == std::string::npos && (n = ::read(p.stdout_fd(), buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  return static_cast<pid_t>(std::atol(out.c_str()));
}

bool Gone(pid_t pid) {
  char s = StateOf(pid);
  return s == 0 || s == 'Z';
}

void CageKillsADaemonThatLeftItsSession() {
  ProcessCages::Init(false, log::Logger());
  if (ProcessCages::Get().mechanism() != ProcessCages::Mechanism::kCgroup) {
    std::fprintf(stderr, "SKIP no writable cgroup v2\n");
    ::_exit(0);
  }
  auto cage = ProcessCages::Get().New();
  if (!cage) Check(false, "a cage");
  pid_t daemon = LeaveDaemon(cage->procsFd());
  if (daemon <= 0 || StateOf(daemon) == 0) Check(false, "the daemon runs");
  auto members = fs::ReadFile(cage->path() + "/cgroup.procs");
  if (!members || members->find(std::to_string(daemon)) == std::string::npos) Check(false, "the daemon is in the cage");
  // A start that names the cage in its options is in the cgroup too.
  auto named = StartIn(cage, "echo $$; exec sleep 300");
  pid_t named_pid = named ? FirstPid(*named) : 0;
  members = fs::ReadFile(cage->path() + "/cgroup.procs");
  if (named_pid <= 0 || !members || members->find(std::to_string(named_pid)) == std::string::npos) {
    Check(false, "a start naming the cage is in it");
  }
  cage->Kill();
  bool gone = Eventually([&] { char s = StateOf(daemon); return s == 0 || s == 'Z'; }, 5s);
  int named_st = named->Wait();
  if (!WIFSIGNALED(named_st) || WTERMSIG(named_st) != SIGKILL) Check(false, "the cage's kill ends a start naming it");
  // A start into a killed cage, racing the kill, is killed once it is in.
  pid_t late = LeaveDaemon(cage->procsFd());
  cage->Joined();
  bool late_gone = Eventually([&] { char s = StateOf(late); return s == 0 || s == 'Z'; }, 5s);
  // The runner's own cage outlives every mission's kill and ends with the
  // runner's exit.
  auto own = ProcessCages::Get().Own();
  if (!own) Check(false, "the runner's own cage");
  pid_t own_daemon = LeaveDaemon(own->procsFd());
  if (own_daemon <= 0 || StateOf(own_daemon) == 0) Check(false, "the own cage's daemon runs");
  std::string dir = ProcessCages::Get().dir();
  cage.reset();
  ProcessCages::Get().KillAll(kCageDrainLimit);
  if (!gone) Check(false, "the killed cage's daemon is gone");
  if (!late_gone) Check(false, "a start into a killed cage is killed");
  char own_state = StateOf(own_daemon);
  if (own_state != 0 && own_state != 'Z') Check(false, "the own cage's daemon ends at exit");
  Check(!fs::Exists(dir), "the runner's cgroup is removed at exit");
}

void SubreaperEndsAdoptedOrphansOnly() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) Check(false, "subreaper");
  ProcessOptions own;
  own.argv = {"sleep", "300"};
  auto mine = Process::Start(own);
  if (!mine) Check(false, "a child of our own");
  pid_t daemon = LeaveDaemon(-1);
  long parent = 0;
  if (!Eventually([&] { return StateOf(daemon, &parent) != 0 && parent == ::getpid(); }, 5s)) Check(false, "adopted");
  KillAdoptedOrphans(5s);
  // Killed and reaped: no zombie is left.
  if (StateOf(daemon) != 0) Check(false, "the adopted daemon is gone and reaped");
  if (StateOf((*mine)->pid()) != 'S' && StateOf((*mine)->pid()) != 'R') Check(false, "our own child lives on");
  (*mine)->Signal(SIGKILL);
  int st = (*mine)->Wait();
  Check(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL, "our own child is reaped by its Wait");
}

// Where no cgroup can be had, a cage still ends what was started in it:
// the process and its whole group, also when the kill raced the start, and
// every such cage at the exit; another cage's processes live on until then.
void CageWithoutACgroupEndsTheGroupsStartedInIt() {
  // No Init: the cages are of the kind without a cgroup.
  auto cage = ProcessCages::Get().New();
  auto other = ProcessCages::Get().New();
  if (!cage || !other || cage->procsFd() != -1) Check(false, "cages without a cgroup");
  auto shell = StartIn(cage, "sleep 300 & echo $!; wait");
  auto bystander = StartIn(other, "sleep 300 & echo $!; wait");
  if (!shell || !bystander) Check(false, "started");
  pid_t member = FirstPid(*shell), spared = FirstPid(*bystander);
  if (member <= 0 || spared <= 0 || !cage->populated() || cage->killed()) Check(false, "running in its cage");
  cage->Kill();
  int st = shell->Wait();
  if (!WIFSIGNALED(st) || WTERMSIG(st) != SIGKILL) Check(false, "the started process is killed");
  if (!Eventually([&] { return Gone(member); }, 5s)) Check(false, "its group is killed");
  if (!cage->killed() || cage->populated()) Check(false, "the cage reports its kill");
  if (Gone(spared)) Check(false, "another cage's processes live on");
  // A start into a killed cage does not outlive its start.
  auto late = StartIn(cage, "echo $$; exec sleep 300");
  if (!late) Check(false, "a late start");
  st = late->Wait();
  if (!WIFSIGNALED(st) || WTERMSIG(st) != SIGKILL) Check(false, "a start into a killed cage is killed");
  ProcessCages::Get().KillAll(kCageDrainLimit);
  st = bystander->Wait();
  if (!WIFSIGNALED(st) || WTERMSIG(st) != SIGKILL) Check(false, "the exit kills every cage");
  Check(Eventually([&] { return Gone(spared); }, 5s), "the exit kills every cage's groups");
}

TEST(ProcessCage, WithoutACgroupAKillEndsTheGroupsStartedInTheCage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CageWithoutACgroupEndsTheGroupsStartedInIt(), ::testing::ExitedWithCode(0), "");
}

TEST(ProcessCage, KillEndsADaemonThatLeftItsSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make cgroups";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CageKillsADaemonThatLeftItsSession(), ::testing::ExitedWithCode(0), "");
}

TEST(ProcessCage, SubreaperEndsAdoptedOrphansButNotItsOwnChildren) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SubreaperEndsAdoptedOrphansOnly(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ferrow
