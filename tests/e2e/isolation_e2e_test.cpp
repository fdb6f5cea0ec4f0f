// The real ferrow-runner binary in overlay mode and under its sandbox,
// driven through the fake hub: the shell works in the mission's view, STOP
// leaves the overlay in place, SIGTERM removes it, and a start after a crash
// clears what the crashed runner left; language servers of isolated
// missions run behind the mission's walls.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "hub/server.h"
#include "support/eventually.h"
#include "support/interop.h"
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


}  // namespace
}  // namespace ferrow
