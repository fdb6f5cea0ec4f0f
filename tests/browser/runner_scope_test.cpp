// The runner binary with --enable-browser in each of its modes, driven by
// the fake platform: mission A cannot read, drive, list or crash mission B's
// tab through a tool call or a relay frame, and its own tab answers.
#include <gmock/gmock.h>
#include <unistd.h>

#include "base/process.h"
#include "browser_fixture.h"
#include "client/frames.h"
#include "hub/server.h"
#include "support/runner_process.h"

namespace ferrow::browser {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Eventually;

// One runner configuration: `name` becomes the test-name suffix and is part of the project
// directory and key-file paths; `args` are appended to the runner's command line after
// --enable-browser and --no-update.
struct Mode {
  const char* name;
  std::vector<std::string> args;
};
// Makes gtest print the parameter by its name instead of dumping the struct's bytes.
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class RunnerScopeTest : public testing::BrowserTest, public ::testing::WithParamInterface<Mode> {
 protected:
  // The skips run before anything is created. Then each mode gets its own project directory, a
  // hub, and a runner pointed at that hub. SetUp ends only once the runner has connected.
  void SetUp() override {
    BrowserTest::SetUp();
    if (IsSkipped()) return;
    if (testing::RunnerBinary().empty()) GTEST_SKIP() << "FERROW_RUNNER_BIN is not set (run under ctest)";
    const auto& args = GetParam().args;
    bool overlay = std::find(args.begin(), args.end(), "--overlay") != args.end();
    // Overlay mode is skipped unless the test runs as root, fuse-overlayfs is on PATH and
    // /dev/fuse exists.
    if (overlay && (::geteuid() != 0 || !LookPath("fuse-overlayfs") || !fs::Exists("/dev/fuse"))) {
      GTEST_SKIP() << "--overlay needs root, fuse-overlayfs and /dev/fuse";
    }
    project_ = tmpdir_ + "/proj-" + GetParam().name;
    ASSERT_TRUE(fs::MkdirAll(project_, 0755));
    // An overlay of an empty directory shows as unmounted.
    ASSERT_TRUE(fs::WriteFile(project_ + "/a.txt", "a\n", 0644));
    if (std::find(args.begin(), args.end(), "--worktree") != args.end()) {
      // Worktree mode needs a git repository with one commit on main. The identity is passed with
      // -c so the empty commit works without any git configuration.
      ASSERT_EQ(std::system(("git -C " + project_ + " init -q -b main && git -C " + project_ +
                             " -c user.email=t@x.invalid -c user.name=T commit -q --allow-empty -m base")
                                .c_str()),
                0);
    }
    auto h = hub::Hub::Start();
    ASSERT_TRUE(h) << h.error().message();
    hub_ = std::move(*h);
    std::vector<std::string> argv = {"--enable-browser", "--no-update"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The connect URL carries the hub's address. The key file is per mode, so the three
    // instantiations never share one.
    ASSERT_TRUE(runner_.Start(argv,
                              {"FERROW_CONNECT=ferrowhub://connect?api_key=fhrun_scope_key_00000001&server=" + hub_->URL(),
                               "FERROW_RUNNER_KEY_FILE=" + tmpdir_ + "/key-" + GetParam().name},
                              project_));
    // Waits up to kRunnerWait for the runner to dial in. A null connection means it never did, and
    // the runner's log is printed.
    conn_ = hub_->Accept(testing::kRunnerWait);
    ASSERT_NE(conn_, nullptr) << runner_.Log();
  }
  void TearDown() override {
    // Stops the runner only if it was started; SetUp may have skipped or failed before Start.
    if (runner_.proc().pid() > 0) runner_.Stop(SIGTERM);
    BrowserTest::TearDown();
  }

  // The next frame of `type` whose payload has "id" or "tool_id" `id`.
  json Answer(uint8_t type, const std::string& key, const json& id) {
    // Polls in one-second slices until kRunnerWait runs out. Frames that don't match are consumed
    // and dropped, not queued for a later call. On timeout the test fails and a null json is
    // returned, so callers' indexing yields nulls rather than crashing.
    auto deadline = std::chrono::steady_clock::now() + testing::kRunnerWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = conn_->Next(1s);
      if (!m || m->kind != net::MessageKind::kBinary || m->data.empty()) continue;
      // Skips text frames, empty frames and frames of another type before parsing the payload.
      if (static_cast<uint8_t>(m->data[0]) != type) continue;
      auto p = client::ReadPayload(m->data);
      if (!p || p->truncated) continue;
      auto v = json::parse(p->bytes, nullptr, false);
      // value() gives null for a missing key, so a payload without `key` never matches a non-null
      // id.
      if (v.is_object() && v.value(key, json()) == id) return v;
    }
    ADD_FAILURE() << "no answer " << id.dump() << "\n" << runner_.Log();
    return json();
  }
  // A tool call of `mission`: its text, or "ERROR: " and the error.
  std::string Tool(const std::string& mission, const std::string& skill, const json& args) {
    // The ids run t1, t2, … across the fixture, so each Answer can only pick up the reply to its
    // own call.
    std::string id = "t" + std::to_string(++n_);
    EXPECT_TRUE(conn_->SendBinary(hub::ToolFrame(id, skill, skill, mission, args)));
    json r = Answer(client::FrameToolResult, "tool_id", id);
    // A non-empty string error wins. Otherwise the text fields of all result blocks are joined,
    // and blocks without text add nothing.
    if (r.contains("error") && r["error"].is_string() && !r["error"].get<std::string>().empty()) {
      return "ERROR: " + r["error"].get<std::string>();
    }
    std::string text;
    for (const auto& b : r.value("result", json::array())) text += b.value("text", "");
    return text;
  }
  // Sends a raw DevTools request as a relay frame and matches the response on the request's own
  // "id". The test picks ids 1–5 by hand, so each one is unique.
  json Frame(const json& req) {
    EXPECT_TRUE(conn_->SendBinary(client::BuildFrame(client::FrameCDPRequest, req.dump())));
    return Answer(client::FrameCDPResponse, "id", req["id"]);
  }

  std::string project_;
  std::unique_ptr<hub::Hub> hub_;
  std::shared_ptr<hub::HubConn> conn_;
  testing::RunnerProcess runner_;
  int n_ = 0;
};

TEST_P(RunnerScopeTest, AMissionReachesOnlyItsOwnTab) {
  // The browser skills are there once the browser has started.
  std::string listB;
  // tab_list for mission mb is retried until it returns a JSON array with at least one entry. An
  // "ERROR: " answer never starts with "[{", so it keeps polling.
  ASSERT_TRUE(Eventually([&] {
    listB = Tool("mb", "tab_list", json::object());
    return listB.starts_with("[{");
  }, testing::kRunnerWait)) << listB << runner_.Log();
  std::string tabB = json::parse(listB)[0]["target_id"];
  // B's session id comes from the relay's target listing, so the later cross-mission frame can
  // name it.
  json targetsB = Frame({{"id", 1}, {"method", "Agent.getTargets"}, {"mission_id", "mb"}});
  std::string sessionB;
  for (const auto& t : targetsB["result"]["targetInfos"]) {
    if (t["targetId"] == tabB) sessionB = t.value("sessionId", "");
  }
  ASSERT_FALSE(sessionB.empty()) << targetsB.dump();
  // Stores a marker in B's page. The expression's value of 7 proves the evaluation ran.
  json secret = Frame({{"id", 2}, {"method", "Runtime.evaluate"}, {"mission_id", "mb"},
                       {"params", {{"expression", "window.k = 'b-secret'; 7"}, {"returnByValue", true}}}});
  ASSERT_EQ(secret["result"]["result"]["value"], 7) << secret.dump();

  // Each tool that takes a target_id must reject B's tab for mission ma.
  EXPECT_THAT(Tool("ma", "tab_switch", {{"target_id", tabB}}), HasSubstr("is not a tab of mission ma"));
  EXPECT_THAT(Tool("ma", "screenshot", {{"target_id", tabB}}), HasSubstr("is not a tab of mission ma"));
  EXPECT_THAT(Tool("ma", "network_search", {{"target_id", tabB}}), HasSubstr("is not a tab of mission ma"));
  // A's raw target listing must not mention B's tab at all.
  EXPECT_THAT(Tool("ma", "browser_cdp", {{"method", "Target.getTargets"}, {"params", "{}"}}), Not(HasSubstr(tabB)));
  EXPECT_THAT(Tool("ma", "browser_cdp", {{"method", "Browser.close"}, {"params", "{}"}}),
              HasSubstr("Browser.close refused"));
  EXPECT_THAT(Tool("ma", "browser_cdp", {{"method", "Page.navigate"}, {"params", R"({"url":"chrome://history"})"}}),
              HasSubstr("\"chrome://history\" is refused"));
  // Mission ma addresses B's session directly. The reply must carry neither the marker nor a
  // result, only the scope error.
  json drive = Frame({{"id", 3}, {"method", "Runtime.evaluate"}, {"mission_id", "ma"}, {"sessionId", sessionB},
                      {"params", {{"expression", "window.k"}, {"returnByValue", true}}}});
  EXPECT_THAT(drive.dump(), Not(HasSubstr("b-secret")));
  EXPECT_THAT(drive["error"].value("message", ""), HasSubstr("is not one of mission ma")) << drive.dump();

  // A's own tab answers, B's still holds its state.
  EXPECT_THAT(Tool("ma", "screenshot", json::object()), HasSubstr("📸 Screenshot 1280x"));
  json own = Frame({{"id", 4}, {"method", "Runtime.evaluate"}, {"mission_id", "ma"},
                    {"params", {{"expression", "1+1"}, {"returnByValue", true}}}});
  EXPECT_EQ(own["result"]["result"]["value"], 2) << own.dump();
  // B's marker is intact, so nothing A tried reached B's page.
  json still = Frame({{"id", 5}, {"method", "Runtime.evaluate"}, {"mission_id", "mb"},
                      {"params", {{"expression", "window.k"}, {"returnByValue", true}}}});
  EXPECT_EQ(still["result"]["result"]["value"], "b-secret") << still.dump();
}

// The lambda names each instantiation after its Mode, e.g.
// Modes/RunnerScopeTest.AMissionReachesOnlyItsOwnTab/overlay.
INSTANTIATE_TEST_SUITE_P(Modes, RunnerScopeTest,
                         ::testing::Values(Mode{"plain", {}}, Mode{"overlay", {"--overlay"}},
                                           Mode{"worktree", {"--worktree"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ferrow::browser
