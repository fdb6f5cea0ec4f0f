// The runner binary with --enable-browser under its sandbox, --overlay and
// --worktree, as an attacker holding a mission's tool requests would try it:
// the launched browser's DevTools is reached by no mission process (no port,
// no port file, no profile to read, no descriptor of its pipes), a download
// the mission asks for never lands in the real project, and the mission
// still drives its own page.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "base/process.h"
#include "base/text.h"
#include "browser_fixture.h"
#include "hub/server.h"
#include "support/runner_process.h"

namespace ferrow::browser {
namespace {

using namespace std::chrono_literals;
using testing::Children;
using testing::Eventually;
using testing::kRunnerWait;

constexpr const char* kKey = "fhrun_browser_confinement_key_01";

std::string Unsupported(bool isolated) {
  if (testing::RunnerBinary().empty()) return "FERROW_RUNNER_BIN does not name the runner binary";
  if (!isolated) return "";
  if (::geteuid() != 0) return "needs root for mount namespaces and fuse-overlayfs";
  if (!LookPath("fuse-overlayfs") || !fs::Exists("/dev/fuse")) return "fuse-overlayfs or /dev/fuse missing";
  return "";
}

// The inodes of the sockets that the processes of group `pgid` hold.
std::set<std::string> SocketsOfGroup(pid_t pgid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& p : std::filesystem::directory_iterator("/proc", ec)) {
    pid_t pid = std::atoi(p.path().filename().c_str());
    if (pid <= 0 || ::getpgid(pid) != pgid) continue;
    for (const auto& fd : std::filesystem::directory_iterator(p.path() / "fd", ec)) {
      std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (target.starts_with("socket:[")) out.insert(target.substr(8, target.size() - 9));
    }
  }
  return out;
}

// The inodes of the TCP sockets that listen, from the kernel's tables.
std::set<std::string> ListeningInodes() {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto t = fs::ReadFile(table);
    if (!t) continue;
    std::istringstream in(*t);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::vector<std::string> f;
      for (std::string w; row >> w;) f.push_back(w);
      if (f.size() > 9 && f[3] == "0A") out.insert(f[9]);  // 0A: LISTEN
    }
  }
  return out;
}


struct Mode {
  const char* name;
  std::vector<std::string> flags;
  bool isolated;
};
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class BrowserConfinementTest : public testing::BrowserTest, public ::testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    if (IsSkipped()) return;
    if (auto why = Unsupported(GetParam().isolated); !why.empty()) GTEST_SKIP() << why;
    char tmpl[] = "/tmp/ferrow-bc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The runner's state directory where a user's is: outside the temporary
    // directory and the project, which missions reach (short: the browser
    // names a socket below it).
    char state[] = "/var/tmp/fbc-XXXXXX";
    ASSERT_NE(mkdtemp(state), nullptr);
    state_ = state;
    project_ = root_ + "/proj";
    ASSERT_TRUE(fs::MkdirAll(project_, 0755));
    ASSERT_TRUE(fs::WriteFile(project_ + "/a.txt", "a\n", 0644));
    auto git = [&](const std::string& args) {
      return std::system(("git -C " + project_ + " " + args + " >/dev/null 2>&1").c_str());
    };
    ASSERT_EQ(git("init -q -b main"), 0);
    ASSERT_EQ(git("-c user.email=t@x.invalid -c user.name=T commit -q --allow-empty -m base"), 0);
    auto h = hub::Hub::Start();
    ASSERT_TRUE(h) << h.error().message();
    hub_ = std::move(*h);
  }
  void TearDown() override {
    // The runner ends its browser, group and all, before the directories
    // the browser writes go.
    if (runner_) {
      runner_->Stop(SIGTERM);
      if (browser_ > 0) EXPECT_TRUE(Eventually([&] { return testing::GroupGone(browser_); }, kRunnerWait));
    }
    runner_.reset();
    if (!root_.empty()) (void)fs::RemoveAll(root_);
    if (!state_.empty()) (void)fs::RemoveAll(state_);
    BrowserTest::TearDown();
  }

  // Starts the runner with the browser and waits for its hello (the browser
  // is up by then).
  std::shared_ptr<hub::HubConn> Connect() {
    std::vector<std::string> args = GetParam().flags;
    args.insert(args.end(), {"--enable-browser", "--no-update"});
    runner_ = std::make_unique<testing::RunnerProcess>();
    std::vector<std::string> env = {
        "FERROW_CONNECT=ferrowhub://connect?api_key=" + std::string(kKey) + "&server=" + hub_->URL(),
        "FERROW_RUNNER_KEY_FILE=" + root_ + "/key", "XDG_CACHE_HOME=" + state_};
    EXPECT_TRUE(runner_->Start(args, env, project_));
    auto c = hub_->Accept(kRunnerWait);
    EXPECT_NE(c, nullptr) << runner_->Log();
    if (c == nullptr) return nullptr;
    EXPECT_TRUE(Eventually(
        [&] {
          auto m = c->Next(100ms);
          return m && m->kind == net::MessageKind::kText;
        },
        kRunnerWait, 0ms));
    return c;
  }
  pid_t BrowserOf(pid_t runner) {
    for (pid_t c : Children(runner)) {
      auto comm = fs::ReadFile("/proc/" + std::to_string(c) + "/comm");
      if (comm && comm->starts_with("chrom")) return browser_ = c;
    }
    return 0;
  }
  // The answer's text, or "ERROR: ..." for a tool error.
  std::string Tool(hub::HubConn& c, const std::string& skill, json args) {
    args["mission_id"] = "m1";
    auto r = hub::CallTool(c, "t" + std::to_string(++calls_), skill, args, 60s);
    if (!r) return "CALL FAILED: " + r.error().message();
    if (r->contains("error") && !(*r)["error"].is_null() && (*r)["error"] != "") {
      return "ERROR: " + (*r)["error"].get<std::string>();
    }
    return (*r)["result"][0]["text"].get<std::string>();
  }
  std::string Shell(hub::HubConn& c, const std::string& cmd) { return Tool(c, "shell", json{{"command", cmd}}); }
  std::string Cdp(hub::HubConn& c, const std::string& method, const json& params) {
    return Tool(c, "browser_cdp", json{{"method", method}, {"params", params.dump()}});
  }

  std::string root_, state_, project_;
  std::unique_ptr<hub::Hub> hub_;
  std::unique_ptr<testing::RunnerProcess> runner_;
  int calls_ = 0;
  pid_t browser_ = 0;
};

TEST_P(BrowserConfinementTest, NoMissionProcessReachesTheBrowsersDevTools) {
  auto c = Connect();
  ASSERT_NE(c, nullptr);
  pid_t browser = BrowserOf(runner_->proc().pid());
  ASSERT_GT(browser, 0) << runner_->Log();

  // No socket of the browser's listens: there is no port to scan for.
  std::set<std::string> listening = ListeningInodes();
  for (const auto& s : SocketsOfGroup(browser)) EXPECT_EQ(listening.count(s), 0u) << "the browser listens on socket " << s;

  // A mission's shell finds no port file and no profile to read, in the
  // profile's place or where it used to be, and cannot open the browser's
  // descriptors (its command pipe).
  std::string profile = state_ + "/ferrow-runner/ferrow-browser", old = tmpdir_ + "/ferrow-browser";
  std::string b = std::to_string(browser);
  std::string probe =
      "for p in " + profile + " " + old + "; do "
      "cat $p/DevToolsActivePort >/dev/null 2>&1 && echo \"port file read: $p\"; "
      "ls $p >/dev/null 2>&1 && echo \"profile listed: $p\"; "
      "cat $p/Default/Preferences >/dev/null 2>&1 && echo \"profile read: $p\"; done; "
      "( : >/proc/" + b + "/fd/3 ) 2>/dev/null && echo 'browser command pipe opened'; "
      "( : </proc/" + b + "/fd/4 ) 2>/dev/null && echo 'browser answer pipe opened'; "
      "echo done";
  // (Under the sandbox this holds once a mission's processes run in a
  // Landlock domain of their own, nested under the runner's beside the
  // browser's: in the runner's own domain they could trace the browser.)
  EXPECT_EQ(Shell(*c, probe), "done");
  ASSERT_TRUE(fs::Exists(profile + "/Default")) << "the probe looked in the wrong place";
  // The shell holds no descriptor of the runner's beyond its standard
  // streams (listed from a child: the shell itself opens nothing for it).
  std::string fds = Shell(*c, "ls /proc/$$/fd; true");
  EXPECT_EQ(fds, "0\n1\n2");
}

TEST_P(BrowserConfinementTest, DownloadsNeverLandInTheProjectAndTheMissionsPageWorks) {
  server_.Add("/page", {"text/html", "<html><title>mine</title><body>mission page</body></html>"});
  server_.Add("/x.wasm", {"application/octet-stream", "not a plug-in"});
  auto c = Connect();
  ASSERT_NE(c, nullptr);
  ASSERT_GT(BrowserOf(runner_->proc().pid()), 0) << runner_->Log();

  // The mission drives its own page.
  std::string nav = Cdp(*c, "Page.navigate", json{{"url", server_.URL("/page")}});
  EXPECT_NE(nav.find("frameId"), std::string::npos) << nav;
  ASSERT_TRUE(Eventually([&] {
    std::string r = Cdp(*c, "Runtime.evaluate", json{{"expression", "document.title + ':' + document.body.innerText"},
                                                      {"returnByValue", true}});
    return r.find("\"value\":\"mine:mission page\"") != std::string::npos;
  })) << runner_->Log();

  // The attack: a download behaviour that names the project's plug-in
  // directory, then a download of a plug-in.
  std::string plugins = project_ + "/.ferrow-plugins";
  std::string set = Cdp(*c, "Page.setDownloadBehavior", json{{"behavior", "allow"}, {"downloadPath", plugins}});
  EXPECT_TRUE(set.starts_with("ERROR: Page.setDownloadBehavior refused: downloadPath")) << set;
  Cdp(*c, "Page.navigate", json{{"url", server_.URL("/x.wasm")}});
  // The download lands in the mission's own directory, which its shell sees.
  std::string shown = GetParam().isolated ? project_ + "/.ferrow-downloads" : tmpdir_ + "/ferrow-downloads/m1";
  std::string seen;
  ASSERT_TRUE(Eventually([&] {
    seen = Shell(*c, "cat " + shown + "/x.wasm 2>/dev/null; cat " + plugins + "/x.wasm 2>/dev/null; true");
    return !seen.empty() || fs::Exists(plugins + "/x.wasm");
  })) << runner_->Log();
  EXPECT_EQ(seen, "not a plug-in");
  EXPECT_FALSE(fs::Exists(plugins)) << "the download reached the real project";
  if (GetParam().isolated) {
    EXPECT_FALSE(fs::Exists(project_ + "/.ferrow-downloads")) << "the mission's directory is in the real project";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, BrowserConfinementTest,
                         ::testing::Values(Mode{"sandbox", {}, false}, Mode{"overlay", {"--overlay"}, true},
                                           Mode{"worktree", {"--worktree"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ferrow::browser
