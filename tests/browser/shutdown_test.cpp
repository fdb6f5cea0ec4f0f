// The runner binary with --enable-browser: the browser it launched is gone,
// group and all, once the runner has ended on SIGTERM.
#include <signal.h>

#include <filesystem>
#include <sstream>

#include "base/process.h"
#include "base/text.h"
#include "browser_fixture.h"
#include "hub/server.h"

namespace ferrow::browser {
namespace {

using namespace std::chrono_literals;
using testing::BrowserTest;
using testing::Eventually;
using testing::Children;
using testing::GroupGone;


// Reads the process name the kernel keeps in /proc/<pid>/comm, trimmed of its newline. A process
// that is gone or unreadable gives "", which matches no name prefix below.
std::string Comm(pid_t pid) {
  auto s = fs::ReadFile("/proc/" + std::to_string(pid) + "/comm");
  return s ? std::string(text::TrimSpace(*s)) : "";
}

using RunnerBinaryTest = BrowserTest;

TEST_F(RunnerBinaryTest, NoBrowserProcessIsLeftAfterShutdown) {
  const char* bin = std::getenv("FERROW_RUNNER_BIN");
  if (bin == nullptr || !fs::Exists(bin)) GTEST_SKIP() << "FERROW_RUNNER_BIN is not set (run under ctest)";
  auto hub = hub::Hub::Start();
  ASSERT_TRUE(hub);
  ProcessOptions po;
  po.argv = {bin, "--enable-browser"};
  // The connect string points the runner at the in-process hub. The key file and TMPDIR keep the
  // runner's files inside the fixture's temporary directory.
  po.env_add = {"FERROW_CONNECT=ferrowhub://connect?api_key=fhrun_test_key_000000&server=" + (*hub)->URL(),
                "FERROW_RUNNER_KEY_FILE=" + tmpdir_ + "/key", "TMPDIR=" + tmpdir_};
  po.group = ProcessGroup::kNewGroup;
  auto p = Process::Start(po);
  ASSERT_TRUE(p) << p.error().message();
  // The browser starts before the runner connects: by the hello it is up.
  auto conn = (*hub)->Accept(30s);
  ASSERT_TRUE(conn);
  bool hello = false;
  // Next returns nothing on timeout or close, which ends the loop with hello still false.
  while (auto m = conn->Next(30s)) {
    if (m->kind == net::MessageKind::kText) {
      hello = true;
      break;
    }
  }
  ASSERT_TRUE(hello);
  pid_t browser = 0;
  for (pid_t c : Children((*p)->pid())) {
    // The last child whose name starts with "chrom" is kept; browser stays 0 if none does.
    if (Comm(c).starts_with("chrom")) browser = c;
  }
  ASSERT_GT(browser, 0) << "no browser child of the runner";
  // A group leader's group id equals its pid, which is what lets GroupGone below check the
  // browser's whole group.
  EXPECT_EQ(::getpgid(browser), browser) << "the browser has a group of its own";

  (*p)->Signal(SIGTERM);
  int status = (*p)->Wait();
  // Wait gives the raw wait status, so either a normal exit or death by a signal passes.
  EXPECT_TRUE(WIFEXITED(status) || WIFSIGNALED(status));
  EXPECT_TRUE(Eventually([&] { return GroupGone(browser); }, 10s)) << "browser left after shutdown";
}

}  // namespace
}  // namespace ferrow::browser
