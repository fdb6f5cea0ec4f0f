// The browser manager against the real Chromium and pages on loopback.
#include <sys/stat.h>

#include <future>

#include "base/text.h"

#include "browser_fixture.h"

namespace ferrow::browser {
namespace {

using testing::BrowserTest;
using testing::Eventually;
using testing::GroupGone;

TEST(ProfileDirTest, SymlinkAndForeignDirectoriesAreRefused) {
  char tmpl[] = "/tmp/ferrow-profile-test-XXXXXX";
  std::string base = mkdtemp(tmpl);
  std::string dir = base + "/ferrow-browser/m1";
  ASSERT_TRUE(PrepareProfileDir(dir));
  struct stat st;
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::symlink("/", (base + "/ferrow-browser/link").c_str()), 0);
  auto r = PrepareProfileDir(base + "/ferrow-browser/link");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), base + "/ferrow-browser/link is a symbolic link");
  ASSERT_EQ(::mkdir((base + "/ferrow-browser/other").c_str(), 0700), 0);
  ASSERT_EQ(::chown((base + "/ferrow-browser/other").c_str(), 65534, 65534), 0);
  r = PrepareProfileDir(base + "/ferrow-browser/other");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), base + "/ferrow-browser/other belongs to another user");
  (void)fs::RemoveAll(base);
}

// The profiles live in the runner's own state directory, which no mission's
// process is given; only without one in the temporary directory.
TEST(ProfileDirTest, StateDirectoryFirstTemporaryDirectoryWithoutOne) {
  struct Case {
    const char *xdg, *home, *tmpdir, *mission, *want, *tmp;
  } cases[] = {
      {"/x/cache", "/h", "/t", "", "/x/cache/ferrow-runner/ferrow-browser", "/x/cache/ferrow-runner/ferrow-browser-tmp"},
      {nullptr, "/h", "/t", "m1", "/h/.cache/ferrow-runner/ferrow-browser/m1", "/h/.cache/ferrow-runner/ferrow-browser-tmp"},
      {"relative", nullptr, "/t", "m1", "/t/ferrow-browser/m1", "/t/ferrow-browser-tmp"},
      {nullptr, nullptr, nullptr, "", "/tmp/ferrow-browser", "/tmp/ferrow-browser-tmp"},
  };
  auto keep = [](const char* name) -> std::optional<std::string> {
    const char* v = getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  auto xdg = keep("XDG_CACHE_HOME"), home = keep("HOME"), tmpdir = keep("TMPDIR");
  auto put = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
  for (const auto& c : cases) {
    put("XDG_CACHE_HOME", c.xdg);
    put("HOME", c.home);
    put("TMPDIR", c.tmpdir);
    EXPECT_EQ(ProfileDir(c.mission), c.want);
    EXPECT_EQ(BrowserTempDir(), c.tmp);
  }
  put("XDG_CACHE_HOME", xdg ? xdg->c_str() : nullptr);
  put("HOME", home ? home->c_str() : nullptr);
  put("TMPDIR", tmpdir ? tmpdir->c_str() : nullptr);
}

// The configured mission id names one directory inside "ferrow-browser";
// one that would climb out of it or name several is refused before
// anything is made.
TEST_F(BrowserTest, MissionIdsThatLeaveTheProfileDirectoryAreRefused) {
  for (const std::string& id : std::vector<std::string>{"../escape", "..", ".", "a/b", "/abs", std::string("n\0ul", 4)}) {
    auto m = browser::NewManager(log::Logger(), id, browser::NewTargetConsoleBuffers(1),
                                 browser::NewTargetNetworkBuffers(1));
    auto st = m->Start(run_);
    ASSERT_FALSE(st) << id;
    EXPECT_TRUE(st.error().message().starts_with("failed to create user data dir: browser: invalid mission id "))
        << st.error().message();
    EXPECT_EQ(m->BrowserPID(), 0);
    m->Stop();
  }
  struct stat st;
  EXPECT_NE(::lstat((tmpdir_ + "/escape").c_str(), &st), 0);
  EXPECT_NE(::lstat((tmpdir_ + "/ferrow-browser/a").c_str(), &st), 0);
}

// The browser runs with exactly the listed arguments, in order.
TEST_F(BrowserTest, LaunchesWithTheListedArguments) {
  auto m = Launch("m7");
  pid_t pid = m->BrowserPID();
  ASSERT_GT(pid, 0);
  auto cmdline = fs::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  ASSERT_TRUE(cmdline);
  std::vector<std::string> argv;
  for (size_t i = 0; i < cmdline->size();) {
    size_t z = cmdline->find('\0', i);
    argv.push_back(cmdline->substr(i, z - i));
    i = z + 1;
  }
  std::vector<std::string> want = {
      "--remote-debugging-pipe",
      "--user-data-dir=" + tmpdir_ + "/ferrow-runner/ferrow-browser/m7",
      "--no-first-run",
      "--no-default-browser-check",
      "--no-sandbox",
      "--disable-background-networking",
      "--disable-sync",
      "--disable-translate",
      "--disable-dev-shm-usage",
      "--metrics-recording-only",
      "--safebrowsing-disable-auto-update",
      "--headless=new",
      "--disable-gpu",
      "--window-size=1280,720",
      "--disable-blink-features=AutomationControlled",
  };
  // Debian's launcher puts flags of its own first, and the browser shows its
  // switches before the address it opens: our switches end the line, the
  // page is among the arguments.
  ASSERT_GT(argv.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(argv.end() - static_cast<ptrdiff_t>(want.size()), argv.end()), want);
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "about:blank"), 1);
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--disable-component-update"), 0);
  EXPECT_EQ(ChromiumArgs("P").size(), 16u);
  EXPECT_EQ(ChromiumArgs("P").back(), "about:blank");
}

// A page of `n` scripts, each with a body of its own.
void AddScriptsPage(testing::HttpServer& server, const std::string& path, int n) {
  std::string html = "<html><body>";
  for (int i = 0; i < n; ++i) {
    std::string js = path + "/s" + std::to_string(i) + ".js";
    server.Add(js, {"text/javascript", "var v" + std::to_string(i) + " = " + std::to_string(i) + ";"});
    html += "<script src=\"" + js + "\"></script>";
  }
  server.Add(path, {"text/html", html + "</body></html>"});
}

// The requests of the tab under `path`: how many were seen from their
// start (the request event, with its method and start time), how many
// finished, and how many of those have their body. Every finished one must
// have a body.
struct Captured {
  size_t seen = 0, finished = 0, bodies = 0;
};
Captured CapturedOf(Manager& m, const std::string& tab, const std::string& path) {
  Captured c;
  auto b = m.NetworkBuffers()->Find(tab);
  if (!b) return c;
  auto found = b->Search(path, "", 0, 0, 0);
  if (!found) return c;
  for (const auto& o : *found) {
    auto e = b->Get(o.RequestID);
    if (!e) continue;
    if (e->Method == "GET" && e->StartedAt.set) ++c.seen;
    if (e->Finished && e->Status == 200) {
      ++c.finished;
      if (!e->ResponseBody.empty()) ++c.bodies;
    }
  }
  return c;
}
size_t CapturedWithBodies(Manager& m, const std::string& tab, const std::string& path) {
  return CapturedOf(m, tab, path).bodies;
}

// The very first navigation of a fresh browser, sent as soon as its tab is
// active, is captured like any later one: every request from its start,
// every body. The navigation waits for the tab's defaults to be answered;
// the first tab's renderer may still be starting, and a navigation that
// overtook them loaded its scripts unseen.
TEST_F(BrowserTest, FirstNavigationAfterStartIsCapturedWhole) {
  AddScriptsPage(server_, "/first", 8);
  // However long a loaded machine takes to start the renderer, the wait for
  // the defaults (not its deadline) is what lets the navigation through.
  browser::ManagerTimeouts t;
  t.sessionDefaults = std::chrono::seconds(60);
  auto m = Launch("", t);
  ASSERT_TRUE(Eventually([&] { return !m->ActiveTargetID().empty(); }, std::chrono::seconds(20)));
  std::string tab = m->ActiveTargetID();
  auto nav = m->SendCDP(Context().with_timeout(std::chrono::seconds(60)), "Page.navigate",
                        json{{"url", server_.URL("/first")}}, "");
  ASSERT_TRUE(nav && nav->find("frameId") != std::string::npos);
  Captured c;
  EXPECT_TRUE(Eventually([&] {
    c = CapturedOf(*m, tab, "/first");
    return c.seen == 9 && c.finished == 9 && c.bodies == 9;
  }, std::chrono::seconds(60))) << c.seen << " of 9 seen from their start, " << c.bodies << " bodies of " << c.finished << " finished";
}

// A burst of finished loads gets every body: the fetches wait their turn
// instead of being dropped.
TEST_F(BrowserTest, BodiesOfABurstOfLoadsAreAllFetched) {
  // The scripts of one page, fetched all at once by the page itself.
  std::string html = "<html><body><script>";
  for (int i = 0; i < 128; ++i) {
    server_.Add("/burst/f" + std::to_string(i), {"text/plain", "body " + std::to_string(i)});
  }
  // Waves of 12 loads finishing together: a sanitized build's event thread
  // keeps up with a wave, while the body fetches of the waves pile up.
  html += "(async () => { for (let w = 0; w < 128; w += 12) { const p = [];"
          "for (let i = w; i < Math.min(w + 12, 128); i++) p.push(fetch('/burst/f' + i).then(r => r.text()));"
          "await Promise.all(p); } })();</script></body></html>";
  server_.Add("/burst", {"text/html", html});
  server_.Add("/warm", {"text/html", "<html>warm</html>"});
  auto m = Launch();
  ASSERT_TRUE(Eventually([&] { return !m->ActiveTargetID().empty(); }));
  std::string tab = m->ActiveTargetID();
  ASSERT_TRUE(NavigateUntil(*m, server_.URL("/warm"), [&] { return CapturedWithBodies(*m, tab, "/warm$") == 1; }));
  ASSERT_TRUE(Navigate(*m, server_.URL("/burst")));
  // More finished at once than fetches may run at once (16), and every one
  // of them gets its body.
  Captured c;
  (void)Eventually([&] {
    c = CapturedOf(*m, tab, "/burst/f");
    return c.finished == 128 && c.bodies == 128;
  });
  EXPECT_GT(c.finished, static_cast<size_t>(kMaxBodyFetches));
  EXPECT_EQ(c.bodies, c.finished);
  auto b = m->NetworkBuffers()->Find(tab);
  ASSERT_TRUE(b);
  auto all = b->Search("/burst/f", "", 0, 0, 0);
  ASSERT_TRUE(all);
  for (const auto& o : *all) {
    auto e = b->Get(o.RequestID);
    if (e->Finished) {
      EXPECT_EQ(e->ResponseBody, "body " + e->URL.substr(e->URL.rfind("/f") + 2)) << e->URL;
    }
  }
}

// Console capture is bounded in bytes: each entry's text is cut on a
// character boundary, and a tab keeps only its newest entries within its
// total.
TEST_F(BrowserTest, ConsoleCaptureIsBoundedInBytes) {
  // 80 numbered lines of 36,000 "é" (72,000 bytes, over the entry bound),
  // 5 MiB kept in all, over the tab's bound. Chromium writes each "é" of an
  // event as "\u00e9", so the events take 17 MiB: within the DevTools event
  // queue's bound even when its reader falls behind on a loaded machine
  // (beyond it the queue drops the newest events, as it is meant to).
  server_.Add("/loud", {"text/html; charset=utf-8",
                        "<html><script>const big = '\xc3\xa9'.repeat(36000);"
                        "(async () => { for (let i = 0; i < 80; i++) { console.log('line' + i + ' ' + big);"
                        "await new Promise(r => setTimeout(r, 40)); } console.log('done'); })();</script></html>"});
  auto m = Launch();
  ASSERT_TRUE(Eventually([&] { return !m->ActiveTargetID().empty(); }));
  std::string tab = m->ActiveTargetID();
  // One load: the first navigation is captured from its start.
  ASSERT_TRUE(Navigate(*m, server_.URL("/loud")));
  // The page's own lines; the browser may log beside them (a resource it
  // failed to load).
  auto page_lines = [&] {
    std::vector<ConsoleEntry> out;
    auto b = m->ConsoleBuffers()->Find(tab);
    if (!b) return out;
    for (auto& e : b->Snapshot()) {
      if (e.Source == "console-api") out.push_back(std::move(e));
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] {
    auto all = page_lines();
    return !all.empty() && all.back().Text == "done";
  }, std::chrono::seconds(60)));
  auto all = page_lines();
  size_t total = 0;
  for (const auto& e : all) {
    total += e.Text.size();
    EXPECT_LE(e.Text.size(), kMaxConsoleTextBytes + kTruncatedMarker.size());
    if (e.Text == "done") continue;
    ASSERT_TRUE(e.Text.ends_with(kTruncatedMarker)) << e.Text.substr(0, 20);
    std::string kept = e.Text.substr(0, e.Text.size() - kTruncatedMarker.size());
    EXPECT_TRUE(text::ValidUTF8(kept)) << "cut inside a character";
    EXPECT_GT(kept.size(), kMaxConsoleTextBytes - 4);
  }
  EXPECT_LE(m->ConsoleBuffers()->Find(tab)->Bytes(), kMaxConsoleBytesPerTab);
  EXPECT_LE(total, kMaxConsoleBytesPerTab);
  // The newest lines are the ones kept, oldest first, none missing.
  ASSERT_GE(all.size(), 2u);
  EXPECT_LT(all.size(), 81u);
  const size_t first = 81 - all.size();
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_TRUE(all[i].Text.starts_with("line" + std::to_string(first + i) + " ")) << i << ": " << all[i].Text.substr(0, 20);
  }
}

TEST_F(BrowserTest, FirstPageIsActiveAndCaptureFollowsIt) {
  std::string big = "a";
  for (int i = 0; i < 40000; ++i) big += "\xc3\xa9";  // é: the cut at 65536 falls inside one
  server_.Add("/big", {"text/plain; charset=utf-8", big});
  server_.Add("/exact", {"text/plain", std::string(65536, 'b')});
  server_.Add("/console", {"text/html", "<html><script>console.log(\"str\", 42, undefined)</script></html>"});

  auto m = Launch();
  EXPECT_EQ(m->UserDataDir(), tmpdir_ + "/ferrow-runner/ferrow-browser");
  ASSERT_TRUE(Eventually([&] { return !m->ActiveTargetID().empty(); }));
  std::string tab = m->ActiveTargetID();

  // A DevTools error reply is a result.
  auto err = m->SendCDP(Context(), "Nope.nothing", nullptr, "");
  ASSERT_TRUE(err) << err.error().message();
  EXPECT_NE(err->find("\"code\":-32601"), std::string::npos) << *err;

  // The tab defaults are applied in the background; navigate until the
  // console line is captured.
  ASSERT_TRUE(NavigateUntil(*m, server_.URL("/console"), [&] {
    auto b = m->ConsoleBuffers()->Find(tab);
    return b && !b->Snapshot().empty();
  }));
  auto entries = m->ConsoleBuffers()->Find(tab)->Snapshot();
  EXPECT_EQ(entries[0].Text, "str 42");
  EXPECT_EQ(entries[0].Level, "log");
  EXPECT_EQ(entries[0].Source, "console-api");

  auto bodyOf = [&](const std::string& path) -> std::optional<NetworkEntry> {
    auto b = m->NetworkBuffers()->Find(tab);
    if (!b) return std::nullopt;
    auto found = b->Search(path + "$", "", 0, 0, 0);
    if (!found || found->empty()) return std::nullopt;
    auto e = b->Get((*found)[0].RequestID);
    if (!e || e->ResponseBody.empty()) return std::nullopt;
    return e;
  };
  ASSERT_TRUE(NavigateUntil(*m, server_.URL("/big"), [&] { return bodyOf("/big").has_value(); }));
  ASSERT_TRUE(NavigateUntil(*m, server_.URL("/exact"), [&] { return bodyOf("/exact").has_value(); }));
  auto e = *bodyOf("/big");
  EXPECT_EQ(e.Status, 200);
  EXPECT_EQ(e.Method, "GET");
  EXPECT_EQ(e.MimeType, "text/plain");
  EXPECT_EQ(e.ResponseBody, big.substr(0, 65535) + "\n...(truncated)");
  EXPECT_EQ(bodyOf("/exact")->ResponseBody, std::string(65536, 'b'));
  EXPECT_EQ(m->ActiveTargetID(), tab);

  pid_t pid = m->BrowserPID();
  ASSERT_GT(pid, 0);
  m->Stop();
  EXPECT_TRUE(Eventually([&] { return GroupGone(pid); }, std::chrono::seconds(5)));
}

TEST_F(BrowserTest, RelaunchesAfterTheGroupIsKilled) {
  auto m = Launch("m1");
  ASSERT_TRUE(Eventually([&] { return !m->ActiveTargetID().empty(); }));
  auto ctx1 = m->GetOrCreateContext("m1");
  ASSERT_TRUE(ctx1) << ctx1.error().message();
  pid_t old = m->BrowserPID();
  ASSERT_EQ(::kill(-old, SIGKILL), 0);

  // The request that finds the browser dead runs on a thread that ends
  // right after; the relaunched browser must outlive it.
  std::thread request([&] {
    ASSERT_TRUE(Eventually([&] { return bool(m->SendCDP(Context(), "Target.getTargets", nullptr, "")); }));
  });
  request.join();
  pid_t now = m->BrowserPID();
  ASSERT_GT(now, 0);
  EXPECT_NE(now, old);
  EXPECT_TRUE(Eventually([&] { return GroupGone(old); }, std::chrono::seconds(5)));
  ASSERT_TRUE(Eventually([&] { return !m->ActiveTargetID().empty(); }));
  auto r = m->SendCDP(Context(), "Runtime.evaluate", json{{"expression", "1+1"}, {"returnByValue", true}}, "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->find("\"value\":2"), std::string::npos) << *r;
  EXPECT_EQ(::kill(now, 0), 0);
  // Still the browser of that relaunch, alive (not a zombie killed when the
  // request's thread ended).
  EXPECT_EQ(m->BrowserPID(), now);
  auto stat = fs::ReadFile("/proc/" + std::to_string(now) + "/stat");
  ASSERT_TRUE(stat);
  EXPECT_NE((*stat)[stat->rfind(')') + 2], 'Z');
  // The relaunch dropped the mission contexts: a new one is made.
  auto ctx2 = m->GetOrCreateContext("m1");
  ASSERT_TRUE(ctx2) << ctx2.error().message();
  EXPECT_NE(*ctx1, *ctx2);
  m->Stop();
  EXPECT_TRUE(Eventually([&] { return GroupGone(now); }, std::chrono::seconds(5)));
}

TEST_F(BrowserTest, MissionsGetTheirOwnContexts) {
  auto m = Launch();
  ASSERT_TRUE(Eventually([&] { return !m->ActiveTargetID().empty(); }));
  // Two first requests of one mission at once make one context.
  auto a = std::async(std::launch::async, [&] { return m->GetOrCreateContext("m1"); });
  auto b = std::async(std::launch::async, [&] { return m->GetOrCreateContext("m1"); });
  auto c1 = a.get(), c1b = b.get();
  ASSERT_TRUE(c1) << c1.error().message();
  ASSERT_TRUE(c1b);
  EXPECT_EQ(*c1, *c1b);
  auto c2 = m->GetOrCreateContext("m2");
  ASSERT_TRUE(c2);
  EXPECT_NE(*c1, *c2);
  EXPECT_EQ(m->GetContextID("m1"), *c1);

  // Besides the blank tab the browser may keep its own UI targets there.
  auto pagesOf = [&](const std::string& c) {
    std::vector<TargetInfo> pages;
    for (auto& t : m->TargetsForContext(c)) {
      EXPECT_EQ(t.BrowserContextID, c);
      if (t.Type == "page") pages.push_back(t);
    }
    return pages;
  };
  auto pages1 = pagesOf(*c1);
  ASSERT_EQ(pages1.size(), 1u);
  EXPECT_EQ(pages1[0].URL, "about:blank");
  ASSERT_EQ(pagesOf(*c2).size(), 1u);
  EXPECT_NE(pages1[0].TargetID, pagesOf(*c2)[0].TargetID);
  std::string s1 = m->GetMissionSessionID("m1");
  ASSERT_FALSE(s1.empty());
  EXPECT_NE(s1, m->ActiveSessionID());
  EXPECT_EQ(m->GetMissionTargetID("m1"), pages1[0].TargetID);
  EXPECT_EQ(m->MissionForSession(s1), "m1");
  EXPECT_EQ(m->MissionForSession(m->GetMissionSessionID("m2")), "m2");
  EXPECT_EQ(m->MissionForSession(m->ActiveSessionID()), "");
  // A mission without a tab of its own has none: the active tab, in no
  // mission's context, is never its.
  EXPECT_EQ(m->GetMissionSessionID("m3"), "");
  EXPECT_EQ(m->GetMissionTargetID("m3"), "");
}

}  // namespace
}  // namespace ferrow::browser

namespace ferrow::browser {
namespace {

using EndOfRunTest = testing::BrowserTest;

TEST_F(EndOfRunTest, EndOfTheRunKillsTheBrowser) {
  auto m = Launch();
  pid_t pid = m->BrowserPID();
  ASSERT_GT(pid, 0);
  run_.cancel();
  // Killed at once (a zombie until Stop reaps it).
  auto state = [&] {
    auto s = fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!s) return 'X';
    size_t p = s->rfind(')');
    return p + 2 < s->size() ? (*s)[p + 2] : '?';
  };
  EXPECT_TRUE(testing::Eventually([&] { return state() == 'Z' || state() == 'X'; }, std::chrono::seconds(5)));
  // A command after the run ended does not relaunch anything.
  m->Stop();
  EXPECT_TRUE(testing::Eventually([&] { return testing::GroupGone(pid); }, std::chrono::seconds(5)));
  EXPECT_FALSE(m->SendCDP(Context(), "Target.getTargets", nullptr, ""));
  EXPECT_EQ(m->BrowserPID(), 0);
}

}  // namespace
}  // namespace ferrow::browser
