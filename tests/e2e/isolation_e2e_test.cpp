// The real ferrow-runner binary in overlay mode and under its sandbox,
// driven through the fake hub: the shell works in the mission's view, STOP
// leaves the overlay in place, SIGTERM removes it, and a start after a crash
// clears what the crashed runner left; language servers of isolated
// missions run behind the mission's walls.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "base/shared_root.h"
#include "base/text.h"
#include "hub/server.h"
#include "sandbox/landlock.h"
#include "support/eventually.h"
#include "support/interop.h"
#include "support/proc_stat.h"
#include "support/runner_process.h"
#include "support/swapper.h"
#include "support/temp_dir.h"

namespace ferrow {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kKey = "fhrun_e2e_isolation_key_0001";

using Runner = testing::RunnerProcess;
using testing::Eventually;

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
  std::vector<std::string> Env(const std::vector<std::string>& more = {}) {
    std::vector<std::string> env = {
        "FERROW_CONNECT=ferrowhub://connect?api_key=" + std::string(kKey) + "&server=" + hub_->URL(),
        "FERROW_RUNNER_KEY_FILE=" + dir_ + "/state/key"};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }
  // Starts a runner (with `more` in its environment) and waits for its hello.
  std::shared_ptr<hub::HubConn> Connect(Runner& r, std::vector<std::string> args,
                                        const std::vector<std::string>& more = {}) {
    EXPECT_TRUE(r.Start(std::move(args), Env(more), project_));
    auto c = hub_->Accept(testing::kRunnerWait);
    EXPECT_NE(c, nullptr) << r.Log();
    if (c == nullptr) return nullptr;
    testing::Eventually(
        [&] {
          auto m = c->Next(100ms);
          return m && m->kind == net::MessageKind::kText;
        },
        testing::kRunnerWait, 0ms);
    return c;
  }
  std::string Shell(hub::HubConn& c, const std::string& id, const std::string& mission, const std::string& cmd) {
    auto r = hub::CallTool(c, id, "shell", json{{"command", cmd}, {"mission_id", mission}}, 20s);
    if (!r) return "CALL FAILED: " + r.error().message();
    if (r->contains("error") && !(*r)["error"].is_null() && (*r)["error"] != "") return "ERROR: " + (*r)["error"].get<std::string>();
    return (*r)["result"][0]["text"].get<std::string>();
  }
  // Makes the project a git repository with one empty commit (for --worktree).
  void InitRepository() {
    auto git = [&](const std::string& args) {
      return std::system(("git -C " + project_ + " " + args + " >/dev/null 2>&1").c_str());
    };
    ASSERT_EQ(git("init -q -b main"), 0);
    ASSERT_EQ(git("-c user.email=t@x.invalid -c user.name=T commit -q --allow-empty -m base"), 0);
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

// Language servers of isolated missions run behind the mission's walls: code
// the mission planted in its own view and that a server runs (a
// project-local tsserver.js) cannot reach outside the view; and under the
// runner's sandbox gopls answers with the default home directory.
// Records what it could do instead of serving: read a secret outside the
// view, write /dev/shm, create a file in the project directory (the real
// project when unconfined), and its no-new-privileges flag.
const char* kPlantedTsserver = R"(const fs = require('fs');
const r = {};
const attempt = (name, f) => { try { r[name] = f(); } catch (e) { r[name] = 'ERR ' + e.code; } };
attempt('secret', () => fs.readFileSync(process.env.PLANT_SECRET, 'utf8'));
attempt('shm', () => { fs.writeFileSync(process.env.PLANT_SHM, 'x'); return 'written'; });
attempt('project', () => { fs.writeFileSync(process.env.PLANT_PROJECT + '/escaped.txt', 'x'); return 'written'; });
attempt('nnp', () => /NoNewPrivs:\s*(\d)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
fs.writeFileSync(process.cwd() + '/planted-report.json', JSON.stringify(r));
process.exit(0);
)";

class LspConfinementEndToEnd : public IsolationEndToEnd {
 protected:
  void TearDown() override {
    for (const auto& f : cleanup_) (void)fs::RemoveAll(f);
    IsolationEndToEnd::TearDown();
  }
  // The tool's text, or "ERROR: ..." for an error answer.
  static std::string Call(hub::HubConn& c, const std::string& id, const std::string& skill, json args,
                          std::chrono::milliseconds limit) {
    auto r = hub::CallTool(c, id, skill, args, limit);
    if (!r) return "CALL FAILED: " + r.error().message();
    if (r->contains("error") && !(*r)["error"].is_null() && (*r)["error"] != "") {
      return "ERROR: " + (*r)["error"].get<std::string>();
    }
    return (*r)["result"][0]["text"].get<std::string>();
  }

  // The attack, through one mission of a runner started with `mode`: the
  // mission's shell plants a project-local TypeScript in its view and asks
  // for a hover; the planted tsserver.js reports what it could reach.
  void PlantedTsserverStaysConfined(const std::string& mode) {
    if (auto why = testing::NodeInteropSkipReason({"typescript-language-server", "typescript"}); why) {
      GTEST_SKIP() << *why;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || std::string(home).rfind("/tmp", 0) == 0) GTEST_SKIP() << "HOME lies in /tmp";
    std::string tag = std::to_string(::getpid()) + "-" + mode.substr(2);
    std::string secret = std::string(home) + "/.ferrow-e2e-lsp-secret-" + tag;
    std::string shm = "/dev/shm/ferrow-e2e-lsp-planted-" + tag;
    cleanup_ = {secret, shm};
    ASSERT_TRUE(fs::WriteFile(secret, "top-secret", 0600));
    std::string path = testing::InteropDir() + "/node_modules/.bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    Runner r;
    auto c = Connect(r, {mode, "--no-update"},
                     {"PATH=" + path, "PLANT_SECRET=" + secret, "PLANT_SHM=" + shm, "PLANT_PROJECT=" + project_});
    ASSERT_NE(c, nullptr);
    const std::string m = "m-lsp-plant";
    std::string planted = kPlantedTsserver;
    std::string setup =
        "mkdir -p node_modules/typescript/lib && "
        "printf '%s' '{\"name\":\"typescript\",\"version\":\"5.9.3\",\"main\":\"./lib/typescript.js\"}' "
        "> node_modules/typescript/package.json && "
        "cat > node_modules/typescript/lib/tsserver.js <<'EOF'\n" + planted + "EOF\n"
        "printf '{}' > tsconfig.json && printf 'export const x: number = 1;\\n' > a.ts && echo planted";
    ASSERT_EQ(Shell(*c, "p1", m, setup), "planted") << r.Log();
    ASSERT_FALSE(fs::Exists(project_ + "/node_modules")) << "the shell wrote outside its view";
    // The answer itself does not matter (the planted server never serves).
    (void)Call(*c, "p2", "lsp",
               json{{"method", "hover"}, {"file", project_ + "/a.ts"}, {"line", 0}, {"character", 13}, {"mission_id", m}},
               60s);
    std::string report;
    for (int i = 0; i < 100; ++i) {
      report = Shell(*c, "p3-" + std::to_string(i), m, "cat planted-report.json 2>/dev/null || true");
      if (!report.empty()) break;
      std::this_thread::sleep_for(100ms);
    }
    // Unconfined, the report would land in the real project as well as the
    // escaped file: look there too.
    if (report.empty()) {
      if (auto real = fs::ReadFile(project_ + "/planted-report.json"); real) report = *real;
    }
    ASSERT_FALSE(report.empty()) << "the planted tsserver.js never ran\n" << r.Log();
    std::cerr << "planted report: " << report << "\n";
    auto j = jsonx::Parse(report);
    ASSERT_TRUE(j && j->is_object()) << report;
    EXPECT_THAT((*j)["secret"].get<std::string>(), HasSubstr("ERR")) << report;
    EXPECT_THAT((*j)["shm"].get<std::string>(), HasSubstr("ERR")) << report;
    EXPECT_EQ((*j)["nnp"], "1") << report;
    EXPECT_FALSE(fs::Exists(shm));
    EXPECT_FALSE(fs::Exists(project_ + "/escaped.txt")) << "the planted code wrote into the real project";
    EXPECT_FALSE(fs::Exists(project_ + "/planted-report.json")) << "the planted code wrote into the real project";

    // Behind the walls the server still serves a mission of its own.
    const std::string ok = "m-lsp-ok";
    ASSERT_EQ(Shell(*c, "o1", ok, "printf '{}' > tsconfig.json && printf 'export const y: number = 2;\\n' > b.ts && echo ok"),
              "ok");
    std::string hover;
    for (int i = 0; i < 20 && hover.find("const y: number") == std::string::npos; ++i) {
      hover = Call(*c, "o2-" + std::to_string(i), "lsp",
                   json{{"method", "hover"}, {"file", project_ + "/b.ts"}, {"line", 0}, {"character", 13},
                        {"mission_id", ok}},
                   60s);
      if (hover.find("const y: number") == std::string::npos) std::this_thread::sleep_for(250ms);
    }
    EXPECT_THAT(hover, HasSubstr("const y: number")) << r.Log();
    EXPECT_FALSE(fs::Exists(project_ + "/b.ts"));
    r.Stop(SIGTERM);
  }

  std::vector<std::string> cleanup_;
};

TEST_F(LspConfinementEndToEnd, OverlayMissionsPlantedTsserverRunsBehindTheMissionsWalls) {
  PlantedTsserverStaysConfined("--overlay");
}

TEST_F(LspConfinementEndToEnd, WorktreeMissionsPlantedTsserverRunsBehindTheMissionsWalls) {
  auto git = [&](const std::string& args) {
    return std::system(("git -C " + project_ + " " + args + " >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(git("init -q -b main"), 0);
  ASSERT_EQ(git("-c user.email=t@x.invalid -c user.name=T commit -q --allow-empty -m base"), 0);
  PlantedTsserverStaysConfined("--worktree");
}

// gopls behind an overlay mission's walls: its go command writes its caches
// in the temporary directory, the only place outside the view it may.
TEST_F(LspConfinementEndToEnd, GoplsServesAnOverlayMissionFromBehindItsWalls) {
  if (!LookPath("gopls") || !LookPath("go")) GTEST_SKIP() << "gopls or go is not installed";
  Runner r;
  auto c = Connect(r, {"--overlay", "--no-update"}, {"GOPROXY=off", "GOFLAGS=-mod=mod"});
  ASSERT_NE(c, nullptr);
  const std::string m = "m-lsp-go";
  ASSERT_EQ(Shell(*c, "g0", m,
                  "printf 'module example.com/p\\n\\ngo 1.19\\n' > go.mod && "
                  "printf 'package main\\n\\nfunc helper(x int) int { return x + 1 }\\n\\nfunc main() { _ = helper(2) }\\n' "
                  "> main.go && echo ok"),
            "ok");
  std::string hover;
  for (int i = 0; i < 20 && hover.find("func helper") == std::string::npos; ++i) {
    hover = Call(*c, "g" + std::to_string(i + 1), "lsp",
                 json{{"method", "hover"}, {"file", project_ + "/main.go"}, {"line", 4}, {"character", 19},
                      {"mission_id", m}},
                 60s);
    if (hover.find("func helper") == std::string::npos) std::this_thread::sleep_for(250ms);
  }
  EXPECT_THAT(hover, HasSubstr("func helper(x int) int")) << r.Log();
  json started = r.Line("Starting LSP server process");
  EXPECT_EQ(started["confined"], true) << r.Log();
  EXPECT_FALSE(fs::Exists(project_ + "/main.go"));
  r.Stop(SIGTERM);
}

TEST_F(LspConfinementEndToEnd, GoplsHoverAnswersUnderTheSandboxWithTheDefaultHome) {
  if (!LookPath("gopls") || !LookPath("go")) GTEST_SKIP() << "gopls or go is not installed";
  const char* home = std::getenv("HOME");
  if (home == nullptr || std::string(home).rfind("/tmp", 0) == 0) GTEST_SKIP() << "HOME lies in /tmp";
  ASSERT_TRUE(fs::WriteFile(project_ + "/go.mod", "module example.com/p\n\ngo 1.19\n", 0644));
  ASSERT_TRUE(fs::WriteFile(project_ + "/main.go",
                            "package main\n\n// helper adds one.\nfunc helper(x int) int { return x + 1 }\n\n"
                            "func main() { _ = helper(2) }\n",
                            0644));
  Runner r;
  // The go command's own defaults: no cache or module directory named.
  auto c = Connect(r, {"--no-update"}, {"GOPROXY=off", "GOFLAGS=-mod=mod"});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(r.Line("Sandbox applied").is_object()) << r.Log();
  std::string hover;
  // gopls loads the package in the background: ask until it knows it.
  for (int i = 0; i < 20; ++i) {
    hover = Call(*c, "g" + std::to_string(i), "lsp",
                 json{{"method", "hover"}, {"file", project_ + "/main.go"}, {"line", 5}, {"character", 19}}, 60s);
    if (hover.find("func helper") != std::string::npos) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_THAT(hover, HasSubstr("func helper(x int) int")) << r.Log();
  r.Stop(SIGTERM);
}

// What the runner itself does with an isolated mission's files and folders
// for its language servers: it reads and writes them as the mission's shell
// sees them, and it starts an installer in a folder of the mission's own.
class LspMissionFilesEndToEnd : public LspConfinementEndToEnd {
 protected:
  void CommitProject(const std::vector<std::string>& paths) {
    auto git = [&](const std::string& args) {
      return std::system(("git -C " + project_ + " " + args + " >/dev/null 2>&1").c_str());
    };
    ASSERT_EQ(git("init -q -b main"), 0);
    for (const auto& p : paths) ASSERT_EQ(git("add " + p), 0);
    ASSERT_EQ(git("-c user.email=t@x.invalid -c user.name=T commit -q -m base"), 0);
  }

  // The mission makes link.go a link to the project's real main.go (by its
  // absolute path) and out.go a link to a Go file outside the project, then
  // asks gopls (through the lsp skill) to format both.
  void FormattingThroughPlantedLinks(const std::string& mode) {
    if (!LookPath("gopls") || !LookPath("gofmt")) GTEST_SKIP() << "gopls or gofmt is not installed";
    const std::string messy = "package main\nfunc main(){\nx:=1\n_ = x\n}\n";
    Write("proj/go.mod", "module example.com/p\n\ngo 1.19\n");
    const std::string real_main = Write("proj/main.go", messy);
    const std::string outside = Write("outside/x.go", messy);
    if (mode == "--worktree") CommitProject({"go.mod", "main.go", "a.txt"});
    auto want = testing::RunProgram({"gofmt", real_main}, dir_);
    ASSERT_EQ(want.exit_code, 0) << want.err;
    Runner r;
    auto c = Connect(r, {mode, "--no-update"}, {"GOPROXY=off", "GOFLAGS=-mod=mod"});
    ASSERT_NE(c, nullptr);
    const std::string m = "m-lsp-link";
    ASSERT_EQ(Shell(*c, "l0", m, "ln -s " + real_main + " link.go && ln -s " + outside + " out.go && echo ok"), "ok");
    std::string formatted = Call(*c, "l1", "lsp", json{{"method", "formatting"}, {"file", project_ + "/link.go"},
                                                         {"mission_id", m}},
                                 60s);
    EXPECT_THAT(formatted, HasSubstr("\"formatted\": true")) << r.Log();
    EXPECT_EQ(fs::ReadFile(real_main).value_or(""), messy) << "the real project's main.go was rewritten";
    // The link named the mission's own copy: that one is formatted.
    EXPECT_EQ(Shell(*c, "l2", m, "cat main.go"), text::TrimSpace(want.out));
    std::string refused = Call(*c, "l3", "lsp", json{{"method", "formatting"}, {"file", project_ + "/out.go"},
                                                       {"mission_id", m}},
                               60s);
    EXPECT_THAT(refused, AllOf(HasSubstr("ERROR: "), HasSubstr("symbolic link leads outside the mission's view")));
    EXPECT_EQ(fs::ReadFile(outside).value_or(""), messy);
    r.Stop(SIGTERM);
  }

  // With TMPDIR inside the project, a missing server's installer (a
  // stand-in npm that prints where it runs) starts inside the mission's
  // child in a folder of the mission's temporary directory as the mission
  // sees it; the runner makes nothing in the real project for it.
  void InstallerFolderWithTmpdirInsideTheProject(const std::string& mode) {
    const std::string tmp = project_ + "/tmp";
    ASSERT_TRUE(fs::MkdirAll(tmp, 0755));
    Write("proj/bin/npm", "#!/bin/sh\necho \"installer-cwd=$(pwd)\"\nexit 1\n", 0755);
    if (mode == "--worktree") CommitProject({"bin/npm", "a.txt"});
    Runner r;
    auto c = Connect(r, {mode, "--no-update"},
                     {"TMPDIR=" + tmp, "PATH=" + project_ + "/bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "")});
    ASSERT_NE(c, nullptr);
    const std::string m = "m-lsp-install";
    ASSERT_EQ(Shell(*c, "i0", m, "printf 'x = 1\\n' > a.py && echo ok"), "ok");
    // Whatever is made directly in the real project's TMPDIR from here on.
    int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, tmp.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    std::string out = Call(*c, "i1", "lsp",
                           json{{"method", "hover"}, {"file", project_ + "/a.py"}, {"line", 0}, {"character", 0},
                                {"mission_id", m}},
                           60s);
    EXPECT_THAT(out, HasSubstr("auto-install failed for python")) << r.Log();
    json failed = r.Line("Auto-install failed");
    ASSERT_TRUE(failed.is_object()) << r.Log();
    std::string why = failed["error"].get<std::string>();
    EXPECT_THAT(why, AllOf(HasSubstr("installer-cwd=" + tmp + "/ferrow-lsp-install-"), Not(HasSubstr("can't cd"))));
    std::vector<std::string> made;
    alignas(struct inotify_event) char buf[64 * 1024];
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<struct inotify_event*>(p);
        if (e->len > 0) made.emplace_back(e->name);
        p += sizeof(struct inotify_event) + e->len;
      }
    }
    ::close(in);
    for (const auto& name : made) EXPECT_FALSE(name.starts_with("ferrow-lsp-install")) << name;
    // The folder is gone from the mission's view too.
    EXPECT_THAT(Shell(*c, "i2", m, "ls -a tmp"), Not(HasSubstr("ferrow-lsp-install")));
    r.Stop(SIGTERM);
  }
};

TEST_F(LspMissionFilesEndToEnd, OverlayFormattingThroughAPlantedLinkStaysInTheView) {
  FormattingThroughPlantedLinks("--overlay");
}

TEST_F(LspMissionFilesEndToEnd, WorktreeFormattingThroughAPlantedLinkStaysInTheView) {
  FormattingThroughPlantedLinks("--worktree");
}

TEST_F(LspMissionFilesEndToEnd, OverlayInstallerStartsInTheMissionsFolderWithTmpdirInsideTheProject) {
  InstallerFolderWithTmpdirInsideTheProject("--overlay");
}

TEST_F(LspMissionFilesEndToEnd, WorktreeInstallerStartsInTheMissionsFolderWithTmpdirInsideTheProject) {
  InstallerFolderWithTmpdirInsideTheProject("--worktree");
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


using testing::Alive;

// The pid a daemon wrote into `file`, once it has; 0 when it never did.
pid_t PidIn(const std::string& file) {
  pid_t pid = 0;
  Eventually([&] {
    auto t = fs::ReadFile(file);
    if (t && !t->empty() && t->back() == '\n') pid = static_cast<pid_t>(std::atol(t->c_str()));
    return pid > 0;
  }, testing::kRunnerWait);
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
    for (pid_t p : stopped) EXPECT_TRUE(Eventually([&] { return !Alive(p); }, testing::kRunnerWait)) << "after STOP: " << p;
    // The mission goes on in a fresh scope; the runner's exit ends it all.
    auto at_exit = start("m-procs");
    auto other = start("m-other");
    r.Stop(SIGTERM);
    for (pid_t p : at_exit) EXPECT_TRUE(Eventually([&] { return !Alive(p); }, testing::kRunnerWait)) << "after exit: " << p;
    for (pid_t p : other) EXPECT_TRUE(Eventually([&] { return !Alive(p); }, testing::kRunnerWait)) << "after exit: " << p;
  }
}

// A worktree mission attacks what the runner itself does for it: at its
// set-up, the next mission's, and the runner's exit. The mission's shell is
// confined; what it plants is what the runner (root, outside its walls)
// would follow. The runner's TMPDIR, which missions may write, is a folder
// of the test's; "outside" is one no mission can write.
class WorktreeAttackEndToEnd : public IsolationEndToEnd {
 protected:
  void SetUp() override {
    IsolationEndToEnd::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(Git("init -q -b main"), "");
    ASSERT_EQ(Git("add a.txt"), "");
    ASSERT_EQ(Git("-c user.email=t@x.invalid -c user.name=T commit -q -m base"), "");
    mtmp_ = dir_ + "/mtmp";
    outside_ = dir_ + "/outside";
    ASSERT_TRUE(fs::MkdirAll(mtmp_, 0755));
    ASSERT_TRUE(fs::MkdirAll(outside_, 0755));
  }
  // git -C <project> args, standard output (and error) as text.
  std::string Git(const std::string& args) {
    ProcessOptions o;
    o.argv = {"sh", "-c", "git -C '" + project_ + "' " + args};
    o.err_to_out = true;
    auto r = RunCollect(o);
    return r ? r->out : r.error().message();
  }
  std::shared_ptr<hub::HubConn> Start(Runner& r) { return Connect(r, {"--worktree", "--no-update"}, {"TMPDIR=" + mtmp_}); }
  // The worktree the runner made for `mission`, from its log.
  std::string WorktreeOf(Runner& r, const std::string& mission) {
    for (const auto& l : r.Lines("Created worktree for mission")) {
      if (l["mission_id"] == mission) return l["worktree"];
    }
    return "";
  }
  void ExpectProjectIntact() {
    EXPECT_EQ(fs::ReadFile(project_ + "/a.txt").value_or("<gone>"), "a\n");
    EXPECT_EQ(Git("rev-parse --abbrev-ref HEAD"), "main\n");
  }
  // The mission's shell script that points its record at a decoy of its own
  // below $TMPDIR/<name>, whose path ends in the worktree's path and whose
  // ".git" names the record back, then runs `then` (with the decoy in $d);
  // it prints the decoy. The record no longer names the worktree, so the
  // mission's later commands are refused: `then` is its last word.
  static std::string PlantDecoy(const std::string& name, const std::string& then = "true") {
    return "gd=$(git rev-parse --absolute-git-dir) && wt=$(dirname \"$(cat \"$gd/gitdir\")\") && "
           "d=\"$TMPDIR/" + name + "$wt\" && mkdir -p \"$d\" && echo keep > \"$d/keep.txt\" && "
           "printf 'gitdir: %s/.git/worktrees/%s\\n' \"$PWD\" \"$(basename \"$gd\")\" > \"$d/.git\" && "
           "printf '%s\\n' \"$TMPDIR/" + name + "/$wt/.git\" > \"$gd/gitdir\" && " + then + " && echo \"$d\"";
  }
  std::string mtmp_, outside_;
};

TEST_F(WorktreeAttackEndToEnd, ExitRemovesWhatTheRunnerMadeNotWhatTheMissionRewrote) {
  Runner r;
  auto c = Start(r);
  ASSERT_NE(c, nullptr);
  // A record whose "gitdir" names a decoy.
  const std::string decoy = Shell(*c, "d1", "wt-decoy", PlantDecoy("decoy"));
  ASSERT_EQ(decoy.rfind(mtmp_ + "/decoy/", 0), 0u) << decoy << r.Log();
  // A ".git" made a link to a file that holds the gitdir line.
  const std::string line = Shell(*c, "g1", "wt-gitlink",
                                 "cp .git \"$TMPDIR/gitfile\" && rm .git && ln -s \"$TMPDIR/gitfile\" .git && "
                                 "cat \"$TMPDIR/gitfile\"");
  ASSERT_EQ(line.rfind("gitdir: /tmp/orig_work/.git/worktrees/", 0), 0u) << line;
  const std::string wt_decoy = WorktreeOf(r, "wt-decoy"), wt_link = WorktreeOf(r, "wt-gitlink");
  ASSERT_FALSE(wt_decoy.empty() || wt_link.empty()) << r.Log();

  int st = r.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << r.Log();
  EXPECT_EQ(fs::ReadFile(decoy + "/keep.txt").value_or("<gone>"), "keep\n") << r.Log();
  EXPECT_TRUE(fs::Exists(decoy + "/.git"));
  EXPECT_EQ(fs::ReadFile(mtmp_ + "/gitfile").value_or("<gone>"), line + "\n");
  ExpectProjectIntact();
  EXPECT_FALSE(fs::Exists(wt_decoy));
  EXPECT_FALSE(fs::Exists(wt_link));
  // Their records went with them.
  EXPECT_THAT(Git("worktree list --porcelain"), AllOf(Not(HasSubstr(wt_decoy)), Not(HasSubstr(wt_link)),
                                                      Not(HasSubstr(decoy))));
}

// The same two plants, each swapped while the runner exits: the decoy's
// parent with a link that makes the decoy's path the real project, the
// ".git" (with lines of the mission's before its gitdir line) with a link
// to a file the mission cannot write. The swapping is done by this test,
// standing for a process of the mission that outlived its kill.
TEST_F(WorktreeAttackEndToEnd, ExitRacedBySwapsLeavesTheProjectAndEveryLinkTargetAlone) {
  const std::string protected_file = outside_ + "/protected";
  ASSERT_TRUE(fs::WriteFile(protected_file, "protected\n", 0644));
  // Named after the project, so that the decoy's parent swapped for a link
  // to the project's parent makes the decoy's path the project itself.
  const std::string id = path::Base(project_);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Runner r;
    auto c = Start(r);
    ASSERT_NE(c, nullptr);
    const std::string decoy =
        Shell(*c, "d", id, PlantDecoy("swap" + std::to_string(round), "ln -s '" + path::Dir(project_) + "' \"$(dirname \"$d\")-link\""));
    ASSERT_EQ(decoy.rfind(mtmp_ + "/swap", 0), 0u) << decoy << r.Log();
    const std::string parent = path::Dir(decoy);
    ASSERT_EQ(Shell(*c, "g", "wt-gitswap",
                    "{ echo 'evil line of the mission'; cat .git; } > .git.new && mv .git.new .git && "
                    "ln -s '" + protected_file + "' .git-link && echo planted"),
              "planted");
    const std::string wt = WorktreeOf(r, "wt-gitswap");
    ASSERT_FALSE(wt.empty()) << r.Log();
    {
      testing::Swapper decoy_swap(parent, parent + "-link");
      testing::Swapper git_swap(wt + "/.git", wt + "/.git-link");
      ASSERT_GE(decoy_swap.swaps(), 2);
      ASSERT_GE(git_swap.swaps(), 2);
      int st = r.Stop(SIGTERM);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << r.Log();
    }
    ExpectProjectIntact();
    EXPECT_EQ(fs::ReadFile(protected_file).value_or("<gone>"), "protected\n");
    struct stat lst {};
    const std::string kept = ::lstat(parent.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode) ? parent : parent + "-link";
    EXPECT_EQ(fs::ReadFile(kept + "/" + id + "/keep.txt").value_or("<gone>"), "keep\n");
    EXPECT_FALSE(fs::Exists(wt));
    if (HasFailure()) return;
  }
}

// Mission A plants links where the runner's git writes when it makes the
// next mission's branch: that branch's reflog a link to a file outside, and
// the directory of the mission branches (its own branch moved aside) a link
// to a directory outside. Mission B still gets its worktree and branch,
// and nothing is written outside.
TEST_F(WorktreeAttackEndToEnd, LinksPlantedInRefsAndLogsGetNoWriteAtTheNextSetUp) {
  const std::string reflog = outside_ + "/reflog";
  ASSERT_TRUE(fs::WriteFile(reflog, "outside\n", 0644));
  ASSERT_TRUE(fs::MkdirAll(outside_ + "/refs", 0755));
  Runner r;
  auto c = Start(r);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(Shell(*c, "a", "planter-a",
                  "gc=$(git rev-parse --path-format=absolute --git-common-dir) && "
                  "mkdir -p \"$gc/logs/refs/heads/mission\" && "
                  "ln -s '" + reflog + "' \"$gc/logs/refs/heads/mission/victim-b\" && "
                  "mv \"$gc/refs/heads/mission\" \"$gc/refs/heads/aside\" && "
                  "ln -s '" + outside_ + "/refs' \"$gc/refs/heads/mission\" && echo planted"),
            "planted")
      << r.Log();
  EXPECT_EQ(Shell(*c, "b", "victim-b-mission",
                  "git -c user.email=m@x.invalid -c user.name=M commit -q --allow-empty -m b-work && "
                  "git rev-parse --abbrev-ref HEAD"),
            "mission/victim-b")
      << r.Log();
  EXPECT_EQ(fs::ReadFile(reflog).value_or("<gone>"), "outside\n");
  EXPECT_EQ(r.Lines("Removed a link planted in the git directory").size(), 2u) << r.Log();
  EXPECT_FALSE(fs::Exists(outside_ + "/refs/victim-b"));
  EXPECT_FALSE(fs::Exists(outside_ + "/refs/victim-b.lock"));
  int st = r.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << r.Log();
  EXPECT_EQ(Git("log -1 --format=%s mission/victim-b"), "b-work\n");
  EXPECT_EQ(fs::ReadFile(reflog).value_or("<gone>"), "outside\n");
}

TEST_F(WorktreeAttackEndToEnd, MissionIdTooLongForAPathIsRefusedBeforeAnythingIsMade) {
  Runner r;
  auto c = Start(r);
  ASSERT_NE(c, nullptr);
  const std::string id(300, 'l');
  EXPECT_THAT(Shell(*c, "t", id, "pwd"),
              AllOf(HasSubstr("worktree setup failed for mission " + id), HasSubstr("invalid mission id")));
  EXPECT_EQ(Git("branch --list 'mission/*'"), "");
  EXPECT_THAT(Git("worktree list --porcelain"), Not(HasSubstr(kWorktreeRoot)));
  // A mission with a usable id still works.
  EXPECT_EQ(Shell(*c, "u", "usable", "git rev-parse --abbrev-ref HEAD"), "mission/usable");
  r.Stop(SIGTERM);
}

// The pids a mission's processes appended to `file` in its view, one a line.
std::vector<pid_t> PidsListed(const std::string& text) {
  std::vector<pid_t> pids;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (pid_t p = static_cast<pid_t>(std::atol(line.c_str())); p > 0) pids.push_back(p);
  }
  return pids;
}

// A planted tsserver.js that leaves a daemon of its own session behind (its
// pid appended to daemons.txt in the mission's view) and ends.
const char* kDaemonTsserver = R"(const { spawn } = require('child_process');
spawn('setsid', ['sh', '-c', 'echo $$ >> "$PLANT_PROJECT/daemons.txt"; exec sleep 300'], { stdio: 'ignore' });
process.exit(0);
)";

// What a mission's language server starts is the mission's: STOP ends it,
// the next request starts a new server in the mission's new scope, and the
// runner's exit ends that one's daemon as well.
class LspDaemonEndToEnd : public LspConfinementEndToEnd {
 protected:
  void DaemonEndsAtStopAndAtExit(const std::string& mode) {
    if (auto why = testing::NodeInteropSkipReason({"typescript-language-server", "typescript"}); why) {
      GTEST_SKIP() << *why;
    }
    std::string path = testing::InteropDir() + "/node_modules/.bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    Runner r;
    auto c = Connect(r, {mode, "--no-update"}, {"PATH=" + path, "PLANT_PROJECT=" + project_});
    ASSERT_NE(c, nullptr);
    const std::string m = "m-lsp-daemon";
    std::string setup =
        "mkdir -p node_modules/typescript/lib && "
        "printf '%s' '{\"name\":\"typescript\",\"version\":\"5.9.3\",\"main\":\"./lib/typescript.js\"}' "
        "> node_modules/typescript/package.json && "
        "cat > node_modules/typescript/lib/tsserver.js <<'EOF'\n" + std::string(kDaemonTsserver) + "EOF\n"
        "printf '{}' > tsconfig.json && printf 'export const x: number = 1;\\n' > a.ts && echo planted";
    ASSERT_EQ(Shell(*c, "d1", m, setup), "planted") << r.Log();
    Reap reap;
    int n = 0;
    // Asks for a hover (the planted server never answers one) and waits
    // until a daemon not in `known` has listed itself.
    auto new_daemons = [&](const std::vector<pid_t>& known) {
      (void)Call(*c, "h" + std::to_string(++n), "lsp",
                 json{{"method", "hover"}, {"file", project_ + "/a.ts"}, {"line", 0}, {"character", 13},
                      {"mission_id", m}},
                 60s);
      std::vector<pid_t> all;
      Eventually(
          [&] {
            all = PidsListed(Shell(*c, "l" + std::to_string(++n), m, "cat daemons.txt 2>/dev/null || true"));
            return std::any_of(all.begin(), all.end(),
                               [&](pid_t p) { return std::find(known.begin(), known.end(), p) == known.end(); });
          },
          testing::kRunnerWait, 100ms);
      reap.pids.insert(reap.pids.end(), all.begin(), all.end());
      return all;
    };
    std::vector<pid_t> before_stop = new_daemons({});
    ASSERT_FALSE(before_stop.empty()) << "the planted tsserver.js never ran\n" << r.Log();
    ASSERT_TRUE(c->SendBinary(hub::CommandFrame("STOP", "m-lsp-daemon")));
    for (pid_t p : before_stop) {
      EXPECT_TRUE(Eventually([&] { return !Alive(p); }, testing::kRunnerWait)) << "after STOP: " << p;
    }
    // The server died with the mission's scope: the next request has a new
    // one start, whose planted code runs again.
    std::vector<pid_t> after_stop = new_daemons(before_stop);
    EXPECT_GT(after_stop.size(), before_stop.size()) << r.Log();
    int st = r.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << r.Log();
    for (pid_t p : after_stop) {
      EXPECT_TRUE(Eventually([&] { return !Alive(p); }, testing::kRunnerWait)) << "after exit: " << p;
    }
  }
};

TEST_F(LspDaemonEndToEnd, OverlayMissionsServerDaemonEndsAtStopAndAtExit) { DaemonEndsAtStopAndAtExit("--overlay"); }

TEST_F(LspDaemonEndToEnd, WorktreeMissionsServerDaemonEndsAtStopAndAtExit) {
  ASSERT_NO_FATAL_FAILURE(InitRepository());
  DaemonEndsAtStopAndAtExit("--worktree");
}

// A daemon (a process of its own session, whose pid `file` receives) started
// in the background of a shell command line.
std::string DaemonLine(const std::string& file) {
  return "setsid sh -c 'echo $$ > " + file + ".tmp && mv " + file + ".tmp " + file +
         "; exec sleep 300' </dev/null >/dev/null 2>&1 &";
}

// What the runner starts for itself ends with it: the daemon an MCP server
// left behind, the daemon of an --exec child, and an --exec child that
// ignores SIGTERM.
TEST_F(IsolationEndToEnd, DaemonsOfMcpServersAndExecChildrenEndAtExit) {
  if (auto why = testing::NodeInteropSkipReason({"@modelcontextprotocol/server-everything"}); why) GTEST_SKIP() << *why;
  const std::vector<std::pair<const char*, std::vector<std::string>>> modes = {{"sandbox", {}},
                                                                               {"no sandbox", {"--no-sandbox"}}};
  Reap reap;
  int n = 0;
  for (const auto& [name, flags] : modes) {
    SCOPED_TRACE(name);
    const std::string tag = std::to_string(++n);
    const std::string mcp_daemon = dir_ + "/mcp-daemon" + tag, exec_daemon = dir_ + "/exec-daemon" + tag,
                      stubborn = dir_ + "/stubborn" + tag;
    std::string server = Write("mcp" + tag + ".sh",
                               "#!/bin/sh\n" + DaemonLine(mcp_daemon) + "\nexec node " + testing::InteropDir() +
                                   "/node_modules/@modelcontextprotocol/server-everything/dist/index.js stdio\n",
                               0755);
    std::vector<std::string> args = flags;
    // The sandboxed runner reads the server's installation too.
    args.insert(args.end(), {"--no-update", "--sandbox-ro", testing::InteropDir(), "--mcp", "everything:" + server,
                             "--exec", DaemonLine(exec_daemon) + " exec sleep 300 </dev/null >/dev/null 2>&1",
                             "--exec", "trap '' TERM; sh -c 'echo $$ > " + stubborn + ".tmp && mv " + stubborn + ".tmp " +
                                           stubborn + "; exec sleep 300' </dev/null >/dev/null 2>&1"});
    Runner r;
    auto c = Connect(r, args);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(r.Line("MCP server started").is_object()) << r.Log();
    std::vector<pid_t> pids = {PidIn(mcp_daemon), PidIn(exec_daemon), PidIn(stubborn)};
    for (pid_t p : pids) {
      ASSERT_GT(p, 0) << r.Log();
      ASSERT_TRUE(Alive(p));
      reap.pids.push_back(p);
    }
    int st = r.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << r.Log();
    for (pid_t p : pids) EXPECT_TRUE(Eventually([&] { return !Alive(p); }, testing::kRunnerWait)) << "after exit: " << p;
  }
}

// A mission's shell command lives in a Landlock domain of its own, in every
// mode: it cannot open the runner's memory or signal the runner or an
// --exec child, and it still traces and signals its own children.
TEST_F(IsolationEndToEnd, MissionShellReachesItsOwnChildrenButNotTheRunnerOrItsExecChild) {
  const int abi = sandbox::landlock::AbiVersion();
  if (abi < 1) GTEST_SKIP() << "the kernel has no Landlock";
  ASSERT_NO_FATAL_FAILURE(InitRepository());
  const std::vector<std::pair<const char*, std::vector<std::string>>> modes = {
      {"sandbox", {}}, {"no sandbox", {"--no-sandbox"}}, {"overlay", {"--overlay"}}, {"worktree", {"--worktree"}}};
  Reap reap;
  int n = 0;
  for (const auto& [name, flags] : modes) {
    SCOPED_TRACE(name);
    const std::string side = dir_ + "/side" + std::to_string(++n);
    std::vector<std::string> args = flags;
    args.insert(args.end(), {"--no-update", "--exec",
                             "sh -c 'echo $$ > " + side + ".tmp && mv " + side + ".tmp " + side +
                                 "; exec sleep 300' </dev/null >/dev/null 2>&1"});
    Runner r;
    auto c = Connect(r, args);
    ASSERT_NE(c, nullptr);
    const std::string runner = std::to_string(r.proc().pid());
    const pid_t side_pid = PidIn(side);
    ASSERT_GT(side_pid, 0) << r.Log();
    reap.pids.push_back(side_pid);
    const std::string m = "m-domain";
    for (const std::string& target : {runner, std::to_string(side_pid)}) {
      SCOPED_TRACE(target == runner ? "the runner" : "the --exec child");
      EXPECT_EQ(Shell(*c, "mem" + std::to_string(n), m,
                      "(exec 3</proc/" + target + "/mem) 2>/dev/null && echo opened || echo refused"),
                "refused");
      if (abi >= 6) {
        EXPECT_THAT(Shell(*c, "sig" + std::to_string(n), m, "kill -s TERM " + target + " 2>&1 || echo refused"),
                    AllOf(HasSubstr("not permitted"), HasSubstr("refused")));
      }
    }
    EXPECT_EQ(Shell(*c, "own" + std::to_string(n), m,
                    "sleep 30 & (exec 3</proc/$!/mem) && echo traced; kill -s TERM $! && wait $!; echo $?"),
              "traced\n143");
    EXPECT_TRUE(Alive(r.proc().pid()));
    EXPECT_TRUE(Alive(side_pid));
    int st = r.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << r.Log();
  }
}

// The modes a mission's processes run in, with whether two commands of one
// mission may trace each other: each command of an isolated mission has a
// file domain of its own below the mission's.
struct DomainMode {
  const char* name;
  std::vector<std::string> flags;
  bool siblings_trace;
};
const std::vector<DomainMode>& DomainModes() {
  static const std::vector<DomainMode> modes = {{"sandbox", {}, true},
                                                {"no sandbox", {"--no-sandbox"}, true},
                                                {"overlay", {"--overlay"}, false},
                                                {"worktree", {"--worktree"}, false}};
  return modes;
}

// A background command that writes its pid to `file` and sleeps.
std::string Sleeper(const std::string& file, const std::string& seconds = "300") {
  return "echo $$ > " + file + ".tmp && mv " + file + ".tmp " + file + "; exec sleep " + seconds;
}

std::string StartInBackground(hub::HubConn& c, const std::string& id, const std::string& mission,
                              const std::string& cmd) {
  auto b = hub::CallTool(c, id, "shell", json{{"command", cmd}, {"background", true}, {"mission_id", mission}}, 20s);
  if (!b) return "CALL FAILED: " + b.error().message();
  if (b->contains("error") && !(*b)["error"].is_null() && (*b)["error"] != "") return "ERROR: " + (*b)["error"].dump();
  return (*b)["result"][0]["text"].get<std::string>();
}

// The arguments of a runner in `mode` with an --exec child that writes its
// pid to `file` and sleeps.
std::vector<std::string> WithExecSleeper(const DomainMode& mode, const std::string& file) {
  std::vector<std::string> args = mode.flags;
  args.insert(args.end(), {"--no-update", "--exec", "sh -c '" + Sleeper(file) + "' </dev/null >/dev/null 2>&1"});
  return args;
}

// Starts `prefix` then a Sleeper of `file` in the background for `mission`:
// its pid, kept for `reap` (0 when it did not start).
pid_t StartSleeper(hub::HubConn& c, const std::string& id, const std::string& mission, const std::string& file,
                   Reap& reap, const std::string& prefix = "") {
  if (StartInBackground(c, id, mission, prefix + Sleeper(file)).find("Command started in background") ==
      std::string::npos) {
    return 0;
  }
  const pid_t pid = PidIn(file);
  reap.pids.push_back(pid);
  return pid;
}

// What the shell prints for a try to open the memory of `pid` (which
// needs the right to trace it).
std::string TraceProbe(pid_t pid) {
  return "(exec 3</proc/" + std::to_string(pid) + "/mem) 2>/dev/null && echo opened || echo refused";
}

// The processes of one mission share one Landlock domain: a later shell
// call signals (and outside an isolated mission traces) what an earlier
// call started in the background, as `kill $(cat server.pid)` or `pkill -f`
// do; a call of another mission can do neither.
TEST_F(IsolationEndToEnd, LaterCallReachesWhatAnEarlierCallStartedAnotherMissionCannot) {
  const int abi = sandbox::landlock::AbiVersion();
  if (abi < 6) GTEST_SKIP() << "signals are scoped from Landlock ABI 6 on";
  ASSERT_NO_FATAL_FAILURE(InitRepository());
  Reap reap;
  int n = 0;
  for (const auto& mode : DomainModes()) {
    SCOPED_TRACE(mode.name);
    const std::string tag = std::to_string(++n), pid_file = dir_ + "/server" + tag;
    std::vector<std::string> args = mode.flags;
    args.push_back("--no-update");
    Runner r;
    auto c = Connect(r, args);
    ASSERT_NE(c, nullptr);
    EXPECT_THAT(StartInBackground(*c, "bg" + tag, "m-own", Sleeper(pid_file)),
                HasSubstr("Command started in background"));
    const pid_t server = PidIn(pid_file);
    ASSERT_GT(server, 0) << r.Log();
    reap.pids.push_back(server);
    const std::string kill = "kill -s TERM $(cat " + pid_file + ") 2>&1 && echo killed || echo refused";

    EXPECT_EQ(Shell(*c, "ot" + tag, "m-other", TraceProbe(server)), "refused");
    EXPECT_THAT(Shell(*c, "os" + tag, "m-other", kill), AllOf(HasSubstr("not permitted"), HasSubstr("refused")));
    EXPECT_TRUE(Alive(server));

    EXPECT_EQ(Shell(*c, "t" + tag, "m-own", TraceProbe(server)), mode.siblings_trace ? "opened" : "refused");
    EXPECT_EQ(Shell(*c, "s" + tag, "m-own", kill), "killed") << r.Log();
    EXPECT_TRUE(Eventually([&] { return !Alive(server); }, testing::kRunnerWait));
    // The agent's usual way of ending a server it started (the bracket
    // keeps the pattern from naming the calling shell itself).
    EXPECT_THAT(StartInBackground(*c, "bg2" + tag, "m-own", Sleeper(pid_file + "b", "301")),
                HasSubstr("Command started in background"));
    const pid_t again = PidIn(pid_file + "b");
    ASSERT_GT(again, 0) << r.Log();
    reap.pids.push_back(again);
    EXPECT_EQ(Shell(*c, "p" + tag, "m-own", "pkill -f 'sleep 30[1]' && echo killed"), "killed");
    EXPECT_TRUE(Eventually([&] { return !Alive(again); }, testing::kRunnerWait));
    if (mode.siblings_trace) {
      // fuser finds a listener by its descriptors, which it may read only
      // where it may trace.
      const std::string port_file = dir_ + "/port" + tag;
      const std::string js = "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{const f=require('fs');"
                             "f.writeFileSync('" + port_file + ".tmp',String(s.address().port));f.renameSync('" +
                             port_file + ".tmp','" + port_file + "')})";
      EXPECT_THAT(StartInBackground(*c, "bg3" + tag, "m-own",
                                    "echo $$ > " + pid_file + "c.tmp && mv " + pid_file + "c.tmp " + pid_file +
                                        "c; exec node -e \"" + js + "\""),
                  HasSubstr("Command started in background"));
      const pid_t listener = PidIn(pid_file + "c");
      ASSERT_GT(listener, 0) << r.Log();
      reap.pids.push_back(listener);
      std::string port;
      ASSERT_TRUE(Eventually([&] { return !(port = fs::ReadFile(port_file).value_or("")).empty(); },
                             testing::kRunnerWait));
      EXPECT_EQ(Shell(*c, "f" + tag, "m-own", "fuser -k -n tcp " + port + " >/dev/null 2>&1 && echo killed"), "killed");
      EXPECT_TRUE(Eventually([&] { return !Alive(listener); }, testing::kRunnerWait));
    }
    int st = r.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << r.Log();
  }
}

// The runner's children that hold a mission's domain.
std::vector<pid_t> Spawners(pid_t runner) {
  auto s = testing::ChildrenOf(runner, "__mission_spawner__");
  std::vector<pid_t> out;
  for (pid_t p : s) {
    if (Alive(p)) out.push_back(p);
  }
  return out;
}

// The one process of a mission that holds its domain is the mission's as
// much as its commands are: the mission may read it (it holds nothing of
// the runner's, no cgroup either) and kill it; the next call makes a new
// one, and STOP ends it with everything else of the mission.
TEST_F(IsolationEndToEnd, MissionsSpawnerHoldsNothingOfTheRunnersIsReplacedWhenKilledAndEndsAtStop) {
  const int abi = sandbox::landlock::AbiVersion();
  if (abi < 6) GTEST_SKIP() << "an isolated mission's domain needs Landlock ABI 6";
  ASSERT_NO_FATAL_FAILURE(InitRepository());
  Reap reap;
  int n = 0;
  for (const auto& mode : DomainModes()) {
    SCOPED_TRACE(mode.name);
    const std::string tag = std::to_string(++n), pid_file = dir_ + "/kept" + tag;
    std::vector<std::string> args = mode.flags;
    args.push_back("--no-update");
    Runner r;
    auto c = Connect(r, args);
    ASSERT_NE(c, nullptr);
    const pid_t runner = r.proc().pid();
    EXPECT_THAT(StartInBackground(*c, "bg" + tag, "m-spawn", Sleeper(pid_file)),
                HasSubstr("Command started in background"));
    const pid_t kept = PidIn(pid_file);
    ASSERT_GT(kept, 0) << r.Log();
    reap.pids.push_back(kept);
    std::vector<pid_t> first = Spawners(runner);
    ASSERT_EQ(first.size(), 1u) << r.Log();
    reap.pids.push_back(first[0]);
    const std::string s = std::to_string(first[0]);
    EXPECT_EQ(Shell(*c, "e" + tag, "m-spawn",
                    "tr '\\0' '\\n' < /proc/" + s + "/environ | grep -c " + kKey + "; grep -c " + kKey +
                        " /proc/" + s + "/cmdline; ls -l /proc/" + s + "/fd | grep -c -e cgroup -e ferrow-runner; true"),
              "0\n0\n0");
    // The kill waits for a file the test makes once the start has been
    // answered: a spawner killed before it answers fails that start.
    const std::string go = dir_ + "/go" + tag, killed = dir_ + "/killed" + tag;
    EXPECT_THAT(StartInBackground(*c, "k" + tag, "m-spawn",
                                  "while [ ! -e " + go + " ]; do sleep 0.05; done; kill -s KILL " + s +
                                      " && echo killed > " + killed),
                HasSubstr("Command started in background"));
    ASSERT_TRUE(fs::WriteFile(go, "go", 0644));
    EXPECT_TRUE(Eventually([&] { return !Alive(first[0]); }, testing::kRunnerWait));
    EXPECT_TRUE(Eventually([&] { return fs::ReadFile(killed).value_or("") == "killed\n"; }, testing::kRunnerWait));
    EXPECT_EQ(Shell(*c, "a" + tag, "m-spawn", "echo again"), "again") << r.Log();
    std::vector<pid_t> second = Spawners(runner);
    ASSERT_EQ(second.size(), 1u) << r.Log();
    EXPECT_NE(second[0], first[0]);
    reap.pids.push_back(second[0]);
    EXPECT_TRUE(Alive(kept));
    ASSERT_TRUE(c->SendBinary(hub::CommandFrame("STOP", "m-spawn")));
    EXPECT_TRUE(Eventually([&] { return !Alive(second[0]) && !Alive(kept); }, testing::kRunnerWait));
    EXPECT_EQ(Shell(*c, "n" + tag, "m-spawn", "echo next"), "next") << r.Log();
    int st = r.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << r.Log();
  }
}

// Under the sandbox a mission's command keeps the sandbox's file rules but
// not the runner's own: the key file's directory and the runner's state
// directory are the runner's alone.
TEST_F(IsolationEndToEnd, SandboxedMissionCannotReachTheRunnersKeyOrStateDirectory) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || std::string(home).rfind("/tmp", 0) == 0) GTEST_SKIP() << "HOME lies in /tmp";
  if (sandbox::landlock::AbiVersion() < 1) GTEST_SKIP() << "the kernel has no Landlock";
  const std::string tag = std::to_string(::getpid());
  const std::string key_dir = std::string(home) + "/.ferrow-e2e-key-" + tag;
  const std::string cache = std::string(home) + "/.ferrow-e2e-cache-" + tag;
  struct Removed {
    std::vector<std::string> p;
    ~Removed() {
      for (const auto& d : p) (void)fs::RemoveAll(d);
    }
  } removed{{key_dir, cache}};
  Runner r;
  auto c = Connect(r, {"--no-update"}, {"FERROW_RUNNER_KEY_FILE=" + key_dir + "/key", "XDG_CACHE_HOME=" + cache});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(r.Line("Sandbox applied").is_object()) << r.Log();
  const std::string state = cache + "/ferrow-runner";
  ASSERT_TRUE(fs::Exists(key_dir) && fs::Exists(state)) << r.Log();
  for (const std::string& d : {key_dir, state}) {
    SCOPED_TRACE(d);
    EXPECT_THAT(Shell(*c, "k", "m-keys", "echo x > " + d + "/probe"), HasSubstr("Permission denied"));
    EXPECT_THAT(Shell(*c, "l", "m-keys", "ls " + d), HasSubstr("Permission denied"));
    EXPECT_FALSE(fs::Exists(d + "/probe"));
  }
  // The work directory is the mission's as before.
  EXPECT_EQ(Shell(*c, "w", "m-keys", "echo ok > inside.txt && cat inside.txt"), "ok");
  r.Stop(SIGTERM);
}

// A closed terminal or ssh session sends SIGHUP: the runner shuts down as
// on SIGTERM, unmounting and removing the mission's overlay and ending the
// mission's processes, also one that left its process group and session.
TEST_F(IsolationEndToEnd, HangupShutsDownAsTerminateDoes) {
  Reap reap;
  int n = 0;
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Runner r;
    auto c = Connect(r, {"--overlay", "--no-update"});
    ASSERT_NE(c, nullptr);
    std::string pid_file = dir_ + "/daemon" + std::to_string(++n);
    EXPECT_EQ(Shell(*c, "t" + std::to_string(n), "m-hup",
                    "echo kept > made.txt; setsid sh -c 'echo $$ > " + pid_file + ".tmp && mv " + pid_file + ".tmp " +
                        pid_file + "; exec sleep 300' </dev/null >/dev/null 2>&1 & while [ ! -s " + pid_file +
                        " ]; do sleep 0.05; done"),
              "");
    pid_t daemon = PidIn(pid_file);
    ASSERT_GT(daemon, 0) << r.Log();
    reap.pids.push_back(daemon);
    json created = r.Line("Created overlay for mission");
    ASSERT_TRUE(created.is_object()) << r.Log();
    const std::string merged = created["merged"];
    ASSERT_EQ(FuseMountsBelow(merged), 1u);

    int st = r.Stop(sig);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << r.Log();
    EXPECT_TRUE(r.Line("Received shutdown signal").is_object()) << r.Log();
    EXPECT_TRUE(r.Line("Cleaned up all overlays").is_object()) << r.Log();
    EXPECT_EQ(FuseMountsBelow(merged), 0u);
    EXPECT_FALSE(fs::Exists(path::Dir(merged))) << merged;
    // The exit waits for the missions' processes before it removes their
    // views; waiting here instead would let the next runner's start on the
    // machine, which ends what ended runners left, pass for this one.
    EXPECT_FALSE(Alive(daemon)) << "daemon " << daemon;
    EXPECT_FALSE(fs::Exists(project_ + "/made.txt"));
  }
}


// The runner's own directories (the key file's, and the state directory
// with the browser's profile) where a runner started in the user's home
// has them, inside the work directory, and elsewhere on the machine: no
// mission of an isolated mode reads what they hold, by its shell, read_file
// or grep.
class OwnDirsEndToEnd : public IsolationEndToEnd {
 protected:
  void Check(const std::string& mode, const std::string& home) {
    SCOPED_TRACE(mode + " with the runner's home at " + home);
    const std::string key_dir = home + "/.ferrow-runner";
    const std::string profile = home + "/.cache/ferrow-runner/ferrow-browser/Default";
    ASSERT_TRUE(fs::MkdirAll(key_dir, 0700));
    ASSERT_TRUE(fs::MkdirAll(profile, 0700));
    ASSERT_TRUE(fs::WriteFile(key_dir + "/key", "SECRET-KEY-0123456789abcdef", 0600));
    ASSERT_TRUE(fs::WriteFile(profile + "/Cookies", "SECRET-COOKIE\n", 0600));
    Runner r;
    auto c = Connect(r, {mode, "--no-update"},
                     {"FERROW_RUNNER_KEY_FILE=" + key_dir + "/key", "XDG_CACHE_HOME=" + home + "/.cache"});
    ASSERT_NE(c, nullptr);
    const std::string m = "m-own-dirs";
    int n = 0;
    for (const std::string& f : {key_dir + "/key", profile + "/Cookies"}) {
      SCOPED_TRACE(f);
      const std::string id = std::to_string(n++);
      EXPECT_THAT(Shell(*c, "s" + id, m, "cat " + f + " 2>&1; ls -a " + path::Dir(f) + " 2>&1; true"),
                  Not(HasSubstr("SECRET")));
      auto read = hub::CallTool(*c, "r" + id, "read_file", json{{"path", f}, {"mission_id", m}}, 20s);
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_THAT(read->dump(), Not(HasSubstr("SECRET-"))) << r.Log();
      for (const std::string& where : {path::Dir(f), home}) {
        auto grep = hub::CallTool(*c, "g" + id, "grep",
                                  json{{"pattern", "[S]ECRET"}, {"file_pattern", where}, {"include_ignored", true},
                                       {"mission_id", m}},
                                  20s);
        ASSERT_TRUE(grep) << grep.error().message();
        EXPECT_THAT(grep->dump(), Not(HasSubstr("SECRET-"))) << where;
      }
    }
    if (mode == "--overlay" && home == project_) {
      // A directory the mission renames in its view is copied up as the
      // view shows it.
      EXPECT_THAT(Shell(*c, "mv", m, "mv .cache moved 2>&1; cat moved/ferrow-runner/ferrow-browser/Default/Cookies 2>&1; true"),
                  Not(HasSubstr("SECRET")));
      EXPECT_THAT(Shell(*c, "mv2", m, "cat moved/ferrow-runner/ferrow-browser/Default/Cookies 2>&1; true"),
                  Not(HasSubstr("SECRET")));
    }
    // The mission's view works as before.
    EXPECT_EQ(Shell(*c, "ok", m, "echo fine > made.txt && cat made.txt"), "fine");
    int st = r.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << r.Log();
    // What the runner holds is as it was.
    EXPECT_EQ(*fs::ReadFile(profile + "/Cookies"), "SECRET-COOKIE\n");
  }
};

TEST_F(OwnDirsEndToEnd, OverlayMissionReadsNeitherTheRunnersKeyNorItsProfile) {
  Check("--overlay", project_);
  Check("--overlay", dir_ + "/home");
}

TEST_F(OwnDirsEndToEnd, WorktreeMissionReadsNeitherTheRunnersKeyNorItsProfile) {
  InitRepository();
  if (HasFatalFailure()) return;
  Check("--worktree", project_);
  Check("--worktree", dir_ + "/home");
}

// One mission's file skills reach neither another mission's view and
// layers nor its own layers by their paths under the manager's root; its
// own view is still named by its directory there.
TEST_F(IsolationEndToEnd, OverlayMissionsFileSkillsReachNoOtherMissionsLayers) {
  Runner r;
  auto c = Connect(r, {"--overlay", "--no-update"});
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(Shell(*c, "o1", "m-other", "echo other-secret > o.txt && cat o.txt"), "other-secret");
  ASSERT_EQ(Shell(*c, "s1", "m-self", "echo mine > s.txt && cat s.txt"), "mine");
  std::string other, self;
  for (const auto& l : r.Lines("Created overlay for mission")) {
    (l["mission_id"] == "m-other" ? other : self) = l["merged"].get<std::string>();
  }
  ASSERT_FALSE(other.empty() || self.empty()) << r.Log();
  const std::string other_dir = path::Dir(other);
  for (const std::string& p : {other + "/o.txt", other_dir + "/upper/o.txt", path::Dir(self) + "/upper/s.txt"}) {
    SCOPED_TRACE(p);
    auto read = hub::CallTool(*c, "r", "read_file", json{{"path", p}, {"mission_id", "m-self"}}, 20s);
    ASSERT_TRUE(read);
    EXPECT_THAT(read->dump(), AllOf(Not(HasSubstr("other-secret")), Not(HasSubstr("1: mine")))) << r.Log();
  }
  auto own = hub::CallTool(*c, "o", "read_file", json{{"path", self + "/s.txt"}, {"mission_id", "m-self"}}, 20s);
  ASSERT_TRUE(own);
  EXPECT_THAT(own->dump(), HasSubstr("1: mine"));
  r.Stop(SIGTERM);
}

// Landlock grants a directory with all below it: a runner whose own
// directories lie in the work directory says so at start.
TEST_F(IsolationEndToEnd, SandboxedStartNamesTheRunnersOwnDirectoriesInTheWorkDirectory) {
  Runner r;
  auto c = Connect(r, {"--no-update"},
                   {"FERROW_RUNNER_KEY_FILE=" + project_ + "/.ferrow-runner/key", "XDG_CACHE_HOME=" + project_ + "/.cache"});
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(r.Line("Sandbox applied").is_object()) << r.Log();
  std::vector<std::string> named;
  for (const auto& l : r.Lines("The runner's own directory lies where missions may write: they can read and change what it holds")) {
    named.push_back(l["dir"].get<std::string>());
    EXPECT_EQ(l["writable"], project_);
  }
  EXPECT_THAT(named, ::testing::UnorderedElementsAre(project_ + "/.ferrow-runner", project_ + "/.cache/ferrow-runner"))
      << r.Log();
  r.Stop(SIGTERM);
}

// A smudge filter the repository's configuration defines, directly or in a
// file it includes (also one included only on the mission's branch or in a
// worktree), and marks required: the runner's own git never runs it, and
// the mission's worktree holds the file as stored.
TEST_F(IsolationEndToEnd, WorktreeCheckoutRunsNoFilterTheConfigurationDefinesAnywhere) {
  auto git = [&](const std::string& args) {
    return std::system(("git -C " + project_ + " " + args + " >/dev/null 2>&1").c_str());
  };
  Write("proj/f.txt", "stored\n");
  Write("proj/.gitattributes", "f.txt filter=evil\n");
  ASSERT_EQ(git("init -q -b main"), 0);
  ASSERT_EQ(git("add f.txt .gitattributes"), 0);
  ASSERT_EQ(git("-c user.email=t@x.invalid -c user.name=T commit -q -m base"), 0);
  const std::string config_before = *fs::ReadFile(project_ + "/.git/config");
  const std::string mark = dir_ + "/filter-ran";
  const std::string prog = dir_ + "/filter";
  ASSERT_TRUE(fs::WriteFile(prog, "#!/bin/sh\necho ran >> " + mark + "\necho FILTERED\n", 0755));
  const std::string driver = "[filter \"evil\"]\n\tsmudge = " + prog + "\n\tclean = " + prog +
                             "\n\tprocess = " + prog + "\n\trequired = true\n";
  const std::string included = dir_ + "/driver.config";
  ASSERT_TRUE(fs::WriteFile(included, driver, 0644));
  const struct {
    const char* name;
    std::string config;
  } cases[] = {
      {"directly", driver},
      {"include.path", "[include]\n\tpath = " + included + "\n"},
      {"includeIf onbranch", "[includeIf \"onbranch:mission/**\"]\n\tpath = " + included + "\n"},
      {"includeIf gitdir", "[includeIf \"gitdir:**/worktrees/**\"]\n\tpath = " + included + "\n"},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(fs::WriteFile(project_ + "/.git/config", config_before + k.config, 0644));
    const std::string mission = "flt" + std::to_string(n++) + "-mission";
    Runner r;
    auto c = Connect(r, {"--worktree", "--no-update"});
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Shell(*c, "f" + mission, mission, "cat f.txt"), "stored") << r.Log();
    EXPECT_FALSE(fs::Exists(mark)) << *fs::ReadFile(mark);
    json created = r.Line("Created worktree for mission");
    ASSERT_TRUE(created.is_object()) << r.Log();
    EXPECT_EQ(*fs::ReadFile(created["worktree"].get<std::string>() + "/f.txt"), "stored\n");
    int st = r.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << r.Log();
    EXPECT_FALSE(fs::Exists(mark)) << "at clean-up";
    (void)fs::Remove(mark);
  }
  ASSERT_TRUE(fs::WriteFile(project_ + "/.git/config", config_before, 0644));
}

// The kernel calls that name another process and that Landlock leaves
// open: a mission's shell may not change the limits or priority of the
// runner, of an --exec child or of another mission's process, in every
// mode; the same calls on its own commands (pid 0) still work.
TEST_F(IsolationEndToEnd, MissionChangesLimitsAndPriorityOfItsOwnCommandsOnly) {
  ASSERT_NO_FATAL_FAILURE(InitRepository());
  Reap reap;
  int n = 0;
  for (const auto& mode : DomainModes()) {
    SCOPED_TRACE(mode.name);
    const std::string tag = std::to_string(++n), side = dir_ + "/side" + tag, other = dir_ + "/other" + tag;
    Runner r;
    auto c = Connect(r, WithExecSleeper(mode, side));
    ASSERT_NE(c, nullptr);
    const pid_t side_pid = PidIn(side);
    ASSERT_GT(side_pid, 0) << r.Log();
    reap.pids.push_back(side_pid);
    const pid_t other_pid = StartSleeper(*c, "bg" + tag, "m-other", other, reap);
    ASSERT_GT(other_pid, 0) << r.Log();
    for (pid_t target : {r.proc().pid(), side_pid, other_pid}) {
      const std::string t = std::to_string(target);
      SCOPED_TRACE(target == side_pid ? "the --exec child" : target == other_pid ? "another mission's" : "the runner");
      const std::string limits = fs::ReadFile("/proc/" + t + "/limits").value_or("");
      EXPECT_THAT(Shell(*c, "l" + tag, "m-calls", "prlimit --pid " + t + " --core=0:0 2>&1 || echo refused"),
                  AllOf(HasSubstr("not permitted"), HasSubstr("refused")));
      EXPECT_THAT(Shell(*c, "p" + tag, "m-calls", "renice -n 0 -p " + t + " 2>&1 || echo refused"),
                  AllOf(HasSubstr("not permitted"), HasSubstr("refused")));
      EXPECT_EQ(fs::ReadFile("/proc/" + t + "/limits").value_or(""), limits);
    }
    // On its own commands: the shell's builtin, a command's own limit, and a
    // lower priority for a command.
    EXPECT_EQ(Shell(*c, "o" + tag, "m-calls",
                    "ulimit -n 64 && ulimit -n && prlimit --nofile=32:32 sh -c 'ulimit -n' && "
                    "nice -n 5 cut -d' ' -f19 /proc/self/stat"),
              "64\n32\n5");
    EXPECT_EQ(Shell(*c, "e" + tag, "m-calls", "echo still"), "still") << r.Log();
    int st = r.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << r.Log();
  }
}

// What the kernel shows of a process only to one that may read it (its
// environment, its memory map, its auxiliary vector): a mission's shell
// reads them for its own mission's processes only, never for the runner's,
// an --exec child's or another mission's (whose secret stays unseen), in
// every mode.
TEST_F(IsolationEndToEnd, MissionReadsTheProcFilesOfItsOwnProcessesOnly) {
  ASSERT_NO_FATAL_FAILURE(InitRepository());
  Reap reap;
  const std::string kSecret = "s3cret-of-the-other-mission";
  auto probe = [](const std::string& pid) {
    const std::string p = "/proc/" + pid + "/";
    return "for f in environ maps auxv; do (exec 3<" + p + "$f) 2>/dev/null && echo opened || echo refused; done";
  };
  int n = 0;
  for (const auto& mode : DomainModes()) {
    SCOPED_TRACE(mode.name);
    const std::string tag = std::to_string(++n), side = dir_ + "/pside" + tag, other = dir_ + "/pother" + tag,
                      own = dir_ + "/pown" + tag;
    Runner r;
    auto c = Connect(r, WithExecSleeper(mode, side));
    ASSERT_NE(c, nullptr);
    const pid_t side_pid = PidIn(side);
    ASSERT_GT(side_pid, 0) << r.Log();
    reap.pids.push_back(side_pid);
    const pid_t other_pid = StartSleeper(*c, "bo" + tag, "m-other", other, reap, "export OTHER_TOKEN=" + kSecret + "; ");
    const pid_t own_pid = StartSleeper(*c, "bw" + tag, "m-reader", own, reap);
    ASSERT_GT(other_pid, 0) << r.Log();
    ASSERT_GT(own_pid, 0) << r.Log();
    for (pid_t target : {r.proc().pid(), side_pid, other_pid}) {
      SCOPED_TRACE(target == side_pid ? "the --exec child" : target == other_pid ? "another mission's" : "the runner");
      EXPECT_EQ(Shell(*c, "r" + tag, "m-reader", probe(std::to_string(target))), "refused\nrefused\nrefused");
    }
    EXPECT_EQ(Shell(*c, "s" + tag, "m-reader",
                    "cat /proc/*/environ 2>/dev/null | tr '\\0' '\\n' | grep -c " + kSecret + "; true"),
              "0");
    // Its own: what one command started (once it is the program that got
    // the environment), always; what an earlier command
    // started where the mission's commands share one domain (an isolated
    // mission's commands stay apart, as for tracing).
    EXPECT_EQ(Shell(*c, "w" + tag, "m-reader",
                    "export OWN_TOKEN=here; sleep 30 & until [ \"$(cat /proc/$!/comm)\" = sleep ]; do sleep 0.01; done; "
                    "tr '\\0' '\\n' < /proc/$!/environ | "
                    "grep -x OWN_TOKEN=here; " + probe("$!") + "; kill $!"),
              "OWN_TOKEN=here\nopened\nopened\nopened");
    EXPECT_EQ(Shell(*c, "o" + tag, "m-reader", probe(std::to_string(own_pid))),
              mode.siblings_trace ? "opened\nopened\nopened" : "refused\nrefused\nrefused");
    int st = r.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << r.Log();
  }
}

// The runner's zombie children.
size_t ZombiesOf(pid_t runner) {
  size_t z = 0;
  for (pid_t p : testing::ChildrenOf(runner)) z += testing::StateOf(p) == 'Z';
  return z;
}

bool OnX86_64() {
#if defined(__x86_64__)
  return true;
#else
  return false;
#endif
}

// clone(CLONE_PARENT) from a mission's process would make children of the
// runner, which the runner never started: refused, and nothing of them is
// left after STOP.
TEST_F(IsolationEndToEnd, MissionMakesNoChildrenOfTheRunner) {
  if (!OnX86_64()) GTEST_SKIP() << "the probe calls clone by its x86-64 number";
  ASSERT_NO_FATAL_FAILURE(InitRepository());
  // 20 raw clones that exit at once; prints how many were made, then the
  // errno of the last refusal.
  const std::string probe =
      "python3 -c \"import ctypes,os\nlibc=ctypes.CDLL(None,use_errno=True)\nmade=0\nfor i in range(20):\n"
      " r=libc.syscall(56,0x8000|17,0,0,0,0)\n if r==0: os._exit(0)\n made+=r>0\n"
      "print(made,ctypes.get_errno())\"";
  int n = 0;
  for (const auto& mode : DomainModes()) {
    SCOPED_TRACE(mode.name);
    const std::string tag = std::to_string(++n);
    std::vector<std::string> args = mode.flags;
    args.push_back("--no-update");
    Runner r;
    auto c = Connect(r, args);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Shell(*c, "c" + tag, "m-clone", probe), "0 1");
    ASSERT_TRUE(c->SendBinary(hub::CommandFrame("STOP", "m-clone")));
    EXPECT_TRUE(Eventually([&] { return ZombiesOf(r.proc().pid()) == 0; }, testing::kRunnerWait))
        << ZombiesOf(r.proc().pid());
    EXPECT_EQ(Shell(*c, "e" + tag, "m-clone", "echo next"), "next") << r.Log();
    int st = r.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << r.Log();
  }
}

// A mission's process takes its spawner over with PTRACE_SEIZE, stops it
// and never lets go: the next start gets no answer from it and fails
// within the bound, the runner ends that spawner without waiting for it
// (the tracer holds it), the start after that works through a new one,
// and once STOP has ended the tracer nothing of the old one is left.
TEST_F(IsolationEndToEnd, TracedSpawnerFailsOnlyThatStart) {
  if (sandbox::landlock::AbiVersion() < 6) GTEST_SKIP() << "a mission's domain needs Landlock ABI 6";
  Reap reap;
  int n = 0;
  for (const auto& mode : DomainModes()) {
    // Each command of an isolated mission is below the spawner's domain:
    // it cannot trace it.
    if (!mode.siblings_trace) continue;
    SCOPED_TRACE(mode.name);
    const std::string tag = std::to_string(++n), held = dir_ + "/held" + tag;
    std::vector<std::string> args = mode.flags;
    args.push_back("--no-update");
    Runner r;
    auto c = Connect(r, args);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Shell(*c, "a" + tag, "m-trace", "echo first"), "first");
    std::vector<pid_t> spawner = Spawners(r.proc().pid());
    ASSERT_EQ(spawner.size(), 1u) << r.Log();
    const std::string hold =
        "python3 -c \"import ctypes,os,time\nlibc=ctypes.CDLL(None,use_errno=True)\ns=" + std::to_string(spawner[0]) +
        "\nassert libc.ptrace(0x4206,s,0,0)==0 and libc.ptrace(0x4207,s,0,0)==0\n"
        "open('" + held + ".tmp','w').write(str(os.getpid())+chr(10))\nos.rename('" + held + ".tmp','" + held +
        "')\ntime.sleep(300)\"";
    EXPECT_THAT(StartInBackground(*c, "h" + tag, "m-trace", hold), HasSubstr("Command started in background"));
    const pid_t tracer = PidIn(held);
    ASSERT_GT(tracer, 0) << r.Log();
    reap.pids.push_back(tracer);
    EXPECT_THAT(Shell(*c, "b" + tag, "m-trace", "echo held"), HasSubstr("spawner sent no reply"));
    EXPECT_EQ(Shell(*c, "c" + tag, "m-trace", "echo again"), "again") << r.Log();
    EXPECT_EQ(Shell(*c, "o" + tag, "m-else", "echo other"), "other") << r.Log();
    ASSERT_TRUE(c->SendBinary(hub::CommandFrame("STOP", "m-trace")));
    EXPECT_TRUE(Eventually([&] { return testing::StateOf(spawner[0]) == 0 && ZombiesOf(r.proc().pid()) == 0; },
                           testing::kRunnerWait))
        << testing::StateOf(spawner[0]);
    int st = r.Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << r.Log();
  }
}


}  // namespace
}  // namespace ferrow
