#pragma once
// Shared set-up of the tests against the real Chromium: a private TMPDIR
// and cache directory (the runner's state directory, where the profiles
// live, so the profile directories of parallel test programs never meet), a
// loopback page server; waits go through support/eventually.h.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "browser/manager.h"
#include "http_server.h"
#include "support/eventually.h"

namespace ferrow::testing {

inline bool GroupGone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

// The children of every thread of `pid`.
inline std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    auto s = fs::ReadFile(t.path().string() + "/children");
    if (!s) continue;
    std::istringstream in(*s);
    for (pid_t c; in >> c;) out.push_back(c);
  }
  return out;
}

// The files (anything but a directory) below `dir`, relative to it, sorted;
// none when `dir` is missing.
inline std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_directory(ec)) out.push_back(it->path().lexically_relative(dir));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class BrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Short: the browser's process singleton names a socket below it.
    char tmpl[] = "/tmp/fbt-XXXXXX";
    char* made = mkdtemp(tmpl);
    ASSERT_NE(made, nullptr);
    tmpdir_ = made;
    setenv("TMPDIR", made, 1);
    setenv("XDG_CACHE_HOME", made, 1);
  }
  static void TearDownTestSuite() { (void)fs::RemoveAll(tmpdir_); }

  void SetUp() override {
    if (!browser::findChromium()) GTEST_SKIP() << "no Chromium on this machine";
  }
  void TearDown() override {
    for (auto& m : managers_) m->Stop();
    managers_.clear();
    run_.cancel();
  }

  std::shared_ptr<browser::Manager> Launch(const std::string& mission = "", browser::ManagerTimeouts t = {}) {
    // FERROW_TEST_DEBUG=1 shows the manager's log on standard error.
    log::Logger lg = getenv("FERROW_TEST_DEBUG") ? log::Logger(log::Format::kConsole, log::Level::kDebug, log::StderrSink())
                                                 : log::Logger();
    auto m = browser::NewManager(lg, mission, browser::NewTargetConsoleBuffers(500),
                                 browser::NewTargetNetworkBuffers(200), t);
    auto st = m->Start(run_);
    EXPECT_TRUE(st) << st.error().message();
    managers_.push_back(m);
    return m;
  }

  // Sends Page.navigate on the browser-wide active tab. A new tab's first
  // command waits for its defaults, that is for its renderer to start: a
  // loaded machine takes its time.
  static bool Navigate(browser::Manager& m, const std::string& url) {
    auto r = m.SendCDP(Context().with_timeout(std::chrono::seconds(60)), "Page.navigate", json{{"url", url}}, "");
    return r && r->find("frameId") != std::string::npos;
  }

  // The tab defaults reach a new tab in the background, so the first loads
  // may go uncaptured: navigates again until `captured` holds.
  static bool NavigateUntil(browser::Manager& m, const std::string& url, const std::function<bool()>& captured) {
    return Eventually([&] {
      Navigate(m, url);
      return Eventually(captured, std::chrono::seconds(2));
    });
  }

  static inline std::string tmpdir_;
  Context run_ = Context().child();
  HttpServer server_;
  std::vector<std::shared_ptr<browser::Manager>> managers_;
};

}  // namespace ferrow::testing
