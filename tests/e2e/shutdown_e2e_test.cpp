// Shutdown with a tool that ignores its cancellation: the real binary reads a
// file on a stalled mount (a FUSE daemon that was stopped, so the read blocks
// in the kernel) when SIGTERM arrives. Both modes end within their bound
// with their own exit status, and the cut tool is never reported as done.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "base/shared_root.h"
#include "hub/server.h"
#include "shutdown/signals.h"
#include "support/eventually.h"
#include "support/runner_process.h"
#include "support/temp_dir.h"

namespace ferrow {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "fhrun_e2e_shutdown_key_0001";

// Whether every thread of `pid` is in one of the kernel's `states` (the
// third field of /proc/<pid>/task/<tid>/stat); false when none is left.
bool AllThreadsIn(pid_t pid, std::string_view states) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  size_t seen = 0;
  for (const auto& t : std::filesystem::directory_iterator(dir, ec)) {
    ++seen;
    auto stat = fs::ReadFile(t.path().string() + "/stat");
    if (!stat) continue;  // the thread has gone
    size_t close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return false;
    if (states.find((*stat)[close + 2]) == std::string_view::npos) return false;
  }
  return seen > 0;
}

// A fuse-overlayfs mount whose daemon can be stopped: every request that
// reaches the daemon afterwards waits until it runs again.
class StalledMount {
 public:
  ~StalledMount() {
    if (!daemon_) return;
    daemon_->Signal(SIGCONT);
    ProcessOptions o;
    o.argv = {"fusermount3", "-u", "-z", point_};
    (void)RunCollect(o);
    daemon_->Signal(SIGKILL);
    daemon_->Wait();
  }
  Status Mount(const std::string& dir) {
    point_ = dir + "/mnt";
    for (const char* d : {"/lower", "/upper", "/work", "/mnt"}) {
      if (auto s = fs::MkdirAll(dir + d, 0755); !s) return s;
    }
    if (auto s = fs::WriteFile(dir + "/lower/a.txt", "alpha\n", 0644); !s) return s;
    ProcessOptions o;
    o.argv = {"fuse-overlayfs", "-f", "-o",
              "lowerdir=" + dir + "/lower,upperdir=" + dir + "/upper,workdir=" + dir + "/work", point_};
    auto p = Process::Start(o);
    if (!p) return Fail(p.error());
    daemon_ = *p;
    if (testing::Eventually([&] { return !MountsBelow(point_).empty(); }, testing::kRunnerWait)) return {};
    return Failf("fuse-overlayfs did not mount {}", point_);
  }
  // Stops the daemon and waits until each of its threads has stopped, so no
  // later request is taken in.
  bool Stall() {
    daemon_->Signal(SIGSTOP);
    return testing::Eventually([&] { return AllThreadsIn(daemon_->pid(), "T"); }, 5s, 5ms);
  }
  void Resume() { daemon_->Signal(SIGCONT); }
  const std::string& point() const { return point_; }

 private:
  std::shared_ptr<Process> daemon_;
  std::string point_;
};

enum class Mode { kRunner, kMission };

class ShutdownEndToEnd : public testing::TempDirTest, public ::testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (testing::RunnerBinary().empty()) GTEST_SKIP() << "FERROW_RUNNER_BIN does not name the runner binary";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount fuse-overlayfs";
    if (!LookPath("fuse-overlayfs") || !fs::Exists("/dev/fuse")) GTEST_SKIP() << "fuse-overlayfs or /dev/fuse missing";
    auto h = hub::Hub::Start();
    ASSERT_TRUE(h) << h.error().message();
    hub_ = std::move(*h);
  }
  std::unique_ptr<hub::Hub> hub_;
};

TEST_P(ShutdownEndToEnd, ToolBlockedInTheKernelDoesNotHoldTheExit) {
  StalledMount mount;
  ASSERT_TRUE(mount.Mount(dir_));
  const bool runner_mode = GetParam() == Mode::kRunner;
  std::vector<std::string> args = {"--no-update"};
  std::vector<std::string> env = {"FERROW_RUNNER_KEY_FILE=" + dir_ + "/state/key"};
  if (runner_mode) {
    env.push_back("FERROW_CONNECT=ferrowhub://connect?api_key=" + std::string(kKey) + "&server=" + hub_->URL());
  } else {
    args.insert(args.end(), {"--mission-id", "m-stall", "--auth", kKey, "--server", hub_->URL("")});
  }
  testing::RunnerProcess r;
  ASSERT_TRUE(r.Start(args, env, dir_));
  auto conn = hub_->Accept(testing::kRunnerWait);
  ASSERT_NE(conn, nullptr) << r.Log();
  // The link works before the mount stalls.
  auto echo = hub::CallTool(*conn, "e1", "echo", json{{"message", "up"}}, testing::kRunnerWait);
  ASSERT_TRUE(echo) << echo.error().message() << r.Log();

  ASSERT_TRUE(mount.Stall());
  ASSERT_TRUE(conn->SendBinary(hub::ToolFrame("stuck", "read_file", "read_file", "m-stall",
                                              json{{"path", mount.point() + "/a.txt"}})));
  ASSERT_TRUE(r.WaitLines("🔧 Executing", 2, testing::kRunnerWait)) << r.Log();
  std::this_thread::sleep_for(300ms);  // the read reaches the stopped daemon

  // The process has ended once its main thread has exited: the thread that
  // waits on the stopped daemon cannot leave the kernel before it answers
  // (as on a hard-mounted network share), and the process is reaped then.
  const pid_t pid = r.proc().pid();
  auto t0 = std::chrono::steady_clock::now();
  r.proc().Signal(SIGTERM);
  std::chrono::milliseconds took = 2 * shutdown::kWatchdogDelay;
  for (auto end = t0 + 2 * shutdown::kWatchdogDelay; std::chrono::steady_clock::now() < end;) {
    auto main = fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = main ? main->rfind(')') : std::string::npos;
    if (close == std::string::npos || close + 2 >= main->size() || (*main)[close + 2] == 'Z') {
      took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  mount.Resume();
  int st = r.Stop(0);  // reaps it and collects the rest of the log

  std::string log = r.Log();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << log;
  // Runner mode: out before its watchdog would end it with 1.
  EXPECT_LT(took, shutdown::kWatchdogDelay) << log;
  EXPECT_FALSE(r.Line("Shutdown watchdog fired: the process did not exit cleanly; stacks of all threads follow").is_object());
  json left = r.Line("Tools still running at shutdown, exiting without them");
  ASSERT_TRUE(left.is_object()) << log;
  EXPECT_EQ(left["running"], 1);
  // The cut read is neither logged nor answered as a success.
  for (const auto& line : r.Lines("✅ Tool execution successful")) {
    EXPECT_NE(line["tool_id"], "stuck") << log;
  }
  while (auto m = conn->Next(100ms)) {
    if (m->kind != net::MessageKind::kBinary) continue;
    auto reply = hub::ParseReply(m->data);
    if (reply && reply->type == 101) EXPECT_NE(reply->payload.value("tool_id", ""), "stuck") << reply->payload.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ShutdownEndToEnd, ::testing::Values(Mode::kRunner, Mode::kMission),
                         [](const auto& info) { return info.param == Mode::kRunner ? "Runner" : "Mission"; });

}  // namespace
}  // namespace ferrow
