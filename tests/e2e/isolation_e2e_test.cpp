// The real ferrow-runner binary in overlay mode and under its sandbox,
// driven through the fake hub: the shell works in the mission's view, STOP
// leaves the overlay in place, SIGTERM removes it, and a start after a crash
// clears what the crashed runner left.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/shared_root.h"
#include "hub/server.h"
#include "support/runner_process.h"
#include "support/temp_dir.h"
#include "support/within.h"

namespace ferrow {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kKey = "fhrun_e2e_isolation_key_0001";

using Runner = testing::RunnerProcess;
using testing::Within;

std::string Unsupported() {
  if (testing::RunnerBinary().empty()) return "FERROW_RUNNER_BIN does not name the runner binary";
  if (::geteuid() != 0) return "needs root for mount namespaces and fuse-overlayfs";
  if (!LookPath("fuse-overlayfs") || !fs::Exists("/dev/fuse")) return "fuse-overlayfs or /dev/fuse missing";
  return "";
}

class IsolationEndToEnd : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (auto why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
    project_ = dir_ + "/proj";
    Write("proj/a.txt", "a\n");
    auto h = hub::Hub::Start();
    ASSERT_TRUE(h) << h.error().message();
    hub_ = std::move(*h);
  }
  std::vector<std::string> Env() {
    return {"FERROW_CONNECT=ferrowhub://connect?api_key=" + std::string(kKey) + "&server=" + hub_->URL(),
            "FERROW_RUNNER_KEY_FILE=" + dir_ + "/state/key"};
  }
  // Starts a runner and waits for its hello.
  std::shared_ptr<hub::HubConn> Connect(Runner& r, std::vector<std::string> args) {
    EXPECT_TRUE(r.Start(std::move(args), Env(), project_));
    auto c = hub_->Accept(10s);
    EXPECT_NE(c, nullptr) << r.Log();
    if (c == nullptr) return nullptr;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      auto m = c->Next(100ms);
      if (m && m->kind == net::MessageKind::kText) break;
    }
    return c;
  }
  std::string Shell(hub::HubConn& c, const std::string& id, const std::string& mission, const std::string& cmd) {
    auto r = hub::CallTool(c, id, "shell", json{{"command", cmd}, {"mission_id", mission}}, 20s);
    if (!r) return "CALL FAILED: " + r.error().message();
    if (r->contains("error") && !(*r)["error"].is_null() && (*r)["error"] != "") return "ERROR: " + (*r)["error"].get<std::string>();
    return (*r)["result"][0]["text"].get<std::string>();
  }
  std::string project_;
  std::unique_ptr<hub::Hub> hub_;
};

size_t FuseMountsBelow(const std::string& p) {
  size_t n = 0;
  for (const auto& m : MountsBelow(p)) n += m.fstype == "fuse.fuse-overlayfs";
  return n;
}

TEST_F(IsolationEndToEnd, OverlayModeShellStopShutdownAndCrash) {
  std::string merged;
  {
    Runner r;
    auto c = Connect(r, {"--overlay", "--no-update"});
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Shell(*c, "t1", "m-e2e", "pwd && echo e2e > made.txt && cat made.txt"), project_ + "\ne2e");
    EXPECT_FALSE(fs::Exists(project_ + "/made.txt"));
    json created = r.Line("Created overlay for mission");
    ASSERT_TRUE(created.is_object()) << r.Log();
    merged = created["merged"];
    EXPECT_TRUE(fs::Exists(merged + "/made.txt"));
    EXPECT_TRUE(r.Line("Sandbox skipped in parent (overlay/worktree mode — each shell child applies landlock)").is_object());

    // STOP ends the mission's work; its overlay stays until shutdown.
    EXPECT_THAT(Shell(*c, "t2", "m-e2e", "sleep 30 >/dev/null 2>&1 &"), HasSubstr(""));
    ASSERT_TRUE(c->SendBinary(hub::CommandFrame("STOP", "m-e2e")));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(FuseMountsBelow(merged), 1u);
    EXPECT_EQ(Shell(*c, "t3", "m-e2e", "cat made.txt"), "e2e");

    int st = r.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << r.Log();
    EXPECT_TRUE(r.Line("Cleaned up all overlays").is_object()) << r.Log();
    EXPECT_EQ(FuseMountsBelow(merged), 0u);
    EXPECT_FALSE(fs::Exists(merged));
  }
  std::string crashed;
  {
    Runner r;
    auto c = Connect(r, {"--overlay", "--no-update"});
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Shell(*c, "t4", "m-crash", "echo x > y && cat y"), "x");
    crashed = r.Line("Created overlay for mission")["merged"];
    r.Stop(SIGKILL);
    EXPECT_EQ(FuseMountsBelow(crashed), 1u);
  }
  {
    Runner r;
    auto c = Connect(r, {"--overlay", "--no-update"});
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(FuseMountsBelow(crashed), 0u) << r.Log();
    EXPECT_FALSE(fs::Exists(crashed));
    r.Stop(SIGTERM);
  }
}

TEST_F(IsolationEndToEnd, WorktreeModeCommitsOnTheMissionBranchAndRemovesTheWorktreeAtShutdown) {
  auto git = [&](const std::string& args) {
    return std::system(("git -C " + project_ + " " + args + " >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(git("init -q -b main"), 0);
  ASSERT_EQ(git("-c user.email=t@x.invalid -c user.name=T commit -q --allow-empty -m base"), 0);
  Runner r;
  auto c = Connect(r, {"--worktree", "--no-update"});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Shell(*c, "w1", "wt-e2e-mission",
                  "git -c user.email=m@x.invalid -c user.name=M commit -q --allow-empty -m mission-work && "
                  "git rev-parse --abbrev-ref HEAD"),
            "mission/wt-e2e-m");
  json created = r.Line("Created worktree for mission");
  ASSERT_TRUE(created.is_object()) << r.Log();
  std::string wt = created["worktree"];
  int st = r.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << r.Log();
  EXPECT_FALSE(fs::Exists(wt)) << r.Log();
  // git itself removed it: its ".git" file was put back first.
  EXPECT_FALSE(r.Line("Failed to remove worktree through git, deleting its directory").is_object()) << r.Log();
  ProcessOptions o;
  o.argv = {"git", "-C", project_, "worktree", "list"};
  auto list = RunCollect(o);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->out.find(wt), std::string::npos) << list->out;
  o.argv = {"git", "-C", project_, "log", "-1", "--format=%s", "mission/wt-e2e-m"};
  auto log = RunCollect(o);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->out, "mission-work\n");
}

TEST_F(IsolationEndToEnd, SandboxedRunnerWritesInTheProjectButNotInHome) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || std::string(home).rfind("/tmp", 0) == 0) GTEST_SKIP() << "HOME lies in /tmp";
  std::string home_file = std::string(home) + "/.ferrow-e2e-sandbox-" + std::to_string(::getpid());
  Runner r;
  auto c = Connect(r, {"--no-update"});
  ASSERT_NE(c, nullptr);
  json applied = r.Line("Sandbox applied");
  ASSERT_TRUE(applied.is_object()) << r.Log();
  EXPECT_EQ(applied["workdir"], project_);
  EXPECT_EQ(Shell(*c, "s1", "", "echo ok > inside.txt && cat inside.txt"), "ok");
  EXPECT_THAT(Shell(*c, "s2", "", "echo no > " + home_file), HasSubstr("Permission denied"));
  EXPECT_FALSE(fs::Exists(home_file));
  r.Stop(SIGTERM);
}


// What a mission's shell plants in the repository to have the runner's own
// git run a program of its choosing when it creates the next mission's
// worktree: the program writes `mark` when (if ever) it runs.
struct GitPlant {
  const char* name;
  std::string (*script)(const std::string& mark, const std::string& dir);
};

std::string Program(const std::string& path, const std::string& mark) {
  return "printf '#!/bin/sh\\necho ran >> " + mark + "\\ncat\\n' > " + path + " && chmod +x " + path;
}

const GitPlant kGitPlants[] = {
    {"post-checkout hook",
     [](const std::string& mark, const std::string&) {
       return Program("\"$(git rev-parse --git-common-dir)/hooks/post-checkout\"", mark);
     }},
    {"core.hooksPath",
     [](const std::string& mark, const std::string& dir) {
       return "mkdir -p " + dir + "/hooks && " + Program(dir + "/hooks/post-checkout", mark) +
              " && git config core.hooksPath " + dir + "/hooks";
     }},
    {"core.fsmonitor",
     [](const std::string& mark, const std::string& dir) {
       return Program(dir + "/fsmonitor", mark) + " && git config core.fsmonitor " + dir + "/fsmonitor";
     }},
    {"filter driver with info/attributes",
     [](const std::string& mark, const std::string& dir) {
       return Program(dir + "/smudge", mark) + " && git config filter.evil.smudge " + dir +
              "/smudge && git config filter.evil.clean " + dir + "/smudge && mkdir -p \"$(git rev-parse "
              "--git-common-dir)/info\" && echo '* filter=evil' > \"$(git rev-parse --git-common-dir)/info/attributes\"";
     }},
};

TEST_F(IsolationEndToEnd, WorktreeMissionCannotPlantAProgramForTheRunnersGit) {
  auto git = [&](const std::string& args) {
    return std::system(("git -C " + project_ + " " + args + " >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(git("init -q -b main"), 0);
  // A file to check out, for the filter.
  ASSERT_EQ(git("add a.txt"), 0);
  ASSERT_EQ(git("-c user.email=t@x.invalid -c user.name=T commit -q -m base"), 0);
  const std::string config_before = *fs::ReadFile(project_ + "/.git/config");
  int n = 0;
  for (const auto& plant : kGitPlants) {
    SCOPED_TRACE(plant.name);
    const std::string side = dir_ + "/side" + std::to_string(n);
    ASSERT_TRUE(fs::MkdirAll(side, 0755));
    const std::string mark = side + "/ran";
    Runner r;
    auto c = Connect(r, {"--worktree", "--no-update"});
    ASSERT_NE(c, nullptr);
    // The plant may well be refused; what matters is what runs afterwards.
    (void)Shell(*c, "p" + std::to_string(n), "planter" + std::to_string(n), plant.script(mark, side));
    // The next mission's worktree is made by the runner's own git.
    EXPECT_EQ(Shell(*c, "v" + std::to_string(n), "victim0" + std::to_string(n), "git rev-parse --abbrev-ref HEAD"),
              "mission/victim0" + std::to_string(n));
    EXPECT_FALSE(fs::Exists(mark)) << *fs::ReadFile(mark);
    r.Stop(SIGTERM);
    EXPECT_FALSE(fs::Exists(mark)) << "at clean-up";
    EXPECT_EQ(*fs::ReadFile(project_ + "/.git/config"), config_before);
    EXPECT_FALSE(fs::Exists(project_ + "/.git/hooks/post-checkout"));
    EXPECT_FALSE(fs::Exists(project_ + "/.git/info/attributes"));
    // The next case starts from the repository as it was.
    (void)fs::WriteFile(project_ + "/.git/config", config_before, 0644);
    (void)fs::Remove(project_ + "/.git/hooks/post-checkout");
    (void)fs::Remove(project_ + "/.git/info/attributes");
    ++n;
  }
}


// Whether `pid` names a live process (a zombie has ended).
bool Alive(pid_t pid) {
  auto stat = fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// The pid a daemon wrote into `file`, once it has; 0 when it never did.
pid_t PidIn(const std::string& file) {
  pid_t pid = 0;
  Within(10s, [&] {
    auto t = fs::ReadFile(file);
    if (t && !t->empty() && t->back() == '\n') pid = static_cast<pid_t>(std::atol(t->c_str()));
    return pid > 0;
  });
  return pid;
}

// Kills what a failing case left behind.
struct Reap {
  std::vector<pid_t> pids;
  ~Reap() {
    for (pid_t p : pids) {
      if (p > 0 && Alive(p)) ::kill(p, SIGKILL);
    }
  }
};

TEST_F(IsolationEndToEnd, DaemonsThatLeftTheirGroupEndAtStopAndAtExitInEveryMode) {
  auto git = [&](const std::string& args) {
    return std::system(("git -C " + project_ + " " + args + " >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(git("init -q -b main"), 0);
  ASSERT_EQ(git("-c user.email=t@x.invalid -c user.name=T commit -q --allow-empty -m base"), 0);
  const std::vector<std::pair<const char*, std::vector<std::string>>> modes = {
      {"no isolation", {"--no-sandbox"}}, {"sandbox", {}}, {"overlay", {"--overlay"}}, {"worktree", {"--worktree"}}};
  int n = 0;
  Reap reap;
  for (const auto& [name, flags] : modes) {
    SCOPED_TRACE(name);
    std::vector<std::string> args = flags;
    args.push_back("--no-update");
    Runner r;
    auto c = Connect(r, args);
    ASSERT_NE(c, nullptr);
    // One daemon from a foreground call, one from a background call; each
    // leaves its process group and session (before the call's end kills
    // the group it was started in).
    auto daemon = [&](const std::string& file) {
      return "setsid sh -c 'echo $$ > " + file + ".tmp && mv " + file + ".tmp " + file +
             "; exec sleep 300' </dev/null >/dev/null 2>&1 & while [ ! -s " + file + " ]; do sleep 0.05; done;";
    };
    auto start = [&](const std::string& mission) {
      std::string fg = dir_ + "/fg" + std::to_string(++n), bg = dir_ + "/bg" + std::to_string(n);
      EXPECT_EQ(Shell(*c, "f" + std::to_string(n), mission, daemon(fg)), "");
      auto b = hub::CallTool(*c, "b" + std::to_string(n), "shell",
                             json{{"command", daemon(bg) + " sleep 300"}, {"background", true}, {"mission_id", mission}},
                             20s);
      EXPECT_TRUE(b && (*b)["result"][0]["text"].get<std::string>().rfind("Command started in background", 0) == 0);
      std::vector<pid_t> pids = {PidIn(fg), PidIn(bg)};
      for (pid_t p : pids) {
        EXPECT_GT(p, 0) << r.Log();
        reap.pids.push_back(p);
      }
      return pids;
    };
    auto stopped = start("m-procs");
    ASSERT_TRUE(c->SendBinary(hub::CommandFrame("STOP", "m-procs")));
    for (pid_t p : stopped) EXPECT_TRUE(Within(10s, [&] { return !Alive(p); })) << "after STOP: " << p;
    // The mission goes on in a fresh scope; the runner's exit ends it all.
    auto at_exit = start("m-procs");
    auto other = start("m-other");
    r.Stop(SIGTERM);
    for (pid_t p : at_exit) EXPECT_TRUE(Within(10s, [&] { return !Alive(p); })) << "after exit: " << p;
    for (pid_t p : other) EXPECT_TRUE(Within(10s, [&] { return !Alive(p); })) << "after exit: " << p;
  }
}

}  // namespace
}  // namespace ferrow
