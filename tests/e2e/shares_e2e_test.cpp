// The real ferrow-runner binary and what missions share: language servers
// that stay up while they idle (in every mode), the tool tasks of the
// runner (one mission's flood leaves the others theirs) and the machine's
// processes and memory (each mission's cgroup is bounded).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/process_cage.h"
#include "base/shared_root.h"
#include "base/text.h"
#include "hub/server.h"
#include "support/eventually.h"
#include "support/interop.h"
#include "support/proc_stat.h"
#include "support/runner_process.h"
#include "support/temp_dir.h"

namespace ferrow {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Eventually;
using Runner = testing::RunnerProcess;

constexpr const char* kKey = "fhrun_e2e_shares_key_0001";

struct Mode {
  const char* name;
  std::vector<std::string> flags;
};
const Mode kModes[] = {{"NoSandbox", {"--no-sandbox"}},
                       {"Sandbox", {}},
                       {"Overlay", {"--overlay"}},
                       {"Worktree", {"--worktree"}}};

class SharesEndToEnd : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (testing::RunnerBinary().empty()) GTEST_SKIP() << "FERROW_RUNNER_BIN does not name the runner binary";
    project_ = dir_ + "/proj";
    ASSERT_TRUE(fs::MkdirAll(project_, 0755));
    auto h = hub::Hub::Start();
    ASSERT_TRUE(h) << h.error().message();
    hub_ = std::move(*h);
  }
  // Skips a mode the machine cannot give; makes the project a repository
  // (of what it holds now) for --worktree.
  void PrepareMode(const Mode& m) {
    bool isolated = !m.flags.empty() && m.flags[0] != "--no-sandbox";
    if (isolated && (::geteuid() != 0 || !LookPath("fuse-overlayfs") || !fs::Exists("/dev/fuse"))) {
      GTEST_SKIP() << "needs root, fuse-overlayfs and /dev/fuse for " << m.flags[0];
    }
    if (m.flags.empty() || m.flags[0] != "--worktree") return;
    std::string git = "git -C " + project_ + " ";
    ASSERT_EQ(std::system((git + "init -q -b main && " + git + "add -A && " + git +
                           "-c user.email=t@x.invalid -c user.name=T commit -q --allow-empty -m base >/dev/null 2>&1")
                              .c_str()),
              0);
  }
  std::shared_ptr<hub::HubConn> Connect(Runner& r, std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.push_back("--no-update");
    env.push_back("FERROW_CONNECT=ferrowhub://connect?api_key=" + std::string(kKey) + "&server=" + hub_->URL());
    env.push_back("FERROW_RUNNER_KEY_FILE=" + dir_ + "/state/key");
    EXPECT_TRUE(r.Start(std::move(args), std::move(env), project_));
    auto c = hub_->Accept(testing::kRunnerWait);
    EXPECT_NE(c, nullptr) << r.Log();
    if (c == nullptr) return nullptr;
    Eventually(
        [&] {
          auto m = c->Next(100ms);
          return m && m->kind == net::MessageKind::kText;
        },
        testing::kRunnerWait, 0ms);
    return c;
  }
  // The tool's text, or "ERROR: ..." for an error answer.
  static std::string Call(hub::HubConn& c, const std::string& id, const std::string& skill, const json& args,
                          std::chrono::milliseconds limit = 60s) {
    auto r = hub::CallTool(c, id, skill, args, limit);
    if (!r) return "CALL FAILED: " + r.error().message();
    if (r->contains("error") && !(*r)["error"].is_null() && (*r)["error"] != "") {
      return "ERROR: " + (*r)["error"].get<std::string>();
    }
    return (*r)["result"][0]["text"].get<std::string>();
  }
  static std::string Shell(hub::HubConn& c, const std::string& id, const std::string& mission,
                           const std::string& command) {
    return Call(c, id, "shell", json{{"command", command}, {"mission_id", mission}}, 30s);
  }
  std::string project_;
  std::unique_ptr<hub::Hub> hub_;
};

// --- Language servers that idle ---

class IdleServersEndToEnd : public SharesEndToEnd, public ::testing::WithParamInterface<Mode> {};

// A real typescript-language-server and a real pyright, started by a
// mission's first requests, answer a request made after 10 s of idling,
// from the same process (neither has ended meanwhile nor been started
// anew), and end with the runner.
TEST_P(IdleServersEndToEnd, TypescriptAndPyrightAnswerAfterIdling) {
  if (auto why = testing::NodeInteropSkipReason({"typescript-language-server", "typescript", "pyright"}); why) {
    GTEST_SKIP() << *why;
  }
  ASSERT_TRUE(fs::WriteFile(project_ + "/tsconfig.json", "{}\n", 0644));
  ASSERT_TRUE(fs::WriteFile(project_ + "/a.ts", "export const x: number = 1;\n", 0644));
  ASSERT_TRUE(fs::WriteFile(project_ + "/p.py", "def helper(x):\n    return x + 1\n\n\nhelper(2)\n", 0644));
  PrepareMode(GetParam());
  if (IsSkipped()) return;
  std::string path = testing::InteropDir() + "/node_modules/.bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  // The servers' installation, which the runner's sandbox does not grant
  // by itself (it is no system directory).
  std::vector<std::string> args = GetParam().flags;
  args.insert(args.end(), {"--sandbox-ro", testing::InteropDir()});
  Runner r;
  auto c = Connect(r, args, {"PATH=" + path});
  ASSERT_NE(c, nullptr);
  const std::string m = "m-idle";
  struct Probe {
    const char* language;
    const char* file;
    int line, character;
    const char* expect;
  };
  const Probe probes[] = {{"typescript", "/a.ts", 0, 13, "const x: number"},
                          {"python", "/p.py", 4, 1, "def helper"}};
  int n = 0;
  auto hover = [&](const Probe& p) {
    return Call(*c, "h" + std::to_string(++n), "lsp",
                json{{"method", "hover"}, {"file", project_ + p.file}, {"line", p.line}, {"character", p.character},
                     {"mission_id", m}});
  };
  // A server may answer its first hovers before it has read the project.
  for (const auto& p : probes) {
    std::string got;
    for (int i = 0; i < 20 && got.find(p.expect) == std::string::npos; ++i) {
      if (i > 0) std::this_thread::sleep_for(250ms);
      got = hover(p);
    }
    ASSERT_THAT(got, HasSubstr(p.expect)) << p.language << "\n" << r.Log();
  }
  auto servers = [&] {
    std::map<std::string, std::vector<pid_t>> by_language;
    for (const auto& l : r.Lines("LSP server process started (simple client)")) {
      by_language[l.value("language", "")].push_back(l.value("pid", 0));
    }
    return by_language;
  };
  auto before = servers();
  for (const auto& p : probes) ASSERT_EQ(before[p.language].size(), 1u) << p.language << "\n" << r.Log();

  std::this_thread::sleep_for(10s);

  for (const auto& p : probes) {
    EXPECT_TRUE(testing::Alive(before[p.language][0])) << p.language << " ended while it idled\n" << r.Log();
    EXPECT_THAT(hover(p), HasSubstr(p.expect)) << p.language << "\n" << r.Log();
  }
  EXPECT_EQ(servers(), before) << "a server was started anew\n" << r.Log();
  EXPECT_TRUE(r.Lines("LSP server for typescript stopped answering").empty()) << r.Log();

  r.Stop(SIGTERM);
  for (const auto& p : probes) {
    pid_t pid = before[p.language][0];
    EXPECT_TRUE(Eventually([&] { return !testing::Alive(pid); }, testing::kRunnerWait)) << p.language << " outlived the runner";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryMode, IdleServersEndToEnd, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The runner's tool tasks ---

// One mission sends more long calls than the runner has tool tasks: it gets
// its share of them, the calls beyond are answered at once with the reason,
// and another mission's calls are answered as ever. STOP ends the flood.
TEST_F(SharesEndToEnd, OneMissionsFloodLeavesAnotherMissionsCallsAnswered) {
  Runner r;
  auto c = Connect(r, {});
  ASSERT_NE(c, nullptr);
  const int flood = 260;
  for (int i = 0; i < flood; ++i) {
    ASSERT_TRUE(c->SendBinary(hub::ToolFrame("f" + std::to_string(i), "shell", "shell", "m-flood",
                                             json{{"command", "sleep 120"}, {"timeout", 120}})));
  }
  // The calls beyond the mission's share are refused at once.
  std::set<std::string> refused;
  std::vector<std::string> texts;
  Eventually(
      [&] {
        auto msg = c->Next(100ms);
        if (!msg || msg->kind != net::MessageKind::kBinary) return false;
        auto reply = hub::ParseReply(msg->data);
        if (reply && reply->type == 101 && reply->payload.contains("error")) {
          refused.insert(reply->payload.value("tool_id", ""));
          texts.push_back(reply->payload.value("error", ""));
        }
        return refused.size() >= static_cast<size_t>(flood) - 32;
      },
      testing::kRunnerWait, 0ms);
  EXPECT_EQ(refused.size(), static_cast<size_t>(flood) - 32) << r.Log();
  // A flood that outruns the tasks' own start may also meet the runner's
  // limit, answered as ever; the mission's share answers the rest.
  const std::string beyond_share =
      "mission m-flood already runs 32 tool calls, its share of the runner's 256: this call did not run; "
      "try again when one has ended";
  EXPECT_THAT(texts, ::testing::Contains(beyond_share));
  EXPECT_THAT(texts, ::testing::Each(::testing::AnyOf(beyond_share, "tool tasks: too many tasks running (limit 256)")));

  EXPECT_EQ(Call(*c, "e1", "echo", json{{"message", "still here"}, {"mission_id", "m-other"}}, 20s), "Echo: still here");
  EXPECT_EQ(Shell(*c, "s1", "m-other", "echo other"), "other");
  EXPECT_EQ(Call(*c, "e2", "echo", json{{"message", "no mission"}}, 20s), "Echo: no mission");

  // STOP ends the mission's running calls; its next call runs.
  ASSERT_TRUE(c->SendBinary(hub::CommandFrame("STOP", "m-flood")));
  EXPECT_TRUE(Eventually([&] { return Shell(*c, "s2", "m-flood", "echo again") == "again"; }, testing::kRunnerWait));
  r.Stop(SIGTERM);
}

// --- Each mission's processes and memory ---

// The cgroup file that holds a bound of the cgroups a process's
// /proc/self/cgroup names (`cgroups`): on the v2 hierarchy, or on a v1
// hierarchy of the controller's own.
std::string BoundFile(const std::string& cgroups, const std::string& controller, const std::string& v2_file,
                      const std::string& v1_file) {
  auto mounts = MountsBelow("/");
  for (std::string_view line : text::SplitLines(cgroups)) {
    size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string_view::npos || b == std::string_view::npos) continue;
    std::string ctrls(line.substr(a + 1, b - a - 1)), where(line.substr(b + 1));
    for (const auto& m : mounts) {
      bool v2 = ctrls.empty() && m.fstype == "cgroup2";
      bool v1 = m.fstype == "cgroup" && ("," + ctrls + ",").find("," + controller + ",") != std::string::npos &&
                ("," + m.super + ",").find("," + controller + ",") != std::string::npos;
      if (!v2 && !v1) continue;
      std::string file = m.point + where + "/" + (v2 ? v2_file : v1_file);
      if (fs::Exists(file)) return file;
    }
  }
  return "";
}

long long ReadNumber(const std::string& file) {
  auto s = fs::ReadFile(file);
  return s ? std::atoll(std::string(text::TrimSpace(*s)).c_str()) : -1;
}

long long MemTotal() {
  auto m = fs::ReadFile("/proc/meminfo");
  if (!m) return 0;
  for (std::string_view line : text::SplitLines(*m)) {
    if (line.substr(0, 9) == "MemTotal:") return std::atoll(std::string(line.substr(9)).c_str()) * 1024;
  }
  return 0;
}

class BoundsEndToEnd : public SharesEndToEnd, public ::testing::WithParamInterface<Mode> {};

// A mission's processes live in cgroups bounded to kMissionPidsMax
// processes and threads and kMissionMemoryPercent of the memory: a process
// that takes the rest of its mission's pids cannot fork, nor can the
// mission's next command start, while the runner and another mission go on.
TEST_P(BoundsEndToEnd, MissionsCgroupHasPidsAndMemoryBounds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for writable cgroups";
  if (!fs::Exists("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3";
  PrepareMode(GetParam());
  if (IsSkipped()) return;
  Runner r;
  auto c = Connect(r, GetParam().flags);
  ASSERT_NE(c, nullptr);
  if (!r.Line("Mission processes end with their mission's cgroup").is_object()) {
    GTEST_SKIP() << "no writable cgroup v2 with cgroup.kill on this machine";
  }
  const std::string m = "m-bound";
  // The cgroups a command of the mission runs in, as it sees them.
  std::string cgroups = Shell(*c, "p1", m, "cat /proc/self/cgroup");
  std::string pids_file = BoundFile(cgroups, "pids", "pids.max", "pids.max");
  std::string memory_file = BoundFile(cgroups, "memory", "memory.max", "memory.limit_in_bytes");
  ASSERT_FALSE(pids_file.empty()) << cgroups;
  ASSERT_FALSE(memory_file.empty()) << cgroups;
  EXPECT_EQ(ReadNumber(pids_file), kMissionPidsMax) << pids_file;
  long long want = MemTotal() / 1024 / 100 * kMissionMemoryPercent * 1024;
  EXPECT_NEAR(static_cast<double>(ReadNumber(memory_file)), static_cast<double>(want), 4096.0) << memory_file;

  // Threads fill what is left of the mission's pids; then a fork fails.
  const std::string fill =
      "import os, sys, threading, time\n"
      "threading.stack_size(65536)\n"
      "hold = threading.Event()\n"
      "n = 0\n"
      "try:\n"
      "    while n < 6000:\n"
      "        threading.Thread(target=hold.wait).start()\n"
      "        n += 1\n"
      "except RuntimeError:\n"
      "    pass\n"
      "try:\n"
      "    child = os.fork()\n"
      "    if child == 0:\n"
      "        os._exit(0)\n"
      "    os.waitpid(child, 0)\n"
      "    fork = 'fork ran'\n"
      "except OSError as e:\n"
      "    fork = 'fork refused: ' + e.strerror\n"
      "with open('full.tmp', 'w') as f:\n"
      "    f.write('%d %s' % (n, fork))\n"
      "os.rename('full.tmp', 'full.txt')\n"
      "while not os.path.exists('release'):\n"
      "    time.sleep(0.1)\n"
      "hold.set()\n"
      "print('released')\n";
  ASSERT_TRUE(fs::WriteFile(project_ + "/fill.py", fill, 0644));
  ASSERT_TRUE(c->SendBinary(hub::ToolFrame("fill", "shell", "shell", m,
                                           json{{"command", "/usr/bin/python3 fill.py"}, {"timeout", 120}})));
  std::string full;
  ASSERT_TRUE(Eventually(
      [&] {
        full = fs::ReadFile(project_ + "/full.txt").value_or("");
        return !full.empty();
      },
      60s))
      << r.Log();
  std::cerr << "filled: " << full << "\n";
  int threads = std::atoi(full.c_str());
  EXPECT_GT(threads, kMissionPidsMax - 64) << full;
  EXPECT_LT(threads, kMissionPidsMax) << full;
  EXPECT_THAT(full, HasSubstr("fork refused: Resource temporarily unavailable"));
  // The mission's next command cannot start; the runner and another mission go on.
  EXPECT_THAT(Shell(*c, "p3", m, "echo no room"), Not(HasSubstr("no room"))) << r.Log();
  EXPECT_EQ(Call(*c, "e1", "echo", json{{"message", "runner"}, {"mission_id", m}}, 20s), "Echo: runner");
  EXPECT_EQ(Shell(*c, "o1", "m-other", "echo other"), "other");
  ASSERT_TRUE(fs::WriteFile(project_ + "/release", "", 0644));
  EXPECT_TRUE(Eventually([&] { return Shell(*c, "p4", m, "echo room again") == "room again"; }, 60s)) << r.Log();
  r.Stop(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(TwoModes, BoundsEndToEnd, ::testing::Values(kModes[1], kModes[0]),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ferrow
