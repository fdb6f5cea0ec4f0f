// The browser manager against the real Chromium and pages on loopback.
#include <sys/stat.h>

#include <future>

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

TEST_F(BrowserTest, FirstPageIsActiveAndCaptureFollowsIt) {
  std::string big = "a";
  for (int i = 0; i < 40000; ++i) big += "\xc3\xa9";  // é: the cut at 65536 falls inside one
  server_.Add("/big", {"text/plain; charset=utf-8", big});
  server_.Add("/exact", {"text/plain", std::string(65536, 'b')});
  server_.Add("/console", {"text/html", "<html><script>console.log(\"str\", 42, undefined)</script></html>"});

  auto m = Launch();
  EXPECT_EQ(m->UserDataDir(), tmpdir_ + "/ferrow-browser");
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
  // A mission without a session of its own falls back to the active tab.
  EXPECT_EQ(m->GetMissionSessionID("m3"), m->ActiveSessionID());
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
