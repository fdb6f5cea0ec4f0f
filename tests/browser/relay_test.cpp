// The client's browser start, the DevTools relay (frames 103/104/105) and the
// tab and capture skills, against the real Chromium.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "browser/confine.h"
#include "relay_fixture.h"

namespace ferrow::client {
namespace {

TEST_F(RelayTest, MissionsStayInTheirContextsAndEventsAreTagged) {
  for (const char* s : {"tab_list", "tab_switch", "console_search", "network_search", "network_get"}) {
    EXPECT_TRUE(client_->SkillRegistry()->Resolve(s, "")) << s;
  }
  std::string active = mgr_->ActiveTargetID();
  json all = Request({{"id", 1}, {"method", "Agent.getTargets"}});
  EXPECT_EQ(all["result"]["activeTargetId"], active);
  EXPECT_FALSE(all.contains("mission_id"));
  EXPECT_TRUE(Pages(all["result"]["targetInfos"]).count(active));

  json m1 = Request({{"id", 2}, {"method", "Agent.getTargets"}, {"mission_id", "m1"}});
  EXPECT_EQ(m1["mission_id"], "m1");
  std::string ctx1 = mgr_->GetContextID("m1");
  ASSERT_FALSE(ctx1.empty());
  auto m1Pages = Pages(m1["result"]["targetInfos"]);
  ASSERT_EQ(m1Pages.size(), 1u);
  EXPECT_EQ(m1["result"]["activeTargetId"], *m1Pages.begin());
  for (const auto& t : m1["result"]["targetInfos"]) EXPECT_EQ(t["browserContextId"], ctx1);

  // A mission's command goes to the mission's tab; its events come back tagged.
  json eval = Request({{"id", "e1"},
                       {"method", "Runtime.evaluate"},
                       {"params", {{"expression", "console.log('from m1'); 1+2"}, {"returnByValue", true}}},
                       {"mission_id", "m1"}});
  EXPECT_EQ(eval["result"]["result"]["value"], 3) << eval.dump();
  EXPECT_EQ(eval["mission_id"], "m1");
  ASSERT_TRUE(Eventually([&] {
    for (auto& e : Frames(FrameCDPEvent)) {
      if (e.value("method", "") == "Runtime.consoleAPICalled" && e.value("mission_id", "") == "m1") return true;
    }
    return false;
  }));
  // Untagged events of the default context still flow.
  bool untagged = false;
  for (auto& e : Frames(FrameCDPEvent)) untagged |= !e.contains("mission_id");
  EXPECT_TRUE(untagged);

  // A new target of m1 lands in m1's context.
  json created = Request({{"id", 3}, {"method", "Target.createTarget"}, {"params", {{"url", "about:blank"}}},
                          {"mission_id", "m1"}});
  std::string newTab = created["result"].value("targetId", "");
  ASSERT_FALSE(newTab.empty()) << created.dump();
  ASSERT_TRUE(Eventually([&] {
    auto t = Request({{"id", "again"}, {"method", "Agent.getTargets"}, {"mission_id", "m1"}});
    conn_->written();
    return Pages(t["result"]["targetInfos"]).count(newTab) == 1;
  }));

  // A second mission sees only its own tab, in tab_list as well.
  json m2 = Request({{"id", 4}, {"method", "Agent.getTargets"}, {"mission_id", "m2"}});
  auto m2Pages = Pages(m2["result"]["targetInfos"]);
  ASSERT_EQ(m2Pages.size(), 1u);
  EXPECT_EQ(m2Pages.count(newTab), 0u);
  Context m2ctx = skills::WithBrowserContext(skills::WithMissionID(Context(), "m2"), mgr_->GetContextID("m2"));
  auto list = Call("tab_list", json::object(), m2ctx);
  ASSERT_TRUE(list);
  json rows = json::parse(*list);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["target_id"], *m2Pages.begin());
  EXPECT_EQ(rows[0]["active"], false);
  EXPECT_TRUE(list->starts_with("[{\"target_id\":")) << *list;

  // Agent.setActiveTarget for a mission changes the mission's tab only.
  json set = Request({{"id", 5}, {"method", "Agent.setActiveTarget"}, {"params", {{"targetId", newTab}}},
                      {"mission_id", "m1"}});
  EXPECT_EQ(set["result"], json::object());
  EXPECT_EQ(mgr_->GetMissionTargetID("m1"), newTab);
  EXPECT_EQ(mgr_->ActiveTargetID(), active);
}

TEST_F(RelayTest, TabAndCaptureSkills) {
  server_.Add("/console", {"text/html", "<html><title>C</title><script>console.log(\"str\", 42, undefined)</script></html>"});
  std::string first = mgr_->ActiveTargetID();

  // Open a second tab in the default context and switch to it.
  auto opened = mgr_->SendCDP(Context(), "Target.createTarget", json{{"url", "about:blank"}}, "");
  ASSERT_TRUE(opened);
  std::string tab = json::parse(*opened)["targetId"];
  ASSERT_TRUE(Eventually([&] {
    auto l = Call("tab_list", json::object());
    return l && Pages(json::parse(*l), "target_id").count(tab) == 1 && mgr_->Targets()->GetSessionForTarget(tab).second;
  }));
  json rows = json::parse(*Call("tab_list", json::object()));
  for (const auto& r : rows) EXPECT_EQ(r["active"], r["target_id"] == first) << r.dump();

  auto sw = Call("tab_switch", json{{"target_id", tab}});
  ASSERT_TRUE(sw) << sw.error().message();
  EXPECT_EQ(*sw, "{\"target_id\":\"" + tab + "\",\"status\":\"switched\"}");
  EXPECT_EQ(mgr_->ActiveTargetID(), tab);
  ASSERT_TRUE(Eventually([&] {
    for (auto& e : Frames(FrameCDPEvent)) {
      if (e.value("method", "") == "Agent.activeTarget" && e["params"]["targetId"] == tab) return true;
    }
    return false;
  }));

  // Loads until the page's console line, its request and the request's body
  // (fetched in the background) are all captured.
  json reqs, full;
  ASSERT_TRUE(NavigateUntil(*mgr_, server_.URL("/console"), [&] {
    auto r = Call("console_search", json{{"pattern", "STR"}});
    auto n = Call("network_search", json{{"url_pattern", "/console$"}, {"status_min", 200}, {"status_max", 299}});
    if (!r || *r == "[]" || !n || *n == "[]") return false;
    reqs = json::parse(*n);
    auto g = Call("network_get", json{{"request_id", reqs[0]["request_id"]}});
    if (!g) return false;
    full = json::parse(*g);
    return full.contains("response_body");
  }));
  json logs = json::parse(*Call("console_search", json{{"pattern", "STR"}, {"level", "LOG"}}));
  ASSERT_GE(logs.size(), 1u);
  EXPECT_EQ(logs[0]["text"], "str 42");
  EXPECT_EQ(logs[0]["source"], "console-api");
  EXPECT_EQ(reqs[0]["status"], 200);
  EXPECT_FALSE(reqs[0].contains("response_body"));
  EXPECT_NE(full["response_body"].get<std::string>().find("console.log"), std::string::npos);
  for (const auto& r : json::parse(*Call("network_search", json{{"status_min", 400}, {"status_max", 499}}))) {
    EXPECT_EQ(r["status"], 404) << r.dump();  // the favicon at most
  }

  // The skills' error texts.
  struct Case {
    const char* skill;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"tab_switch", json::object(), "target_id parameter is required"},
      {"tab_switch", json{{"target_id", 5}}, "target_id parameter is required"},
      {"tab_switch", json{{"target_id", "NOPE"}}, "failed to get session from attach response"},
      {"network_get", json::object(), "request_id parameter is required"},
      {"network_get", json{{"request_id", "nope"}}, "request nope not found"},
      {"console_search", json{{"pattern", "("}}, "console search error: invalid pattern: "},
      {"network_search", json{{"url_pattern", "("}}, "network search error: invalid url_pattern: "},
  };
  for (const auto& c : cases) {
    auto r = Call(c.skill, c.args);
    ASSERT_FALSE(r) << c.skill << " " << c.args.dump();
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
  EXPECT_EQ(*Call("console_search", json{{"target_id", "never-logged"}}), "[]");

  // Close the tab: it leaves the list.
  ASSERT_TRUE(mgr_->SendCDP(Context(), "Target.closeTarget", json{{"targetId", tab}}, ""));
  ASSERT_TRUE(Eventually([&] { return Pages(json::parse(*Call("tab_list", json::object())), "target_id").count(tab) == 0; }));
}

// "sessionId": null is no session: the command goes to the active tab, or
// to the mission's tab, as one without the key does.
TEST_F(RelayTest, NullSessionIdIsNoSession) {
  server_.Add("/here", {"text/html", "<html>here</html>"});
  ASSERT_TRUE(Navigate(*mgr_, server_.URL("/here")));
  ASSERT_TRUE(Eventually([&] {
    json r = Request({{"id", "href"},
                      {"method", "Runtime.evaluate"},
                      {"params", {{"expression", "location.href"}, {"returnByValue", true}}}});
    return r["result"]["result"]["value"] == server_.URL("/here");
  }));
  json active = Request({{"id", 1},
                         {"method", "Runtime.evaluate"},
                         {"params", {{"expression", "location.href"}, {"returnByValue", true}}},
                         {"sessionId", nullptr}});
  EXPECT_EQ(active["result"]["result"]["value"], server_.URL("/here")) << active.dump();
  json mission = Request({{"id", 2},
                          {"method", "Runtime.evaluate"},
                          {"params", {{"expression", "location.href"}, {"returnByValue", true}}},
                          {"sessionId", nullptr},
                          {"mission_id", "m1"}});
  EXPECT_EQ(mission["result"]["result"]["value"], "about:blank") << mission.dump();
  EXPECT_EQ(mission["mission_id"], "m1");
}

// A fraction as "limit" is cut to 0, which means no limit; 0 itself and
// anything not above 0 mean 50.
TEST_F(RelayTest, FractionalLimitReturnsEveryMatch) {
  // One request and one line at a time; the page says when it is done.
  std::string html =
      "<html><script>(async () => { for (let i = 0; i < 90; i++) { console.log('n' + i);"
      "await fetch('/many/r' + i).then(r => r.text()); } window.manyDone = true; })();</script></html>";
  for (int i = 0; i < 90; ++i) server_.Add("/many/r" + std::to_string(i), {"text/plain", "x"});
  server_.Add("/many", {"text/html", html});
  ASSERT_TRUE(Navigate(*mgr_, server_.URL("/many")));
  // Done is asked of the page itself (a reply, which no event queue holds
  // back or drops), then the capture is given time to take the page's
  // events: all 90 of each, or what it kept of them.
  ASSERT_TRUE(Eventually([&] {
    auto r = mgr_->SendCDP(Context().with_timeout(10s), "Runtime.evaluate",
                           json{{"expression", "window.manyDone === true"}, {"returnByValue", true}}, "");
    return r && r->find("\"value\":true") != std::string::npos;
  }, 60s, 100ms));
  std::string tab = mgr_->ActiveTargetID();
  auto held = [&] {
    auto cb = mgr_->ConsoleBuffers()->Find(tab);
    auto nb = mgr_->NetworkBuffers()->Find(tab);
    return std::pair<size_t, size_t>(cb ? cb->Search("^n\\d+$", "", 0)->size() : 0,
                                     nb ? nb->Search("/many/r", "", 0, 0, 0)->size() : 0);
  };
  (void)Eventually([&] { return held() == std::pair<size_t, size_t>(90, 90); });
  // Every match the tab's buffers hold is what a search without limit
  // returns; more than 50 of them show that the fraction is no limit.
  auto [all_c, all_n] = held();
  ASSERT_GT(all_c, 50u);
  ASSERT_GT(all_n, 50u);
  struct Case {
    json limit;
    size_t want;  // 0: every match
  } cases[] = {{0.5, 0}, {json(), 50}, {0, 50}, {-3, 50}, {7.9, 7}, {"20", 50}};
  for (const auto& c : cases) {
    json cargs{{"pattern", "^n\\d+$"}}, nargs{{"url_pattern", "/many/r"}};
    if (!c.limit.is_null()) cargs["limit"] = nargs["limit"] = c.limit;
    EXPECT_EQ(json::parse(*Call("console_search", cargs)).size(), c.want ? c.want : all_c) << c.limit.dump();
    EXPECT_EQ(json::parse(*Call("network_search", nargs)).size(), c.want ? c.want : all_n) << c.limit.dump();
  }
}

// A request that finds no task to run it is still answered, in the shape of
// a DevTools error; one without "id" has nothing to answer.
// A mission's downloads land in its own directory, whoever asks: the
// runner's default for its context, a download behaviour it sets through
// browser_cdp or a relayed frame, each checked; a downloadPath elsewhere
// (the project: the attack of writing a plug-in there), another mission's
// context or no mission is refused with the reason. And even a download
// behaviour that reaches the browser unchecked cannot write outside the
// browser's own places.
TEST_F(RelayTest, DownloadsLandInTheMissionsDirectoryOrAreRefused) {
  std::string project = tmpdir_ + "/proj";
  ASSERT_EQ(::mkdir(project.c_str(), 0755), 0);
  for (const char* f : {"/file.wasm", "/second.bin", "/third.bin"}) server_.Add(f, {"application/octet-stream", "bytes of " + std::string(f)});
  auto bc1 = mgr_->GetOrCreateContext("m1");
  auto bc2 = mgr_->GetOrCreateContext("m2");
  ASSERT_TRUE(bc1 && bc2);
  ASSERT_TRUE(Eventually([&] { return !mgr_->GetMissionSessionID("m1").empty(); }));
  Context m1 = skills::WithMissionID(skills::WithBrowserContext(Context(), *bc1), "m1");
  std::string dir1 = browser::DownloadsRoot() + "/m1";
  auto cdp = [&](const Context& ctx, const std::string& method, const json& params) {
    return Call("browser_cdp", json{{"method", method}, {"params", params.dump()}}, ctx);
  };
  auto landed = [](const std::string& file, const std::string& body) {
    return Eventually([&] {
      auto t = fs::ReadFile(file);
      return t && *t == body;
    });
  };

  struct Refusal {
    const char* name;
    Context ctx;
    std::string method;
    json params;
    std::string error;
  } refusals[] = {
      {"into the project", m1, "Page.setDownloadBehavior", {{"behavior", "allow"}, {"downloadPath", project + "/.ferrow-plugins"}},
       "Page.setDownloadBehavior refused: downloadPath \"" + project +
           "/.ferrow-plugins\" is outside the mission's download directory " + dir1},
      {"climbing out", m1, "Browser.setDownloadBehavior", {{"behavior", "allowAndName"}, {"downloadPath", dir1 + "/../m2"}},
       "Browser.setDownloadBehavior refused: downloadPath \"" + dir1 +
           "/../m2\" is outside the mission's download directory " + dir1},
      {"relative", m1, "Browser.setDownloadBehavior", {{"behavior", "allow"}, {"downloadPath", "proj"}},
       "Browser.setDownloadBehavior refused: downloadPath \"proj\" is outside the mission's download directory " + dir1},
      {"another context", m1, "Browser.setDownloadBehavior", {{"behavior", "allow"}, {"browserContextId", *bc2}},
       "Browser.setDownloadBehavior refused: browserContextId \"" + *bc2 + "\" is not the browser context of mission m1"},
      {"no mission", Context(), "Browser.setDownloadBehavior", {{"behavior", "allow"}, {"downloadPath", project}},
       "Browser.setDownloadBehavior refused: downloads belong to a mission, and this request names none"},
      // Through a session of the mission's own that is not flat, or one
      // such message inside another.
      {"inside a message to a target", m1, "Target.sendMessageToTarget",
       {{"sessionId", "S"},
        {"message", json{{"id", 1}, {"method", "Page.setDownloadBehavior"},
                         {"params", {{"behavior", "allow"}, {"downloadPath", project}}}}.dump()}},
       "Target.sendMessageToTarget refused: a download behaviour is set by itself, not inside a message to a target"},
      {"nested", m1, "Target.sendMessageToTarget",
       {{"sessionId", "S"},
        {"message", json{{"id", 1}, {"method", "Target.sendMessageToTarget"},
                         {"params", {{"sessionId", "T"},
                                     {"message", json{{"method", "Browser.setDownloadBehavior"}}.dump()}}}}.dump()}},
       "Target.sendMessageToTarget refused: a download behaviour is set by itself, not inside a message to a target"},
  };
  for (const auto& r : refusals) {
    auto got = cdp(r.ctx, r.method, r.params);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().message(), r.error) << r.name;
  }
  // The same through the platform's frames, answered with the reason.
  json answer = Request(json{{"id", 7}, {"mission_id", "m2"}, {"method", "Page.setDownloadBehavior"},
                             {"params", {{"behavior", "allow"}, {"downloadPath", project}}}});
  EXPECT_EQ(answer["error"]["message"], "Page.setDownloadBehavior refused: downloadPath \"" + project +
                                            "\" is outside the mission's download directory " +
                                            browser::DownloadsRoot() + "/m2");

  // A download without any behaviour asked for lands in the mission's
  // directory: the runner set it for the mission's context.
  ASSERT_TRUE(cdp(m1, "Page.navigate", json{{"url", server_.URL("/file.wasm")}}));
  EXPECT_TRUE(landed(dir1 + "/file.wasm", "bytes of /file.wasm"));
  // One asked for below the mission's directory, through browser_cdp ...
  auto set = cdp(m1, "Page.setDownloadBehavior", json{{"behavior", "allow"}, {"downloadPath", dir1 + "/sub"}});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(*set, "{}");
  ASSERT_TRUE(cdp(m1, "Page.navigate", json{{"url", server_.URL("/second.bin")}}));
  EXPECT_TRUE(landed(dir1 + "/sub/second.bin", "bytes of /second.bin"));
  // ... and through the platform's frames, for the mission's own context.
  ASSERT_TRUE(Eventually([&] { return !mgr_->GetMissionSessionID("m2").empty(); }));
  std::string dir2 = browser::DownloadsRoot() + "/m2";
  answer = Request(json{{"id", 8}, {"mission_id", "m2"}, {"method", "Browser.setDownloadBehavior"},
                        {"params", {{"behavior", "allow"}, {"downloadPath", dir2}}}});
  EXPECT_EQ(answer.value("result", json()), json::object()) << answer.dump();
  answer = Request(json{{"id", 9}, {"mission_id", "m2"}, {"method", "Page.navigate"},
                        {"params", {{"url", server_.URL("/third.bin")}}}});
  EXPECT_TRUE(landed(dir2 + "/third.bin", "bytes of /third.bin"));

  // A download behaviour that reached the browser unchecked still cannot
  // write into the project: the browser's own rule set refuses it.
  auto raw = mgr_->SendCDP(Context(), "Browser.setDownloadBehavior",
                           json{{"behavior", "allow"}, {"browserContextId", *bc1}, {"downloadPath", project},
                                {"eventsEnabled", true}},
                           "");
  ASSERT_TRUE(raw && *raw == "{}") << (raw ? *raw : raw.error().message());
  // (The events of the downloads before, which the runner follows, are
  // relayed too: only those after this point count.)
  const size_t before = Frames(FrameCDPEvent).size();
  ASSERT_TRUE(cdp(m1, "Page.navigate", json{{"url", server_.URL("/file.wasm")}}));
  ASSERT_TRUE(Eventually([&] { return !DownloadStateAfter(before).empty(); }));
  EXPECT_EQ(DownloadStateAfter(before), "canceled");
  std::vector<std::string> in_project;
  for (const auto& e : std::filesystem::directory_iterator(project)) in_project.push_back(e.path().string());
  EXPECT_TRUE(in_project.empty()) << in_project.front();
}


// The browser writes into no mission's view, whatever it is told: the
// runner puts a mission's download there, and a download behaviour that
// reached the browser unchecked, into a view of either kind, is refused by
// the browser's own rules.
TEST_F(ViewsRelayTest, TheBrowserWritesIntoNoView) {
  server_.Add("/v.bin", {"application/octet-stream", "in the view"});
  auto bc = mgr_->GetOrCreateContext("m1");
  ASSERT_TRUE(bc) << bc.error().message();
  ASSERT_TRUE(Eventually([&] { return !mgr_->GetMissionSessionID("m1").empty(); }));
  Context m1 = skills::WithMissionID(skills::WithBrowserContext(Context(), *bc), "m1");
  auto navigate = [&] {
    json params{{"url", server_.URL("/v.bin")}};
    return Call("browser_cdp", json{{"method", "Page.navigate"}, {"params", params.dump()}}, m1);
  };
  ASSERT_TRUE(navigate());
  std::string landed = overlays_->root + "/m1/merged/.ferrow-downloads/v.bin";
  EXPECT_TRUE(Eventually([&] {
    auto t = fs::ReadFile(landed);
    return t && *t == "in the view";
  })) << landed;

  for (const std::string& view : {overlays_->root + "/m1/merged", worktrees_->root + "/m1"}) {
    ASSERT_TRUE(fs::MkdirAll(view + "/raw", 0755));
    auto raw = mgr_->SendCDP(Context(), "Browser.setDownloadBehavior",
                             json{{"behavior", "allow"}, {"browserContextId", *bc}, {"downloadPath", view + "/raw"},
                                  {"eventsEnabled", true}},
                             "");
    ASSERT_TRUE(raw && *raw == "{}") << (raw ? *raw : raw.error().message());
    const size_t before = Frames(FrameCDPEvent).size();
    ASSERT_TRUE(navigate());
    ASSERT_TRUE(Eventually([&] { return !DownloadStateAfter(before).empty(); })) << view;
    EXPECT_EQ(DownloadStateAfter(before), "canceled") << view;
    EXPECT_TRUE(std::filesystem::is_empty(view + "/raw")) << view;
  }
}

TEST(RelayRefusedTest, RefusedRequestsAreAnswered) {
  auto conn = std::make_shared<testing::MemoryConnection>();
  config::Config cfg;
  cfg.EnableBrowser = true;
  ExecutorOptions none = Client::DefaultTaskOptions();
  none.start_thread = [](std::function<void()>) { return false; };
  Client c(log::Logger(), cfg, skills::NewRegistry(log::Logger()), none);
  c.CreateBrowserManager(app::BrowserSkills(log::Logger(), cfg));
  ASSERT_TRUE(c.BrowserManager());
  c.SetConn(std::make_shared<connWrapper>(conn));
  EXPECT_TRUE(c.HandleBinaryMessage(Context(), BuildFrame(FrameCDPRequest,
                                                          R"({"id":{"k":9},"method":"Runtime.evaluate","mission_id":"m1"})")));
  EXPECT_TRUE(c.HandleBinaryMessage(Context(), BuildFrame(FrameCDPRequest, R"({"id":10,"method":"Page.reload"})")));
  EXPECT_TRUE(c.HandleBinaryMessage(Context(), BuildFrame(FrameCDPRequest, R"({"method":"Page.reload"})")));
  std::vector<json> answers;
  for (const auto& m : conn->written()) {
    ASSERT_EQ(static_cast<uint8_t>(m.data[0]), FrameCDPResponse);
    auto p = ReadPayload(m.data);
    ASSERT_TRUE(p && !p->truncated);
    answers.push_back(json::parse(p->bytes));
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["id"], json({{"k", 9}}));
  EXPECT_EQ(answers[0]["mission_id"], "m1");
  EXPECT_TRUE(answers[0]["error"]["message"].is_string()) << answers[0].dump();
  EXPECT_FALSE(answers[0]["error"]["message"].get<std::string>().empty());
  EXPECT_EQ(answers[0].size(), 3u);
  EXPECT_EQ(answers[1]["id"], 10);
  EXPECT_FALSE(answers[1].contains("mission_id"));
  EXPECT_TRUE(answers[1]["error"]["message"].is_string());
}

TEST(RelayNoBrowserTest, RequestsAreNotAnswered) {
  auto conn = std::make_shared<testing::MemoryConnection>();
  log::MemorySink sink;
  Client c(log::Logger(log::Format::kJSON, log::Level::kDebug, sink.sink()), config::Config(),
           skills::NewRegistry(log::Logger()));
  c.SetConn(std::make_shared<connWrapper>(conn));
  c.HandleCDPRequest(Context(), BuildFrame(FrameCDPRequest, R"({"id":1,"method":"Agent.getTargets"})"));
  EXPECT_EQ(sink.find("CDP request received but browser not enabled").size(), 1u);
  EXPECT_TRUE(conn->written().empty());
}

}  // namespace
}  // namespace ferrow::client
