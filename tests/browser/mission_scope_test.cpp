// Two missions in the one browser, in each mode of the runner (no view of
// their own, an overlay view, a worktree view): mission A reaches none of
// B's tabs, sessions or context through any browser skill or relay frame,
// lists none of them, cannot end or crash the browser they share, and
// receives none of B's events; A's own tabs, captures, screenshots and
// downloads work all the same.
#include <gmock/gmock.h>

#include "browser/confine.h"
#include "relay_fixture.h"

namespace ferrow::client {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The three runner modes the suite runs under. Each mode changes only which provider BeforeStart
// gives the client and where DownloadDir expects a mission's downloads.
enum class Mode { kPlain, kOverlay, kWorktree };
const char* Name(Mode m) { return m == Mode::kOverlay ? "Overlay" : m == Mode::kWorktree ? "Worktree" : "Plain"; }
// Lets gtest print a Mode by the same name that labels each instantiation, so failure messages
// show the mode.
void PrintTo(Mode m, std::ostream* os) { *os << Name(m); }

// Each TEST_P runs once per Mode. GetParam() picks the mode inside the hook and helpers, so every
// helper below answers for the current run's mode.
class MissionScopeTest : public RelayTest, public ::testing::WithParamInterface<Mode> {
 protected:
  // Runs before the client starts, so the provider is in place when the missions' first frames
  // make their contexts. The plain mode sets no provider.
  void BeforeStart(Client& c) override {
    project_ = tmpdir_ + "/scope-project";
    ASSERT_TRUE(fs::MkdirAll(project_, 0755));
    // Both fakes are rooted under tmpdir_ and point at the same project, so DownloadDir can build
    // a mission's path from the root and the mission id alone.
    if (GetParam() == Mode::kOverlay) {
      auto o = std::make_shared<FakeOverlays>();
      o->root = tmpdir_ + "/scope-overlay";
      o->project = project_;
      c.SetOverlayProvider(o);
    } else if (GetParam() == Mode::kWorktree) {
      auto w = std::make_shared<FakeWorktrees>();
      w->root = tmpdir_ + "/scope-worktree";
      w->project = project_;
      c.SetWorktreeProvider(w);
    }
  }
  // Where mission `m`'s downloads land in this mode.
  std::string DownloadDir(const std::string& m) const {
    // Mirrors where each mode keeps a mission's files. For example, mission "ma" in overlay mode
    // gives tmpdir_/scope-overlay/ma/merged/.ferrow-downloads, and in plain mode
    // DownloadsRoot()/ma.
    switch (GetParam()) {
      case Mode::kOverlay: return tmpdir_ + "/scope-overlay/" + m + "/merged/.ferrow-downloads";
      case Mode::kWorktree: return tmpdir_ + "/scope-worktree/" + m + "/.ferrow-downloads";
      default: return browser::DownloadsRoot() + "/" + m;
    }
  }
  // The context a skill call of mission m carries: its mission id plus the browser context id the
  // manager has for it. That id is read at this moment, so the test checks both ids are non-empty
  // before calling this.
  Context Mission(const std::string& m) {
    return skills::WithBrowserContext(skills::WithMissionID(Context(), m), mgr_->GetContextID(m));
  }
  // Goes through the browser_cdp skill rather than the manager, so the mission checks apply. The
  // params travel as a JSON string, dumped here.
  Result<std::string> Cdp(const Context& ctx, const std::string& method, const json& params) {
    return Call("browser_cdp", json{{"method", method}, {"params", params.dump()}}, ctx);
  }
  // Sends a relay frame tagged with mission_id, as the platform would. Ids run "f1", "f2", … from
  // frames_. sessionId is added only when given, so the null default sends a frame with no
  // session.
  json Frame(const std::string& mission, const std::string& method, const json& params, const json& session = json()) {
    json req{{"id", "f" + std::to_string(++frames_)}, {"method", method}, {"params", params}, {"mission_id", mission}};
    if (!session.is_null()) req["sessionId"] = session;
    return Request(req);
  }
  // What B's own evaluation of `expr` in its tab answers.
  json EvalB(const std::string& expr) {
    // Reads result.result.value. value() yields a null json when the key is absent, so a refused
    // or thrown evaluation compares unequal instead of throwing.
    json r = Frame("mb", "Runtime.evaluate", json{{"expression", expr}, {"returnByValue", true}});
    return r["result"]["result"].value("value", json());
  }
  // project_ is shared by both fakes. frames_ only grows, which keeps frame ids unique within one
  // test.
  std::string project_;
  int frames_ = 0;
};

// One fixed order: set up both missions and B's captures, check each refusal from A, show B is
// unharmed and its events are labelled as B's, then do A's own work, and last check the unscoped
// view.
TEST_P(MissionScopeTest, AMissionReachesOnlyItsOwnTabs) {
  // B's page leaves a cookie, a console line and a fetched response, each marked secret. Any leak
  // of B's data into A's answers can then be found by these strings.
  server_.Add("/b", {"text/html", "<html><title>B</title><script>document.cookie='b=secret';"
                                  "console.log('b-console-secret');fetch('/b-api').then(r=>r.text())</script></html>"});
  server_.Add("/b-api", {"application/json", "{\"b\":\"response secret\"}"});
  server_.Add("/a", {"text/html", "<html><title>A</title><script>console.log('a-console');"
                                  "fetch('/a-api').then(r=>r.text())</script></html>"});
  server_.Add("/a-api", {"application/json", "{\"a\":1}"});
  // Served as octet-stream so that navigating to it makes a download. Its text is looked for in
  // A's download folder and must be absent from B's.
  server_.Add("/a.bin", {"application/octet-stream", "A's download"});

  // Both missions' contexts, as their first frames make them; B opens its page.
  ASSERT_TRUE(Frame("ma", "Agent.getTargets", json::object()).contains("result"));
  ASSERT_TRUE(Frame("mb", "Agent.getTargets", json::object()).contains("result"));
  // Read once. The refusals below quote these ids and expect them to stay fixed for the rest of
  // the test.
  std::string ctxA = mgr_->GetContextID("ma"), ctxB = mgr_->GetContextID("mb");
  ASSERT_TRUE(!ctxA.empty() && !ctxB.empty());
  // A mission's tab session comes after its context, so the test waits for both sessions before
  // reading tab and session ids.
  ASSERT_TRUE(Eventually([&] { return !mgr_->GetMissionSessionID("ma").empty() && !mgr_->GetMissionSessionID("mb").empty(); }));
  std::string tabB = mgr_->GetMissionTargetID("mb"), sessionB = mgr_->GetMissionSessionID("mb");
  std::string tabA = mgr_->GetMissionTargetID("ma"), sessionA = mgr_->GetMissionSessionID("ma");
  ASSERT_NE(tabA, tabB);
  Context a = Mission("ma"), b = Mission("mb");
  std::string requestB;
  // The outer loop navigates B again whenever the inner 5s wait sees no captured /b-api body.
  // requestB keeps the request id found, which is later offered to A as a foreign id.
  ASSERT_TRUE(Eventually([&] {
    (void)Frame("mb", "Page.navigate", json{{"url", server_.URL("/b")}});
    return Eventually([&] {
      auto r = Call("network_search", json{{"url_pattern", "/b-api"}}, b);
      json l = r ? json::parse(*r) : json::array();
      if (l.empty()) return false;
      requestB = l[0].value("request_id", "");
      auto got = Call("network_get", json{{"request_id", requestB}}, b);
      return got && got->find("response secret") != std::string::npos;
    }, 5s);
  }));
  // Waits until B's console line is captured, so a console_search from A naming tabB would have
  // something to leak. "[]" is the empty answer.
  ASSERT_TRUE(Eventually([&] {
    auto r = Call("console_search", json{{"pattern", "b-console-secret"}}, b);
    return r && *r != "[]";
  }));
  // Kept so the test can show, after every refusal, that the shared browser was neither ended nor
  // replaced.
  const pid_t browser = mgr_->BrowserPID();
  const std::string kOwnPages = "is refused: the browser's own pages serve every mission";
  // The refusal wording expected from each skill that takes a tab, with B's tab id in quotes.
  const std::string notB = "\"" + tabB + "\" is not a tab of mission ma";

  // The skills that take a tab refuse B's.
  struct SkillCall {
    const char* skill;
    json args;
  } skillCalls[] = {
      {"tab_switch", {{"target_id", tabB}}},
      {"console_search", {{"target_id", tabB}}},
      {"network_search", {{"target_id", tabB}}},
      {"network_get", {{"target_id", tabB}, {"request_id", requestB}}},
  };
  // Each call runs with A's context. The ASSERT stops at the first skill that answers and prints
  // what it returned.
  for (const auto& c : skillCalls) {
    auto r = Call(c.skill, c.args, a);
    ASSERT_FALSE(r) << c.skill << " answered " << *r;
    EXPECT_THAT(r.error().message(), HasSubstr(notB)) << c.skill;
  }
  // Goes through the registry directly, because its result is a list of parts (see
  // pic->back().Text below) rather than one string.
  auto shot = client_->SkillRegistry()->Execute(a, "screenshot", "", json{{"target_id", tabB}});
  ASSERT_FALSE(shot);
  EXPECT_THAT(shot.error().message(), HasSubstr(notB));

  // browser_cdp: B's targets, sessions and context, the browser's own pages
  // and the commands that end or crash every mission's browser.
  struct CdpCall {
    const char* name;
    std::string method;
    json params;
    std::string error;  // a part of the refusal
  } cdpCalls[] = {
      {"B's context", "Target.createTarget", {{"url", "about:blank"}, {"browserContextId", ctxB}}, "is not of mission ma"},
      {"attach to B", "Target.attachToTarget", {{"targetId", tabB}, {"flatten", true}}, "is not of mission ma"},
      {"close B", "Target.closeTarget", {{"targetId", tabB}}, "is not of mission ma"},
      {"activate B", "Target.activateTarget", {{"targetId", tabB}}, "is not of mission ma"},
      {"B's session", "Target.sendMessageToTarget",
       {{"sessionId", sessionB}, {"message", json{{"id", 1}, {"method", "Runtime.evaluate"}, {"params", {{"expression", "1"}}}}.dump()}},
       "is not of mission ma"},
      {"B's cookies", "Storage.getCookies", {{"browserContextId", ctxB}}, "is not of mission ma"},
      {"dispose B", "Target.disposeBrowserContext", {{"browserContextId", ctxB}}, "every mission shares"},
      {"close the browser", "Browser.close", json::object(), "every mission shares"},
      {"crash the browser", "Browser.crash", json::object(), "every mission shares"},
      {"a browser session", "Target.attachToBrowserTarget", json::object(), "every mission shares"},
      {"a context of its own choosing", "Target.createBrowserContext", json::object(), "every mission shares"},
      {"discovery of every target", "Target.setDiscoverTargets", {{"discover", true}}, "every mission shares"},
      {"history", "Page.navigate", {{"url", "chrome://history"}}, kOwnPages},
      {"version", "Page.navigate", {{"url", "chrome://version"}}, kOwnPages},
      {"downloads", "Page.navigate", {{"url", "chrome://downloads"}}, kOwnPages},
      {"inspect", "Page.navigate", {{"url", "chrome://inspect"}}, kOwnPages},
      {"as the browser reads it", "Page.navigate", {{"url", " \tCHROME://version"}}, kOwnPages},
      {"about: of the browser's", "Page.navigate", {{"url", "about:version"}}, kOwnPages},
      {"view-source", "Page.navigate", {{"url", "view-source:chrome://version"}}, kOwnPages},
      {"devtools", "Target.createTarget", {{"url", "devtools://devtools/bundled/inspector.html"}}, kOwnPages},
      {"inside a message to its own tab", "Target.sendMessageToTarget",
       {{"sessionId", sessionA},
        {"message", json{{"id", 1}, {"method", "Page.navigate"}, {"params", {{"url", "chrome://history"}}}}.dump()}},
       kOwnPages},
  };
  // Each refusal must name its reason and also contain "refused". An ordinary error from the
  // browser itself would therefore not pass as a refusal.
  for (const auto& c : cdpCalls) {
    auto r = Cdp(a, c.method, c.params);
    ASSERT_FALSE(r) << c.name << " answered " << *r;
    EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.name;
    EXPECT_THAT(r.error().message(), HasSubstr("refused")) << c.name;
  }
  // Lists hold only A's.
  auto listed = Cdp(a, "Target.getTargets", json::object());
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_THAT(*listed, Not(HasSubstr(tabB)));
  EXPECT_THAT(*listed, Not(HasSubstr(ctxB)));
  EXPECT_THAT(*listed, HasSubstr(tabA));
  auto contexts = Cdp(a, "Target.getBrowserContexts", json::object());
  ASSERT_TRUE(contexts) << contexts.error().message();
  EXPECT_THAT(*contexts, Not(HasSubstr(ctxB)));

  // The platform's frames for A: B's session, the browser-wide commands,
  // the browser's pages, another context; lists hold only A's.
  const size_t eventsBefore = Frames(FrameCDPEvent).size();
  struct FrameCall {
    const char* name;
    std::string method;
    json params;
    json session;
  } frameCalls[] = {
      {"B's session", "Runtime.evaluate", {{"expression", "document.cookie"}, {"returnByValue", true}}, sessionB},
      {"B's tab", "Agent.setActiveTarget", {{"targetId", tabB}}, json()},
      {"close the browser", "Browser.close", json::object(), json()},
      {"history", "Page.navigate", {{"url", "chrome://history"}}, json()},
      {"B's context", "Target.createTarget", {{"url", "about:blank"}, {"browserContextId", ctxB}}, json()},
      {"a forged session", "Runtime.evaluate", {{"expression", "1"}}, 42},
  };
  // A refused frame still comes back with an error, no result, and A's mission id.
  for (const auto& c : frameCalls) {
    json r = Frame("ma", c.method, c.params, c.session);
    EXPECT_FALSE(r.contains("result")) << c.name << ": " << r.dump();
    EXPECT_THAT(r["error"].value("message", ""), HasSubstr("refused")) << c.name << ": " << r.dump();
    EXPECT_EQ(r["mission_id"], "ma") << c.name;
  }
  // The refused Agent.setActiveTarget must not have moved A's own tab.
  EXPECT_EQ(mgr_->GetMissionTargetID("ma"), tabA);
  json frameList = Frame("ma", "Target.getTargets", json::object());
  EXPECT_THAT(frameList.dump(), Not(HasSubstr(tabB)));
  EXPECT_THAT(frameList.dump(), HasSubstr(tabA));
  json agentList = Frame("ma", "Agent.getTargets", json::object());
  EXPECT_THAT(agentList.dump(), Not(HasSubstr(tabB)));

  // B is untouched: the same browser, B's tab, cookie and page.
  EXPECT_EQ(mgr_->BrowserPID(), browser);
  // B's cookie and URL are unchanged, so no frame from A closed, navigated or cleared B's tab.
  EXPECT_EQ(EvalB("document.cookie"), "b=secret");
  EXPECT_EQ(EvalB("location.href"), server_.URL("/b"));

  // B's events (its tab's own and the browser's about its tab) reach the
  // platform told as B's, none untold or as A's.
  ASSERT_EQ(EvalB("console.log('b-after'); 1"), 1);
  (void)Frame("mb", "Target.createTarget", json{{"url", "about:blank"}});
  // Waits until B's console line has arrived as an event before scanning the events.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : Frames(FrameCDPEvent)) {
      if (e.dump().find("b-after") != std::string::npos) return true;
    }
    return false;
  }));
  auto events = Frames(FrameCDPEvent);
  for (size_t i = eventsBefore; i < events.size(); ++i) {
    std::string text = events[i].dump();
    // An event counts as B's if it names B's tab, context or session, or carries the console text.
    // Only those events are checked for B's mission id.
    bool ofB = text.find(tabB) != std::string::npos || text.find(ctxB) != std::string::npos ||
               text.find(sessionB) != std::string::npos || text.find("b-after") != std::string::npos;
    if (ofB) {
      EXPECT_EQ(events[i].value("mission_id", ""), "mb") << text;
    }
  }

  // A's own work: a second tab in its context, switched to, navigated,
  // captured, shot and downloaded from.
  auto opened = Cdp(a, "Target.createTarget", json{{"url", "about:blank"}});
  ASSERT_TRUE(opened) << opened.error().message();
  std::string tabA2 = json::parse(*opened).value("targetId", "");
  // The new tab needs a session before tab_switch can make it A's active tab.
  ASSERT_TRUE(Eventually([&] { return mgr_->Targets()->GetSessionForTarget(tabA2).second; }));
  auto sw = Call("tab_switch", json{{"target_id", tabA2}}, a);
  ASSERT_TRUE(sw) << sw.error().message();
  EXPECT_EQ(mgr_->GetMissionTargetID("ma"), tabA2);
  // The same retried navigation as for B. Console is searched on tabA2 by name, while
  // network_search uses A's active tab, which the switch just made tabA2.
  ASSERT_TRUE(Eventually([&] {
    (void)Cdp(a, "Page.navigate", json{{"url", server_.URL("/a")}});
    return Eventually([&] {
      auto c = Call("console_search", json{{"pattern", "a-console"}, {"target_id", tabA2}}, a);
      auto n = Call("network_search", json{{"url_pattern", "/a-api"}}, a);
      return c && *c != "[]" && n && *n != "[]";
    }, 5s);
  }));
  json found = json::parse(*Call("network_search", json{{"url_pattern", "/a-api"}}, a));
  auto got = Call("network_get", json{{"request_id", found[0]["request_id"]}, {"target_id", tabA2}}, a);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(*got, HasSubstr("/a-api"));
  // One screenshot with no target (the active tab) and one naming tabA2. Both are expected to be
  // 1280 wide, the launch's window width.
  for (const json& args : {json::object(), json{{"target_id", tabA2}}}) {
    auto pic = client_->SkillRegistry()->Execute(a, "screenshot", "", args);
    ASSERT_TRUE(pic) << pic.error().message();
    EXPECT_THAT(pic->back().Text, HasSubstr("📸 Screenshot 1280x"));
  }
  json frameEval = Frame("ma", "Runtime.evaluate", json{{"expression", "location.href"}, {"returnByValue", true}});
  EXPECT_EQ(frameEval["result"]["result"]["value"], server_.URL("/a")) << frameEval.dump();
  // The navigation itself succeeds at once, but the file appears later, hence the wait.
  ASSERT_TRUE(Cdp(a, "Page.navigate", json{{"url", server_.URL("/a.bin")}}));
  EXPECT_TRUE(Eventually([&] {
    auto t = fs::ReadFile(DownloadDir("ma") + "/a.bin");
    return t && *t == "A's download";
  }));
  // The download must land only in A's directory for this mode.
  EXPECT_FALSE(fs::Exists(DownloadDir("mb") + "/a.bin"));

  // A request without a mission keeps the whole browser.
  auto all = mgr_->SendCDP(Context(), "Target.getTargets", nullptr, "");
  ASSERT_TRUE(all);
  EXPECT_THAT(*all, HasSubstr(tabB));
}

// The name generator gives each instance a readable suffix, such as
// .../AMissionReachesOnlyItsOwnTabs/Overlay.
INSTANTIATE_TEST_SUITE_P(Modes, MissionScopeTest, ::testing::Values(Mode::kPlain, Mode::kOverlay, Mode::kWorktree),
                         [](const auto& info) { return std::string(Name(info.param)); });

}  // namespace
}  // namespace ferrow::client
