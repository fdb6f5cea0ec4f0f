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
    // The download directories of missions without a view outlive a runner.
    (void)fs::RemoveAll(tmpdir_ + "/ferrow-downloads");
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
      if (browser_ > 0) {
        EXPECT_TRUE(Eventually([&] { return testing::GroupGone(browser_); }, kRunnerWait));
      }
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
  std::string Tool(hub::HubConn& c, const std::string& skill, json args, const std::string& mission = "m1") {
    args["mission_id"] = mission;
    auto r = hub::CallTool(c, "t" + std::to_string(++calls_), skill, args, 60s);
    if (!r) return "CALL FAILED: " + r.error().message();
    if (r->contains("error") && !(*r)["error"].is_null() && (*r)["error"] != "") {
      return "ERROR: " + (*r)["error"].get<std::string>();
    }
    return (*r)["result"][0]["text"].get<std::string>();
  }
  std::string Shell(hub::HubConn& c, const std::string& cmd, const std::string& mission = "m1") {
    return Tool(c, "shell", json{{"command", cmd}}, mission);
  }
  std::string Cdp(hub::HubConn& c, const std::string& method, const json& params, const std::string& mission = "m1") {
    return Tool(c, "browser_cdp", json{{"method", method}, {"params", params.dump()}}, mission);
  }
  // The mission's download directory as its own shell names it.
  std::string Shown(const std::string& mission) const {
    return GetParam().isolated ? project_ + "/.ferrow-downloads" : tmpdir_ + "/ferrow-downloads/" + mission;
  }
  // What lies in the runner's staging of downloads (nothing once every
  // download has been dealt with).
  std::vector<std::string> Staged() const {
    return testing::FilesBelow(state_ + "/ferrow-runner/ferrow-browser/ferrow-downloads");
  }
  // The first line of the runner's log with `msg` whose `key` is `value`.
  json LogLine(const std::string& msg, const std::string& key, const std::string& value) {
    for (auto& l : runner_->Lines(msg)) {
      if (l.value(key, "") == value) return l;
    }
    return json();
  }
  // Opens the mission's browser context (and with it its download
  // directory) on a page of its own, and waits until the page is the tab's
  // document: a download that starts while the tab is still between two
  // documents goes unannounced by the browser (and so lands under its
  // guid).
  void OpenPage(hub::HubConn& c, const std::string& mission = "m1") {
    server_.Add("/page", {"text/html", "<html><title>mine</title><body>mission page</body></html>"});
    std::string nav = Cdp(c, "Page.navigate", json{{"url", server_.URL("/page")}}, mission);
    EXPECT_NE(nav.find("frameId"), std::string::npos) << nav;
    EXPECT_TRUE(Eventually([&] {
      std::string r = Cdp(c, "Runtime.evaluate",
                          json{{"expression", "document.title + ':' + document.readyState"}, {"returnByValue", true}},
                          mission);
      return r.find("\"value\":\"mine:complete\"") != std::string::npos;
    })) << runner_->Log();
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

// A mission's page reads no file: not the profile, not the staging of every
// mission's downloads, not another mission's download while it arrives, not
// what the mission's own shell cannot read (/opt under isolation). Neither
// a command of the mission's nor the page itself (a navigation of its own,
// a window it opens, a redirect) gets it there, and its own pages still
// work.
TEST_P(BrowserConfinementTest, AMissionsPageReadsNoFileOfTheProfileOrAnotherMissionsDownload) {
  auto gate = std::make_shared<testing::Gate>();
  server_.Add("/b-slow", {"application/octet-stream", std::string(64 * 1024, 'b'), 200, "", 4, false, gate});
  auto c = Connect();
  ASSERT_NE(c, nullptr);
  OpenPage(*c, "m1");
  OpenPage(*c, "m2");
  // B's download arrives, held after its first piece.
  Cdp(*c, "Page.navigate", json{{"url", server_.URL("/b-slow")}}, "m2");
  std::vector<std::string> staged;
  ASSERT_TRUE(Eventually([&] {
    staged = Staged();
    return staged.size() == 1 && staged[0].ends_with(".crdownload");
  }, kRunnerWait)) << text::Join(Staged(), " ") << runner_->Log();
  std::string browser = state_ + "/ferrow-runner/ferrow-browser";
  std::string staging = browser + "/ferrow-downloads";

  const std::vector<std::string> files = {
      "file://" + staging + "/",
      "file://" + staging + "/" + staged[0],
      "file://" + browser + "/Local%20State",
      "FILE://" + browser + "/Default/Preferences",
      "view-source:file://" + browser + "/Local%20State",
      "file:///opt/",
  };
  for (const auto& url : files) {
    std::string nav = Cdp(*c, "Page.navigate", json{{"url", url}}, "m1");
    EXPECT_TRUE(nav.starts_with("ERROR: ") && text::Contains(nav, "is refused")) << url << ": " << nav;
    std::string tab = Cdp(*c, "Target.createTarget", json{{"url", url}}, "m1");
    EXPECT_TRUE(tab.starts_with("ERROR: ") && text::Contains(tab, "is refused")) << url << ": " << tab;
  }
  // The page itself: the browser refuses its redirects to a file, and its
  // navigations and windows to one before they begin (in the page's own
  // process, while the script that asks runs).
  std::string local = "file://" + staging + "/" + staged[0];
  server_.Add("/to-file", {"text/html", "", 302, "Location: " + local + "\r\n"});
  // (Page.navigate answers once the navigation has committed or failed.)
  Cdp(*c, "Page.navigate", json{{"url", server_.URL("/to-file")}}, "m1");
  std::string after = Cdp(*c, "Runtime.evaluate", json{{"expression", "location.href"}, {"returnByValue", true}}, "m1");
  EXPECT_FALSE(text::Contains(after, "file:")) << after;
  OpenPage(*c, "m1");
  Cdp(*c, "Runtime.evaluate", json{{"expression", "window.open('" + local + "'); location.href = '" + local + "'"}},
      "m1");
  std::string href = Cdp(*c, "Runtime.evaluate", json{{"expression", "location.href"}, {"returnByValue", true}}, "m1");
  EXPECT_TRUE(text::Contains(href, server_.URL("/page"))) << href;
  std::string targets = Cdp(*c, "Target.getTargets", json::object(), "m1");
  EXPECT_FALSE(text::Contains(targets, "file:")) << targets;

  // B's download lands in B's directory alone, and A's page still works.
  gate->Open();
  ASSERT_TRUE(Eventually([&] { return Staged().empty(); })) << text::Join(Staged(), " ");
  EXPECT_EQ(Shell(*c, "ls " + Shown("m2") + "; true", "m2"), "b-slow");
  EXPECT_EQ(Shell(*c, "ls " + Shown("m1") + " 2>/dev/null; true", "m1"), "");
  std::string title = Cdp(*c, "Runtime.evaluate", json{{"expression", "document.title"}, {"returnByValue", true}}, "m1");
  EXPECT_TRUE(text::Contains(title, "\"value\":\"mine\"")) << title;
}

// A mission that swapped its download directory for a link: one into
// another mission's view is refused (that view stays untouched), one inside
// its own view is followed there.
TEST_P(BrowserConfinementTest, ADownloadFollowsNoLinkIntoAnotherMissionsView) {
  if (!GetParam().isolated) GTEST_SKIP() << "missions without a view of their own share the temporary directory";
  auto c = Connect();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(Shell(*c, "echo m2 > b.txt && cat b.txt", "m2"), "m2");
  bool overlay = GetParam().name == std::string("overlay");
  json made = LogLine(overlay ? "Created overlay for mission" : "Created worktree for mission", "mission_id", "m2");
  ASSERT_TRUE(made.is_object()) << runner_->Log();
  std::string other = made.value(overlay ? "merged" : "worktree", "");
  ASSERT_TRUE(fs::Exists(other + "/b.txt")) << other;
  const std::string before = Shell(*c, "ls -A | LC_ALL=C sort", "m2");
  OpenPage(*c);

  struct Case {
    const char* name;
    std::string link;    // what .ferrow-downloads becomes
    std::string lands;   // where the download shows to the mission; "" when refused
  } cases[] = {
      {"into another mission's view", other, ""},
      {"inside its own view", "sub", project_ + "/sub"},
  };
  int n = 0;
  for (const auto& k : cases) {
    std::string file = "x" + std::to_string(++n) + ".bin";
    server_.Add("/" + file, {"application/octet-stream", "bytes of m1"});
    EXPECT_EQ(Shell(*c, "rm -rf .ferrow-downloads && mkdir -p sub && ln -s " + k.link +
                            " .ferrow-downloads && readlink .ferrow-downloads"),
              k.link)
        << k.name;
    Cdp(*c, "Page.navigate", json{{"url", server_.URL("/" + file)}});
    if (!k.lands.empty()) {
      EXPECT_TRUE(Eventually([&] { return Shell(*c, "cat " + k.lands + "/" + file + "; true") == "bytes of m1"; },
                             testing::kEventuallyLimit, 100ms))
          << k.name << "\n" << runner_->Log();
    } else {
      // Refused with the reason, or (the fault) written into the other view.
      ASSERT_TRUE(Eventually([&] {
        return LogLine("Download refused", "mission_id", "m1").is_object() || fs::Exists(other + "/" + file);
      })) << k.name << "\n" << runner_->Log();
      EXPECT_FALSE(fs::Exists(other + "/" + file)) << k.name << ": the download reached the other mission's view";
      EXPECT_EQ(Shell(*c, "ls -A | LC_ALL=C sort", "m2"), before) << k.name;
      json refused = LogLine("Download refused", "mission_id", "m1");
      EXPECT_NE(refused.value("error", "").find("symbolic link leads outside the mission's view"), std::string::npos)
          << refused.dump();
    }
    EXPECT_TRUE(Eventually([&] { return Staged().empty(); })) << k.name << ": " << text::Join(Staged(), " ");
  }
}

// The browser writes a download into the runner's own staging; the mission's
// directory shows nothing of it until it is whole, then the file under the
// name the server suggested (a second one of that name beside it).
TEST_P(BrowserConfinementTest, ADownloadShowsInTheMissionsDirectoryOnlyWhenWhole) {
  auto gate = std::make_shared<testing::Gate>();
  const std::string piece(64 * 1024, 'r');
  const std::string disposition = "Content-Disposition: attachment; filename=\"report.txt\"\r\n";
  server_.Add("/report", {"application/octet-stream", piece, 200, disposition, 4, false, gate});
  server_.Add("/again", {"application/octet-stream", "second", 200, disposition});
  auto c = Connect();
  ASSERT_NE(c, nullptr);
  OpenPage(*c);
  std::string shown = Shown("m1");

  Cdp(*c, "Page.navigate", json{{"url", server_.URL("/report")}});
  ASSERT_TRUE(Eventually([&] { return !Staged().empty(); })) << "nothing staged\n"
                                                              << Shell(*c, "ls -lA " + shown) << runner_->Log();
  EXPECT_EQ(Shell(*c, "ls -A " + shown), "");
  gate->Open();
  EXPECT_TRUE(Eventually([&] { return Shell(*c, "wc -c < " + shown + "/report.txt; true") == "262144"; },
                         testing::kEventuallyLimit, 100ms))
      << runner_->Log();
  Cdp(*c, "Page.navigate", json{{"url", server_.URL("/again")}});
  EXPECT_TRUE(Eventually([&] { return Shell(*c, "cat '" + shown + "/report (1).txt'; true") == "second"; },
                         testing::kEventuallyLimit, 100ms))
      << runner_->Log();
  EXPECT_EQ(Shell(*c, "ls -A " + shown + " | LC_ALL=C sort"), "report (1).txt\nreport.txt");
  EXPECT_TRUE(Eventually([&] { return Staged().empty(); })) << text::Join(Staged(), " ");
}

// A download larger than the limit is canceled: nothing of it stays in the
// mission's directory or the staging.
TEST_P(BrowserConfinementTest, ADownloadOverTheLimitIsCanceledAndLeavesNothing) {
  const std::string mib(1 << 20, 'h');
  server_.Add("/huge", {"application/octet-stream", mib, 200, "", kMaxDownloadBytes / mib.size() + 1});
  auto c = Connect();
  ASSERT_NE(c, nullptr);
  OpenPage(*c);
  std::string shown = Shown("m1");
  Cdp(*c, "Page.navigate", json{{"url", server_.URL("/huge")}});
  // Canceled with the reason (or, when it ended before the cancel, refused
  // with it), or (the fault) written into the mission's directory.
  auto stopped = [&] {
    for (const char* msg : {"Download canceled", "Download refused"}) {
      if (json l = LogLine(msg, "mission_id", "m1"); l.is_object()) return l;
    }
    return json();
  };
  ASSERT_TRUE(Eventually([&] { return stopped().is_object() || !Shell(*c, "ls -A " + shown).empty(); },
                         testing::kEventuallyLimit, 100ms))
      << runner_->Log();
  EXPECT_EQ(Shell(*c, "ls -A " + shown), "");
  EXPECT_NE(stopped().value("error", "").find("huge is larger than the limit of"), std::string::npos) << runner_->Log();
  EXPECT_TRUE(Eventually([&] { return Staged().empty(); })) << text::Join(Staged(), " ");
  EXPECT_EQ(Shell(*c, "ls -A " + shown), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, BrowserConfinementTest,
                         ::testing::Values(Mode{"sandbox", {}, false}, Mode{"overlay", {"--overlay"}, true},
                                           Mode{"worktree", {"--worktree"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ferrow::browser
