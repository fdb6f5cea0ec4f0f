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
using ::testing::HasSubstr;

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

// Under the sandbox a path outside the work directory cannot be read, and
// grep says so: an error naming the path, not "no matches" in a file it
// never read or "no files" in a directory it could not list.
TEST_F(IsolationEndToEnd, SandboxedGrepOfARefusedPathIsAnError) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || std::string(home).rfind("/tmp", 0) == 0) GTEST_SKIP() << "HOME lies in /tmp";
  const std::string outside = std::string(home) + "/.ferrow-e2e-grep-" + std::to_string(::getpid());
  ASSERT_TRUE(fs::MkdirAll(outside + "/sub", 0755));
  ASSERT_TRUE(fs::WriteFile(outside + "/secret.txt", "needle\n", 0644));
  ASSERT_TRUE(fs::WriteFile(outside + "/sub/deep.txt", "needle\n", 0644));
  ASSERT_TRUE(fs::WriteFile(project_ + "/inside.txt", "needle\n", 0644));
  struct Removed {
    std::string p;
    ~Removed() { (void)fs::RemoveAll(p); }
  } removed{outside};
  Runner r;
  auto c = Connect(r, {"--no-update"});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(r.Line("Sandbox applied").is_object()) << r.Log();
  int n = 0;
  for (const std::string& fp : {outside, outside + "/secret.txt", outside + "/sub/", outside + "/*.txt",
                                outside + "/**/*.txt"}) {
    SCOPED_TRACE(fp);
    auto res = hub::CallTool(*c, "g" + std::to_string(n++), "grep", json{{"pattern", "needle"}, {"file_pattern", fp}}, 20s);
    ASSERT_TRUE(res) << res.error().message();
    ASSERT_TRUE(res->contains("error") && (*res)["error"].is_string()) << res->dump();
    EXPECT_THAT((*res)["error"].get<std::string>(), HasSubstr("cannot read " + outside));
    EXPECT_THAT((*res)["error"].get<std::string>(), HasSubstr("permission denied"));
  }
  // Inside the work directory grep answers as ever.
  auto res = hub::CallTool(*c, "g-in", "grep", json{{"pattern", "needle"}, {"file_pattern", "inside.txt"}}, 20s);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_THAT(res->dump(), HasSubstr("(1 matches in 1 files)"));
  r.Stop(SIGTERM);
}

}  // namespace
}  // namespace ferrow
