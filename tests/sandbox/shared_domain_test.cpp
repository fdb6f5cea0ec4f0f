// Processes started into one cage with one shared rule set share one
// Landlock domain, which the cage's spawner holds: they reach one another
// and nothing outside it, and each is this process's own child, started as
// a direct start would have started it. The spawner is the domain's: what
// it says is checked, and a start it fails (a lie, silence, its end) fails
// cleanly, leaves no process behind, and the next start gets a new one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "base/process_cage.h"
#include "base/process_spawner.h"
#include "base/text.h"
#include "sandbox/domain.h"
#include "sandbox/landlock.h"
#include "support/eventually.h"
#include "support/proc_stat.h"
#include "support/temp_dir.h"

namespace ferrow::sandbox {
namespace {

namespace ll = landlock;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Alive;
using testing::Eventually;
using testing::StateOf;

std::string Sh() { return LookPath("sh").value_or("sh"); }

// This process's children (the spawners among them with kSpawnerMarker).
std::set<pid_t> Children(const char* marker = nullptr) { return testing::ChildrenOf(::getpid(), marker); }

class SharedDomainTest : public ferrow::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    abi_ = ll::AbiVersion();
    if (abi_ < 1) GTEST_SKIP() << "the kernel has no Landlock";
    // A domain that restricts nothing on files: only its border counts.
    auto set = ll::Ruleset::Create(ll::kMakeBlock, SignalScope(abi_));
    ASSERT_TRUE(set) << set.error().message();
    ASSERT_TRUE(set->AddPath("/", ll::kMakeBlock));
    rules_.emplace(std::move(*set));
    kSpawnerProgram = SPAWNER_FAKE;
    Mode("real");
  }
  void TearDown() override {
    kSpawnerProgram.clear();
    kSpawnLimit = limit_;
    ::unsetenv("FERROW_FAKE_SPAWNER");
    TempDirTest::TearDown();
  }
  // How the next spawner answers (spawner_fake.cpp).
  static void Mode(const char* mode) { ::setenv("FERROW_FAKE_SPAWNER", mode, 1); }

  ProcessOptions Shell(const std::shared_ptr<ProcessCage>& cage, const std::string& script) {
    ProcessOptions o;
    o.argv = {"sh", "-c", script};
    o.group = ProcessGroup::kNewSession;
    o.out = Stdio::kPipe;
    o.cage = cage;
    o.shared_domain_fd = rules_->fd();
    return o;
  }
  // Runs `o` to its end: its output, or the start's error.
  static std::string Run(const ProcessOptions& o, const std::string& input = "", int* status = nullptr) {
    auto p = Process::Start(o);
    if (!p) return "START FAILED: " + p.error().message();
    std::string out;
    auto keep = [&](std::string_view d) {
      out.append(d);
      return true;
    };
    Communicate(**p, Context::Background(), input, keep, keep, 0ms);
    int st = (*p)->Wait();
    if (status != nullptr) *status = st;
    return std::string(text::TrimSpace(out));
  }
  std::string Run(const std::shared_ptr<ProcessCage>& cage, const std::string& script) {
    return Run(Shell(cage, script));
  }
  // What a process of a domain gets when it tries to trace `pid` (open its
  // memory) and to signal it (a harmless SIGCONT, or `sig`).
  static std::string Reach(pid_t pid, const char* sig = "CONT") {
    const std::string p = std::to_string(pid);
    return "(exec 3</proc/" + p + "/mem) 2>/dev/null && echo traced || echo untraced; kill -s " + sig + " " + p +
           " 2>/dev/null && echo signalled || echo unsignalled";
  }

  int abi_ = 0;
  std::optional<ll::Ruleset> rules_;
  const std::chrono::milliseconds limit_ = kSpawnLimit;
};

TEST_F(SharedDomainTest, OneCagesProcessesReachOneAnotherAndNothingOutside) {
  auto mine = ProcessCages::Get().New(), other = ProcessCages::Get().New();
  auto server = Process::Start(Shell(mine, "exec sleep 300"));
  ASSERT_TRUE(server) << server.error().message();
  const pid_t pid = (*server)->pid();
  long ppid = 0;
  ASSERT_NE(StateOf(pid, &ppid), 0);
  EXPECT_EQ(ppid, ::getpid()) << "a child of the runner's own";
  const std::string outside = abi_ >= 6 ? "untraced\nunsignalled" : "untraced\nsignalled";
  EXPECT_EQ(Run(other, Reach(pid)), outside) << "from another cage's domain";
  EXPECT_EQ(Run(mine, Reach(::getpid())), outside) << "the runner, from the domain";
  EXPECT_EQ(Run(other, Reach(::getpid())), outside) << "the runner, from the other domain";
  EXPECT_EQ(Run(mine, Reach(pid, "TERM")), "traced\nsignalled") << "from a later start into the same cage";
  int st = (*server)->Wait();
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
  EXPECT_EQ(Children(kSpawnerMarker).size(), 2u) << "one spawner per cage";
  mine->Kill();
  other->Kill();
  for (pid_t s : Children(kSpawnerMarker)) EXPECT_TRUE(Eventually([&] { return !Alive(s); })) << "the cage's kill ends its spawner";
}

// The same start, made directly (in a domain of its own) and through a
// spawner, comes to the same: status, streams, environment, directory,
// descriptors, group, and the errors of its exec.
TEST_F(SharedDomainTest, AStartThroughTheSpawnerComesToWhatADirectStartComesTo) {
  ::setenv("FERROW_CONNECT", "the-runner's-credential", 1);
  const std::string plain = Write("plain.sh", "echo x\n", 0644);
  const std::string bad_interpreter = Write("bad.sh", "#!/nonexistent/interpreter\n", 0755);
  int passed[2];
  ASSERT_EQ(::pipe2(passed, O_CLOEXEC), 0);
  struct Case {
    const char* name;
    std::function<void(ProcessOptions&)> tweak;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"exit status", [](ProcessOptions& o) { o.argv[2] = "echo out; exit 3"; }, ""},
      {"environment",
       [](ProcessOptions& o) {
         o.argv[2] = "echo \"$X_SPAWN:${HOME-unset}:${FERROW_CONNECT-none}\"";
         o.env_add = {"X_SPAWN=1"};
         o.env_remove = {"HOME"};
       },
       ""},
      {"directory", [&](ProcessOptions& o) { o.argv[2] = "pwd", o.dir = dir_; }, ""},
      {"missing directory", [&](ProcessOptions& o) { o.dir = dir_ + "/missing"; }, ""},
      {"bad interpreter", [&](ProcessOptions& o) { o.argv = {bad_interpreter}; }, ""},
      {"not executable", [&](ProcessOptions& o) { o.argv = {plain}; }, ""},
      {"input and one stream for both",
       [](ProcessOptions& o) {
         o.argv[2] = "cat; echo err >&2";
         o.in = Stdio::kPipe;
         o.err_to_out = true;
       },
       "in\n"},
      {"passed descriptor",
       [&](ProcessOptions& o) {
         o.argv[2] = "echo passed >&5; ls /proc/self/fd | wc -l";
         o.pass_fds = {{passed[1], 5}};
       },
       ""},
      {"session", [](ProcessOptions& o) { o.argv[2] = "cut -d' ' -f5,6 /proc/$$/stat; echo $$"; }, ""},
      {"group",
       [](ProcessOptions& o) {
         o.argv[2] = "cut -d' ' -f5 /proc/$$/stat; echo $$";
         o.group = ProcessGroup::kNewGroup;
       },
       ""},
  };
  auto cage = ProcessCages::Get().New();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions shared = Shell(cage, "true");
    c.tweak(shared);
    ProcessOptions direct = shared;
    direct.cage = nullptr;
    direct.shared_domain_fd = -1;
    direct.landlock_ruleset_fd = rules_->fd();
    int direct_st = -1, shared_st = -1;
    std::string d = Run(direct, c.input, &direct_st), s = Run(shared, c.input, &shared_st);
    // The shell's pid differs between the two: each leads its own.
    if (std::string(c.name) == "session" || std::string(c.name) == "group") {
      auto lines = text::SplitLines(s);
      ASSERT_GE(lines.size(), 2u) << s;
      EXPECT_EQ(text::Split(lines[0], ' ').back(), lines[1]) << s;
      lines = text::SplitLines(d);
      ASSERT_GE(lines.size(), 2u) << d;
      EXPECT_EQ(text::Split(lines[0], ' ').back(), lines[1]) << d;
      continue;
    }
    EXPECT_EQ(s, d);
    if (d.rfind("START FAILED", 0) != 0) {
      EXPECT_EQ(shared_st, direct_st);
    }
    if (std::string(c.name) == "passed descriptor") {
      char buf[64] = {};
      ssize_t n = ::read(passed[0], buf, sizeof buf);
      EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "passed\npassed\n");
    }
  }
  ::close(passed[0]);
  ::close(passed[1]);
  ::unsetenv("FERROW_CONNECT");
  cage->Kill();
}

// A spawner that the domain's processes kill is replaced at the next start;
// the cage's kill ends the spawner, and a start into a killed cage fails.
TEST_F(SharedDomainTest, AKilledSpawnerIsReplacedAndTheCagesKillEndsIt) {
  auto cage = ProcessCages::Get().New();
  ASSERT_EQ(Run(cage, "echo first"), "first");
  auto first = Children(kSpawnerMarker);
  ASSERT_EQ(first.size(), 1u);
  const pid_t spawner = *first.begin();
  // The kill waits for its input, which comes once the start has its
  // answer: a spawner killed before it answers fails that start.
  ProcessOptions killer = Shell(cage, "read go && kill -s KILL " + std::to_string(spawner) + " && echo killed");
  killer.in = Stdio::kPipe;
  EXPECT_EQ(Run(killer, "go\n"), "killed");
  EXPECT_TRUE(Eventually([&] { return !Alive(spawner); }));
  EXPECT_EQ(Run(cage, "echo again"), "again");
  auto second = Children(kSpawnerMarker);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(*second.begin(), spawner);
  EXPECT_EQ(StateOf(spawner), 0) << "the killed spawner is reaped";
  cage->Kill();
  EXPECT_TRUE(Eventually([&] { return !Alive(*second.begin()); }));
  EXPECT_THAT(Run(cage, "echo late"), HasSubstr("START FAILED: fork/exec " + Sh() + ": its cage has been killed"));
}

// A spawner taken over by its domain may say anything: every lie, a silence
// or its end fails that one start with a clear error, leaves no process
// behind, and the next start gets a new spawner.
TEST_F(SharedDomainTest, AnyLieOrSilenceOfTheSpawnerFailsOnlyThatStart) {
  struct Case {
    const char* mode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no-hello", "spawner ended"},
      {"hello-fails", "spawner could not enter its domain: operation not permitted"},
      {"garbage", "spawner sent a malformed reply"},
      {"short", "spawner ended"},
      {"wrong-seq", "spawner sent a malformed reply"},
      {"silent", "spawner sent no reply within 200ms"},
      {"pid-one", "spawner named process 1, which is not a child of the runner"},
      {"own-pid", ", which the runner had started before"},
      {"grandchild", ", which is not a child of the runner"},
      {"bad-errno", "the new process sent a malformed exec error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto cage = ProcessCages::Get().New();
    const auto before = Children();
    Mode(c.mode);
    kSpawnLimit = std::string(c.mode) == "silent" ? 200ms : limit_;
    const std::string got = Run(cage, "echo started");
    EXPECT_THAT(got, AllOf(StartsWith("START FAILED: fork/exec " + Sh() + ": "), HasSubstr(c.error)));
    // What the failed start killed is reaped without a wait on it (a
    // process of the domain may trace it): at once, or by the reaper.
    EXPECT_TRUE(Eventually([&] { return Children() == before; })) << "nothing is left of the failed start";
    kSpawnLimit = limit_;
    Mode("real");
    EXPECT_EQ(Run(cage, "echo next"), "next");
    cage->Kill();
  }
}

// A start bounded by its context ends with it, also while the new process
// holds its exec-error pipe open and never execs: that process is killed
// and reaped (the start waits for the spawner's word on it first).
TEST_F(SharedDomainTest, AStartEndsWithItsContextWhileTheChildNeverExecs) {
  auto cage = ProcessCages::Get().New();
  Mode("holds-pipe");
  ScopedCancel start(Context::Background().child());
  ProcessOptions o = Shell(cage, "echo started");
  o.ctx = start.ctx();
  // The stand-in's child is a copy of it: cancel once it is there.
  std::jthread canceller([&] {
    Eventually([] { return Children(kSpawnerMarker).size() >= 2; });
    start.ctx().cancel();
  });
  EXPECT_THAT(Run(o), HasSubstr("START FAILED: fork/exec " + Sh() + ": context canceled"));
  canceller.join();
  EXPECT_TRUE(Eventually([] { return Children().empty(); }))
      << "the child that never exec'd is killed and reaped, the spawner too";
  Mode("real");
  EXPECT_EQ(Run(cage, "echo next"), "next");
  cage->Kill();
}

// Without a cgroup the cage cannot tell a new child from an orphan that
// some other process left to this one by its cgroup: a spawner that names
// a child of this process is refused when the child was there before the
// start was asked for (even one in the mission's own user namespace), or
// when it is in another mission's user namespace (another mission's orphan,
// however new), and the process is left alone.
TEST_F(SharedDomainTest, WithoutACgroupAnOrphanOfAnotherMissionOrFromBeforeTheStartIsRefused) {
  auto cage = ProcessCages::Get().New();
  ASSERT_NE(cage, nullptr);
  if (cage->procsFd() >= 0) GTEST_SKIP() << "this process's cages have cgroups";
  if (cage->usernsFd() < 0) GTEST_SKIP() << "the cage has no user namespace (needs root)";
  auto other = ProcessCages::Get().New();
  ASSERT_GE(other->usernsFd(), 0);
  struct Case {
    const char* name;
    bool own;
    std::string why;
  } cases[] = {
      {"from before the start, in the mission's namespace", true, ", which was there before the start"},
      {"another mission's", false, ", which is not in its mission's user namespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A cage of its own for each case: its first start makes its spawner.
    if (!c.own) cage = ProcessCages::Get().New();
    const int userns_fd = c.own ? cage->usernsFd() : other->usernsFd();
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t outsider = ::fork();
    if (outsider == 0) {
      char ok = ::setns(userns_fd, CLONE_NEWUSER) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      ::pause();
      ::_exit(0);
    }
    ASSERT_GT(outsider, 0);
    ::close(ready[1]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, 'y');
    // The start is asked for a clock tick (at most 10 ms) after the
    // outsider began.
    std::this_thread::sleep_for(50ms);
    ::setenv("FERROW_FAKE_SPAWNER_PID", std::to_string(outsider).c_str(), 1);
    Mode("outsider");
    auto p = Process::Start(Shell(cage, "echo started"));
    const bool left_alone = Alive(outsider);
    ::kill(outsider, SIGKILL);
    if (p) (*p)->Wait();
    ::waitpid(outsider, nullptr, 0);
    ::unsetenv("FERROW_FAKE_SPAWNER_PID");
    ASSERT_FALSE(p) << "the outsider was taken for the new child";
    EXPECT_THAT(p.error().message(), HasSubstr("spawner named process " + std::to_string(outsider) + c.why));
    EXPECT_TRUE(left_alone);
    Mode("real");
    EXPECT_EQ(Run(cage, "echo next"), "next");
    cage->Kill();
  }
  other->Kill();
}

// With a cgroup, a spawner's word that a process outside the cage is its
// new child is refused; its real children are in the cage's cgroup, and the
// spawner holds no descriptor of the cgroup.
void RefusesAChildOutsideTheCage(const ll::Ruleset& rules) {
  auto check = [](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "failed: %s\n", what);
      ::_exit(1);
    }
  };
  ProcessCages::Init(false, log::Logger());
  if (ProcessCages::Get().mechanism() != ProcessCages::Mechanism::kCgroup) {
    std::fprintf(stderr, "SKIP no writable cgroup v2\n");
    ::_exit(0);
  }
  auto cage = ProcessCages::Get().New();
  check(cage && cage->procsFd() >= 0, "a cage with a cgroup");
  ProcessOptions o;
  o.argv = {"sh", "-c", "cat /proc/self/cgroup; ls -l /proc/$PPID/fd/ 2>&1; exec sleep 300"};
  o.group = ProcessGroup::kNewSession;
  o.out = Stdio::kPipe;
  o.cage = cage;
  o.shared_domain_fd = rules.fd();
  auto p = Process::Start(o);
  check(p.has_value(), "a start through the spawner");
  check(cage->Holds((*p)->pid()), "the child is in the cage's cgroup");
  auto spawners = Children(kSpawnerMarker);
  check(spawners.size() == 1, "one spawner");
  std::string fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(*spawners.begin()) + "/fd")) {
    std::error_code ec;
    fds += std::filesystem::read_symlink(e.path(), ec).string() + "\n";
  }
  check(fds.find("cgroup") == std::string::npos, "the spawner holds no cgroup descriptor");
  // A child of this process that no Process knows, outside the cage.
  pid_t outsider = ::fork();
  if (outsider == 0) {
    ::pause();
    ::_exit(0);
  }
  ::setenv("FERROW_FAKE_SPAWNER_PID", std::to_string(outsider).c_str(), 1);
  ::setenv("FERROW_FAKE_SPAWNER", "outsider", 1);
  auto other = ProcessCages::Get().New();
  ProcessOptions lie = o;
  lie.cage = other;
  lie.out = Stdio::kNull;
  auto refused = Process::Start(lie);
  const bool left_alone = Alive(outsider);
  ::kill(outsider, SIGKILL);
  if (refused) (*refused)->Wait();
  ::waitpid(outsider, nullptr, 0);
  check(!refused && refused.error().message().find("which is not in its cage") != std::string::npos,
        "the outsider is refused");
  check(left_alone, "the outsider is left alone");
  cage->Kill();
  int st = (*p)->Wait();
  check(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL, "the cage's kill ends its shared domain's processes");
  // The cages go back to the pool with their spawners ended.
  cage.reset();
  other.reset();
  o.cage.reset();
  lie.cage.reset();
  ProcessCages::Get().KillAll(kCageDrainLimit);
  check(Children().empty(), "nothing is left");
  ::_exit(0);
}

TEST_F(SharedDomainTest, WithACgroupAChildOutsideTheCageIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make cgroups";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RefusesAChildOutsideTheCage(*rules_), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ferrow::sandbox
