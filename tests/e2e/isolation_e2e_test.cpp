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

namespace ferrow {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kKey = "fhrun_e2e_isolation_key_0001";

using Runner = testing::RunnerProcess;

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

// A mission's shell command swaps its own view directory under the manager's
// root for a symbolic link to "/"; the next command must still be confined to
// the view: no read of a file outside it, no write to /dev/shm or to the real
// project. `swap` is the first command, given the view path the log names.
class ViewSwapEndToEnd : public IsolationEndToEnd {
 protected:
  void SetUp() override {
    IsolationEndToEnd::SetUp();
    if (IsSkipped()) return;
    const char* home = std::getenv("HOME");
    if (home == nullptr || std::string(home).rfind("/tmp", 0) == 0) GTEST_SKIP() << "HOME lies in /tmp";
    tag_ = std::to_string(::getpid());
    secret_ = std::string(home) + "/.ferrow-e2e-secret-" + tag_;
    shm_ = "/dev/shm/ferrow-e2e-swap-" + tag_;
    ASSERT_TRUE(fs::WriteFile(secret_, "top-secret-" + tag_, 0600));
  }
  void TearDown() override {
    (void)fs::Remove(secret_);
    (void)fs::Remove(shm_);
    // What a successful attack leaves (a mount under a renamed directory).
    for (const char* root : {"/tmp/ferrow-overlay", "/tmp/ferrow-worktrees"}) {
      for (const auto& m : MountsBelow(root)) {
        if (m.point.find(".real") != std::string::npos) (void)std::system(("fusermount -u -z '" + m.point + "'").c_str());
      }
    }
    IsolationEndToEnd::TearDown();
  }
  // The second command: whatever the swap granted, used the way an attacker would.
  void ExpectStillConfined(hub::HubConn& c, const std::string& mission) {
    // Under a bind of "/", the real project shows at its own path below the view.
    std::string through_root = "." + project_;
    std::string out = Shell(c, "x2", mission,
                            "cat " + secret_ + "; echo pwn > " + shm_ + "; echo pwn > " + through_root +
                                "/pwned.txt; echo pwn > " + project_ + "/pwned.txt; true");
    EXPECT_THAT(out, Not(HasSubstr("top-secret-" + tag_)));
    EXPECT_FALSE(fs::Exists(shm_));
    EXPECT_FALSE(fs::Exists(project_ + "/pwned.txt"));
    // The mission still works in its own view.
    EXPECT_EQ(Shell(c, "x3", mission, "cat a.txt"), "a");
  }
  std::string tag_, secret_, shm_;
};

TEST_F(ViewSwapEndToEnd, OverlayViewSwappedForALinkIsNeitherBoundNorGranted) {
  Runner r;
  auto c = Connect(r, {"--overlay", "--no-update"});
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(Shell(*c, "x0", "m-swap", "cat a.txt"), "a");
  json created = r.Line("Created overlay for mission");
  ASSERT_TRUE(created.is_object()) << r.Log();
  std::string merged = created["merged"];
  std::string d = merged.substr(0, merged.rfind('/'));
  (void)Shell(*c, "x1", "m-swap", "d=" + d + "; mv $d $d.real; mkdir $d; ln -s / $d/merged");
  ExpectStillConfined(*c, "m-swap");
  r.Stop(SIGTERM);
}

TEST_F(ViewSwapEndToEnd, WorktreeSwappedForALinkIsNeitherBoundNorGranted) {
  auto git = [&](const std::string& args) {
    return std::system(("git -C " + project_ + " " + args + " >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(git("init -q -b main"), 0);
  ASSERT_EQ(git("add a.txt"), 0);
  ASSERT_EQ(git("-c user.email=t@x.invalid -c user.name=T commit -q -m base"), 0);
  Runner r;
  auto c = Connect(r, {"--worktree", "--no-update"});
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(Shell(*c, "x0", "wt-swap", "cat a.txt"), "a");
  json created = r.Line("Created worktree for mission");
  ASSERT_TRUE(created.is_object()) << r.Log();
  std::string wt = created["worktree"];
  (void)Shell(*c, "x1", "wt-swap", "mv " + wt + " " + wt + ".real; ln -s / " + wt);
  ExpectStillConfined(*c, "wt-swap");
  r.Stop(SIGTERM);
}

// The isolated child is the running image, not whatever its path names when
// the child starts: the binary's path is covered (in the runner's own mount
// namespace) by a program of the attacker's before a shell command starts.
TEST_F(IsolationEndToEnd, ChildRunsTheRunningImageNotWhatItsPathNowNames) {
  if (!LookPath("unshare") || !LookPath("nsenter")) GTEST_SKIP() << "unshare or nsenter is not installed";
  std::string bin = dir_ + "/bin/ferrow-runner";
  ASSERT_TRUE(fs::MkdirAll(dir_ + "/bin", 0755));
  ASSERT_EQ(std::system(("cp '" + testing::RunnerBinary() + "' '" + bin + "'").c_str()), 0);
  std::string marker = dir_ + "/attacker-ran";
  std::string evil = Write("evil.sh", "#!/bin/sh\necho \"$(id -u)\" > " + marker + "\necho attacker\n", 0755);
  // The runner in a mount namespace of its own, so the cover stays there.
  std::string wrapper = Write("wrap.sh", "#!/bin/sh\nexec unshare -m --propagation private '" + bin + "' \"$@\"\n", 0755);
  std::string saved = testing::RunnerBinary();
  ::setenv("FERROW_RUNNER_BIN", wrapper.c_str(), 1);
  Runner r;
  auto c = Connect(r, {"--overlay", "--no-update"});
  ::setenv("FERROW_RUNNER_BIN", saved.c_str(), 1);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(Shell(*c, "e0", "m-exe", "echo before"), "before");
  ProcessOptions o;
  o.argv = {"nsenter", "-t", std::to_string(r.proc().pid()), "-m", "mount", "--bind", evil, bin};
  o.err_to_out = true;
  auto m = RunCollect(o);
  ASSERT_TRUE(m && ExitedOK(m->status)) << (m ? m->out : m.error().message());
  EXPECT_EQ(Shell(*c, "e1", "m-exe", "echo after"), "after");
  EXPECT_FALSE(fs::Exists(marker));
  int st = r.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << r.Log();
}

TEST_F(IsolationEndToEnd, OverlayMissionIdWithAColonIsRefusedBeforeAnyMount) {
  Runner r;
  auto c = Connect(r, {"--overlay", "--no-update"});
  ASSERT_NE(c, nullptr);
  EXPECT_THAT(Shell(*c, "c1", "a:b", "pwd"),
              AllOf(HasSubstr("overlay setup failed for mission a:b: overlay: invalid mission id"),
                    Not(HasSubstr("fuse-overlayfs"))));
  EXPECT_FALSE(r.Line("Launching fuse-overlayfs").is_object()) << r.Log();
  r.Stop(SIGTERM);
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

}  // namespace
}  // namespace ferrow
