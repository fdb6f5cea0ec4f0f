/*
 * Exercises how a Client dispatches binary frames from an in-memory connection. Tool execute
 * frames are parsed, given a mission scope and any overlay, worktree or browser context, run as
 * executor tasks and answered with tool result frames. Cancel frames and STOP command frames end
 * running calls, while malformed, unknown or payload-less frames are refused or only logged.
 * ProbeSkill records what each call saw through its context and can block until that context ends,
 * which is how the cancel, STOP and limit cases hold tasks open. The fixture rebuilds the client
 * through Make, sends frames with Send and reads answers back with Replies.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <thread>

#include "client/client.h"
#include "skills/echo.h"
#include "skills/workdir.h"
#include "support/eventually.h"
#include "support/memory_client.h"
#include "support/memory_conn.h"

namespace ferrow::client {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::MemoryConnection;

// Records what it saw; blocks until its context ends when asked to.
class ProbeSkill : public skills::Skill {
 public:
  std::string Description() const override { return "probe"; }
  std::string Name() const override { return "probe"; }
  json Schema() const override { return json{{"type", "object"}}; }
  // Each call appends what it saw under mu, then counts started. A blocking call waits up to 10s
  // for its context to end, counts ended and fails with the context's error; that is where the
  // "context canceled" answers come from.
  Result<skills::Blocks> Execute(const Context& ctx, const skills::Args& args) override {
    {
      std::lock_guard<std::mutex> lk(mu);
      seen_args.push_back(args);
      seen_mission.push_back(skills::MissionIDFromCtx(ctx));
      seen_scope.push_back(skills::MissionScopeFromCtx(ctx).valid);
      seen_overlay.push_back(skills::OverlayFromContext(ctx) != nullptr);
    }
    // Counted after the records, so a case that sees started can read the matching seen_* entry.
    ++started;
    if (args.value("block", false)) {
      ctx.wait_for(10s);
      ++ended;
      return Fail(ctx.err());
    }
    return skills::TextResult("ok");
  }
  // mu guards the seen_* vectors; started and ended are atomics read without it.
  std::mutex mu;
  std::vector<json> seen_args;
  std::vector<std::string> seen_mission;
  std::vector<bool> seen_scope, seen_overlay;
  std::atomic<int> started{0}, ended{0};
};

class FakeOverlays : public OverlayProvider {
 public:
  // Counts every call. With fail set, each call returns the same mkdir error; otherwise it returns
  // a mission whose merged directory is /tmp/merged/<id>.
  Result<std::shared_ptr<const overlay::Mission>> GetOrCreate(const std::string& id) override {
    ++calls;
    if (fail) return Failf("overlay: mkdir /x: permission denied");
    auto m = std::make_shared<overlay::Mission>();
    m->ID = id;
    m->MergedDir = "/tmp/merged/" + id;
    return std::shared_ptr<const overlay::Mission>(m);
  }
  std::atomic<int> calls{0};
  bool fail = false;
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(""); }
  // Rebuilds the client with an optional configured mission and a fresh probe and connection, so
  // counts and written messages start from nothing.
  void Make(const std::string& configured_mission) {
    client_.reset();
    config::Config cfg;
    cfg.MissionID = configured_mission;
    probe_ = std::make_shared<ProbeSkill>();
    testing::MemoryClient mc(cfg, [&](skills::Registry& reg, const log::Logger& logger) {
      ASSERT_TRUE(reg.Register(probe_));
      ASSERT_TRUE(reg.Register(skills::NewEchoSkill(logger)));
    });
    log_ = mc.log;
    client_ = mc.client;
    conn_ = mc.conn;
    // A new child context for the delivering connection; cancelling it ends that connection only.
    conn_ctx_ = Context().child();
  }
  void TearDown() override {
    if (client_) {
      // Closing scopes first wakes blocked probes, so WaitTasks does not sit out their 10s wait.
      client_->CloseScopes();
      client_->WaitTasks();
    }
  }

  static std::string Exec(const json& req) { return BuildFrame(FrameToolExecute, req.dump()); }
  // Builds a command frame by hand: the type byte, then the payload size as four big-endian bytes,
  // then the payload. A 10-byte payload therefore makes a 15-byte frame.
  static std::string Command(const std::string& payload) {
    std::string f(1, static_cast<char>(FrameCommand));
    uint32_t n = static_cast<uint32_t>(payload.size());
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<char>((n >> s) & 0xff));
    return f + payload;
  }
  // HandleBinaryMessage must accept the frame; a refusal fails the case here.
  void Send(const std::string& frame) { ASSERT_TRUE(client_->HandleBinaryMessage(conn_ctx_, frame)); }

  // The JSON payloads of the written 101 frames.
  std::vector<std::string> Replies() {
    std::vector<std::string> out;
    for (const auto& m : conn_->written()) {
      // Every message the client writes is expected to be binary.
      EXPECT_EQ(m.kind, MessageKind::kBinary);
      if (static_cast<uint8_t>(m.data[0]) != FrameToolResult) continue;
      auto p = ReadPayload(m.data);
      out.emplace_back(p->bytes);
    }
    return out;
  }

  std::shared_ptr<log::MemorySink> log_;
  std::shared_ptr<ProbeSkill> probe_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<MemoryConnection> conn_;
  Context conn_ctx_;
};

TEST_F(DispatchTest, ToolRequestIsAnsweredWithSortedKeys) {
  Send(Exec({{"tool_id", "t1"}, {"skill_name", "echo"}, {"arguments", {{"message", "hi <there>"}}}}));
  ASSERT_TRUE(conn_->wait_count(1));
  EXPECT_EQ(Replies(), std::vector<std::string>{
                           R"({"result":[{"type":"text","text":"Echo: hi \u003cthere\u003e"}],"tool_id":"t1"})"});
  EXPECT_EQ(log_->find("✅ Tool execution successful").size(), 1u);
}

// A request that gets no thread (the system refuses one, or every task of
// the executor is busy) is answered at once with the reason, on the read
// loop's thread, and nothing is left queued.
TEST_F(DispatchTest, RequestWithoutAThreadIsAnsweredAsAnError) {
  // While refuse is set, start_thread reports that no thread could start, as a refusing system
  // would.
  std::atomic<bool> refuse{true};
  ExecutorOptions o = Client::DefaultTaskOptions();
  // One thread in all, so a second concurrent request hits the limit.
  o.max_threads = 1;
  o.start_thread = [&](std::function<void()> body) {
    if (refuse) return false;
    std::thread(std::move(body)).detach();
    return true;
  };
  client_.reset();
  // The probe_ made in SetUp is registered in the new client.
  testing::MemoryClient mc({}, [&](skills::Registry& reg, const log::Logger&) { ASSERT_TRUE(reg.Register(probe_)); }, o);
  log_ = mc.log;
  client_ = mc.client;
  conn_ = mc.conn;

  Send(Exec({{"tool_id", "t1"}, {"skill_name", "probe"}}));
  ASSERT_EQ(conn_->written().size(), 1u);  // answered before HandleBinaryMessage returned
  // The refused thread surfaces as a resource-temporarily-unavailable error prefixed with "tool
  // tasks:".
  EXPECT_EQ(Replies()[0], R"({"error":"tool tasks: cannot start a thread: resource temporarily unavailable","tool_id":"t1"})");
  EXPECT_EQ(probe_->started, 0);
  // Nothing was left queued or running.
  EXPECT_EQ(client_->Tasks().Threads(), 0u);

  // At the cap: one request runs, the next is refused with the limit.
  refuse = false;
  // t2 blocks and holds the only thread until its scope closes.
  Send(Exec({{"tool_id", "t2"}, {"skill_name", "probe"}, {"arguments", {{"block", true}}}}));
  Eventually([&] { return probe_->started >= 1; });
  Send(Exec({{"tool_id", "t3"}, {"skill_name", "probe"}}));
  ASSERT_EQ(conn_->written().size(), 2u);
  // t3 meets the cap and is answered at once with the limit.
  EXPECT_EQ(Replies()[1], R"x({"error":"tool tasks: too many tasks running (limit 1)","tool_id":"t3"})x");
  // A skill this runner lacks belongs to another runner of the mission,
  // which answers it: over the limit too it is dropped without an answer.
  Send(Exec({{"tool_id", "t4"}, {"skill_name", "elsewhere"}, {"mission_id", "m4"}}));
  // Still two messages written: t4 got no answer, only the skip log line with its tool and mission
  // ids.
  EXPECT_EQ(conn_->written().size(), 2u);
  auto skipped = log_->find("⏭️ Skill not found — ignoring (another runner will handle)");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["tool_id"], "t4");
  EXPECT_EQ(skipped[0]["mission_id"], "m4");
  // A malformed request has no id to answer: an error for the read loop's log.
  EXPECT_FALSE(client_->HandleBinaryMessage(conn_ctx_, BuildFrame(FrameToolExecute, "{")));
  EXPECT_EQ(log_->find("❌ Tool request refused").size(), 3u);
  client_->CloseScopes();  // ends t2
  client_->WaitTasks();
  // t2 was the only call that ever started: t1 and t3 were refused, and t4 named a skill this
  // runner lacks.
  EXPECT_EQ(probe_->started, 1);
}

// One mission runs at most its share of the tool tasks: its next call is
// answered at once with the reason (a call of another runner's skill is
// still left to it), another mission's calls and those without a mission
// run as ever, and the mission's calls run again once its own have ended.
TEST_F(DispatchTest, MissionBeyondItsShareOfTheTasksIsAnsweredAndOthersRun) {
  // The share is the task limit divided by the number of shares; the expected message below names
  // 32 calls of 256. m1 fills its share with blocking calls.
  const size_t share = kMaxClientTasks / kMissionShares;
  for (size_t i = 0; i < share; ++i) {
    Send(Exec({{"tool_id", "b" + std::to_string(i)}, {"skill_name", "probe"}, {"mission_id", "m1"},
               {"arguments", {{"block", true}}}}));
  }
  ASSERT_TRUE(Eventually([&] { return probe_->started == static_cast<int>(share); }));
  // One more m1 call is over its share and is answered at once with the reason.
  Send(Exec({{"tool_id", "over"}, {"skill_name", "probe"}, {"mission_id", "m1"}}));
  // A skill this runner lacks is still only skipped and logged, share or not, so it adds no reply.
  Send(Exec({{"tool_id", "elsewhere"}, {"skill_name", "elsewhere"}, {"mission_id", "m1"}}));
  ASSERT_TRUE(Eventually([&] { return Replies().size() == 1; }));
  EXPECT_EQ(Replies()[0],
            R"({"error":"mission m1 already runs 32 tool calls, its share of the runner's 256: this call did not run; )"
            R"(try again when one has ended","tool_id":"over"})");
  ASSERT_TRUE(Eventually([&] {
    return !log_->find("⏭️ Skill not found — ignoring (another runner will handle)").empty();
  }));
  // Another mission and a call with no mission run as usual while m1 is full.
  Send(Exec({{"tool_id", "other"}, {"skill_name", "probe"}, {"mission_id", "m2"}}));
  Send(Exec({{"tool_id", "none"}, {"skill_name", "probe"}}));
  ASSERT_TRUE(Eventually([&] { return Replies().size() == 3; }));
  for (size_t i = 1; i < 3; ++i) EXPECT_NE(Replies()[i].find(R"("text":"ok")"), std::string::npos) << Replies()[i];
  // STOP ends the mission's calls; its next one runs.
  Send(Command(R"({"command":"STOP","mission_id":"m1"})"));
  ASSERT_TRUE(Eventually([&] { return probe_->ended == static_cast<int>(share); }));
  ASSERT_TRUE(Eventually([&] { return Replies().size() == 3 + share; }));
  Send(Exec({{"tool_id", "again"}, {"skill_name", "probe"}, {"mission_id", "m1"}}));
  // With its calls ended, m1 runs again.
  ASSERT_TRUE(Eventually([&] { return Replies().size() == 4 + share; }));
  EXPECT_EQ(Replies().back(), R"({"result":[{"type":"text","text":"ok"}],"tool_id":"again"})");
}

// A skill whose own error wraps a "skill not found" (a proxy that asked
// another registry) is answered: only the registry's own look-up drops.
TEST_F(DispatchTest, SkillErrorWrappingNotFoundIsStillAnswered) {
  // Fails with a skill-not-found error wrapped in its own message, as a proxy to another registry
  // might.
  class Proxy : public skills::Skill {
   public:
    std::string Description() const override { return "proxy"; }
    std::string Name() const override { return "proxy"; }
    json Schema() const override { return json{{"type", "object"}}; }
    Result<skills::Blocks> Execute(const Context&, const skills::Args&) override {
      return Fail(Wrap(Error(ErrorKind::kSkillNotFound, "skill inner not found"), "proxy call failed"));
    }
  };
  ASSERT_TRUE(client_->SkillRegistry()->Register(std::make_shared<Proxy>()));
  Send(Exec({{"tool_id", "t1"}, {"skill_name", "proxy"}}));
  Send(Exec({{"tool_id", "t2"}, {"skill_name", "absent"}}));
  ASSERT_TRUE(conn_->wait_count(1));
  // Waits for any task still running before the replies and the log are counted.
  client_->WaitTasks();
  // Only t1 is answered, with the wrap's message and the inner one joined by a colon; t2's own
  // look-up failed and was dropped.
  EXPECT_EQ(Replies(), std::vector<std::string>{R"({"error":"proxy call failed: skill inner not found","tool_id":"t1"})"});
  EXPECT_EQ(log_->find("⏭️ Skill not found — ignoring (another runner will handle)").size(), 1u);
}

TEST_F(DispatchTest, SkillErrorIsAnsweredAsErrorText) {
  Send(Exec({{"tool_id", "t2"}, {"skill_name", "echo"}, {"arguments", json::object()}}));
  ASSERT_TRUE(conn_->wait_count(1));
  // The echo skill's own error text becomes the error field.
  EXPECT_EQ(Replies()[0], R"({"error":"message parameter is required and must be a string","tool_id":"t2"})");
}

TEST_F(DispatchTest, ConfiguredMissionFillsTheArguments) {
  Make("m1");
  Send(Exec({{"tool_id", "t1"}, {"skill_name", "probe"}}));
  ASSERT_TRUE(conn_->wait_count(1));
  std::lock_guard<std::mutex> lk(probe_->mu);
  // The configured mission and the tool id are filled into arguments that had neither.
  EXPECT_EQ(probe_->seen_args[0], (json{{"mission_id", "m1"}, {"tool_call_id", "t1"}}));
  EXPECT_EQ(probe_->seen_mission[0], "m1");
}

TEST_F(DispatchTest, NoMissionAnywhereGivesTheSharedScopeOnly) {
  client_->SetOverlayProvider(std::make_shared<FakeOverlays>());
  // A number under "mission_id" in the arguments is not taken as the mission.
  Send(Exec({{"tool_id", "t1"}, {"skill_name", "probe"}, {"arguments", {{"mission_id", 7}}}}));
  ASSERT_TRUE(conn_->wait_count(1));
  {
    std::lock_guard<std::mutex> lk(probe_->mu);
    EXPECT_EQ(probe_->seen_mission[0], "");
    EXPECT_TRUE(probe_->seen_scope[0]);
    // With no mission there is no overlay: the call gets only the shared scope, which is valid but
    // has no overlay.
    EXPECT_FALSE(probe_->seen_overlay[0]);
    EXPECT_EQ(probe_->seen_args[0]["mission_id"], 7);
  }
  EXPECT_EQ(log_->find("Overlay enabled but mission_id is empty — skipping overlay for this tool call").size(), 1u);
  // The shared scope is kept under the empty mission key.
  EXPECT_TRUE(client_->missions().has(""));
}

TEST_F(DispatchTest, MissingSkillIsNotAnsweredButTheMissionViewIsPrepared) {
  auto ov = std::make_shared<FakeOverlays>();
  client_->SetOverlayProvider(ov);
  // HandleToolExecute is called directly, and the checks right after it show it finishes or drops
  // the request before returning.
  ASSERT_TRUE(client_->HandleToolExecute(conn_ctx_, Exec({{"tool_id", "t9"}, {"skill_name", "lsp"}, {"mission_id", "m1"}})));
  EXPECT_TRUE(conn_->written().empty());
  // The overlay was prepared once, even though the skill is then not found and nothing is
  // answered.
  EXPECT_EQ(ov->calls, 1);
  EXPECT_EQ(log_->find("⏭️ Skill not found — ignoring (another runner will handle)").size(), 1u);
}

TEST_F(DispatchTest, OverlayFailureAnswersWithSetupError) {
  auto ov = std::make_shared<FakeOverlays>();
  ov->fail = true;
  client_->SetOverlayProvider(ov);
  (void)client_->HandleToolExecute(conn_ctx_, Exec({{"tool_id", "t1"}, {"skill_name", "probe"}, {"mission_id", "m1"}}));
  // The overlay's failure stops the call before the skill runs, and the answer names the mission.
  EXPECT_EQ(probe_->started, 0);
  EXPECT_EQ(Replies(), std::vector<std::string>{
                           R"({"error":"overlay setup failed for mission m1: overlay: mkdir /x: permission denied","tool_id":"t1"})"});
}

// A preparer that fails stops the request with its error; the browser
// context's failure is only logged and the tool runs.
TEST_F(DispatchTest, PreparerFailuresAnswerOrContinue) {
  class FakeWorktrees : public WorktreeProvider {
   public:
    Result<std::shared_ptr<const worktree::Mission>> GetOrCreate(const std::string&) override {
      // Every worktree request fails, and this failure ends the call.
      return Failf("git worktree add: exit status 128");
    }
  };
  class FakeBrowserContexts : public BrowserContextProvider {
   public:
    // Every browser context request fails; the call goes on without one.
    Result<std::string> GetOrCreateContext(const std::string&) override { return Failf("browser not running"); }
  };
  struct Case {
    const char* name;
    std::function<void(Client&)> attach;
    std::string want;
    int runs;
  } cases[] = {
      {"worktree", [](Client& c) { c.SetWorktreeProvider(std::make_shared<FakeWorktrees>()); },
       R"({"error":"worktree setup failed for mission m1: git worktree add: exit status 128","tool_id":"t1"})", 0},
      {"browser", [](Client& c) { c.SetBrowserContextProvider(std::make_shared<FakeBrowserContexts>()); },
       R"({"result":[{"type":"text","text":"ok"}],"tool_id":"t1"})", 1},
  };
  for (const auto& c : cases) {
    // A fresh client per case keeps the replies, runs and running tools of the cases apart.
    Make("");
    c.attach(*client_);
    ASSERT_TRUE(client_->HandleToolExecute(conn_ctx_, Exec({{"tool_id", "t1"}, {"skill_name", "probe"}, {"mission_id", "m1"}})))
        << c.name;
    EXPECT_EQ(Replies(), std::vector<std::string>{c.want}) << c.name;
    EXPECT_EQ(probe_->started, c.runs) << c.name;
    // No tool entry is left on either path.
    EXPECT_EQ(client_->RunningTools(), 0u) << c.name;
  }
  // log_ belongs to the last client, the browser case, which logged its failure once.
  EXPECT_EQ(log_->find("Failed to create browser context").size(), 1u);
}

// A path that ends without its answer (here a skill that throws) is still
// answered, so the platform does not wait for that tool id for ever; the
// tool's entry and its mission scope are released as on any other path.
TEST_F(DispatchTest, RequestThatEndsWithoutAnAnswerGetsTheInternalError) {
  class Thrower : public skills::Skill {
   public:
    std::string Description() const override { return "thrower"; }
    std::string Name() const override { return "thrower"; }
    json Schema() const override { return json{{"type", "object"}}; }
    // args.at on a missing key throws, so the skill leaves by an exception instead of returning a
    // result.
    Result<skills::Blocks> Execute(const Context&, const skills::Args& args) override {
      (void)args.at("absent");  // throws json::out_of_range
      return skills::TextResult("unreachable");
    }
  };
  ASSERT_TRUE(client_->SkillRegistry()->Register(std::make_shared<Thrower>()));
  Send(Exec({{"tool_id", "t1"}, {"skill_name", "thrower"}, {"mission_id", "m1"}}));
  ASSERT_TRUE(conn_->wait_count(1));
  client_->WaitTasks();
  // The pipeline answers for the request that left without one.
  EXPECT_EQ(Replies(), std::vector<std::string>{R"({"error":"internal error: the tool request ended without an answer","tool_id":"t1"})"});
  auto logged = log_->find("❌ Tool request ended without an answer");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["tool_id"], "t1");
  // The tool's entry was released despite the throw.
  EXPECT_EQ(client_->RunningTools(), 0u);
  // The pipeline goes on serving: the next request is answered normally.
  Send(Exec({{"tool_id", "t2"}, {"skill_name", "probe"}, {"mission_id", "m1"}}));
  ASSERT_TRUE(conn_->wait_count(2));
  // The same mission's next call runs normally.
  EXPECT_EQ(Replies()[1], R"({"result":[{"type":"text","text":"ok"}],"tool_id":"t2"})");
}

TEST_F(DispatchTest, CancelAnswersAtOnceAndTheToolAnswersLater) {
  Send(Exec({{"tool_id", "t1"}, {"skill_name", "probe"}, {"arguments", {{"block", true}}}}));
  Eventually([&] { return probe_->started != 0; });
  ASSERT_EQ(probe_->started, 1);
  // Cancels t1 while the probe is blocked on its context.
  Send(BuildFrame(FrameToolCancel, R"({"tool_id":"t1"})"));
  ASSERT_TRUE(conn_->wait_count(2));
  // The tool wakes as the cancel is made and may write its own answer before
  // the cancel's answer goes out: both arrive, in either order.
  auto r = Replies();
  // Sorting makes the comparison independent of which reply was written first.
  std::sort(r.begin(), r.end());
  // Two answers arrive: the cancel's own, and the probe's context error.
  EXPECT_EQ(r, (std::vector<std::string>{R"({"error":"context canceled","tool_id":"t1"})",
                                         R"({"error":"tool execution cancelled","tool_id":"t1"})"}));
  EXPECT_EQ(log_->find("🛑 Tool context cancelled").size(), 1u);
}

TEST_F(DispatchTest, CancelOfUnknownToolStillAnswers) {
  Send(BuildFrame(FrameToolCancel, R"({"tool_id":"never"})"));
  // An unknown tool id still gets the cancel answer, and the miss is logged.
  EXPECT_EQ(Replies(), std::vector<std::string>{R"({"error":"tool execution cancelled","tool_id":"never"})"});
  EXPECT_EQ(log_->find("🛑 Tool cancel: no active tool found").size(), 1u);
}

TEST_F(DispatchTest, StopEndsExactlyThatMissionsTools) {
  // a1 and a2 belong to m1 and b1 to m2; all three block until their contexts end.
  for (auto [id, m] : {std::pair{"a1", "m1"}, std::pair{"a2", "m1"}, std::pair{"b1", "m2"}}) {
    Send(Exec({{"tool_id", id}, {"skill_name", "probe"}, {"mission_id", m}, {"arguments", {{"block", true}}}}));
  }
  Eventually([&] { return probe_->started >= 3; });
  ASSERT_EQ(probe_->started, 3);
  Send(Command(R"({"command":"STOP","mission_id":"m1"})"));
  ASSERT_TRUE(conn_->wait_count(2));
  // A short pause gives any wrongly ended m2 call time to write its reply before counting.
  std::this_thread::sleep_for(50ms);
  auto r = Replies();
  ASSERT_EQ(r.size(), 2u);
  for (const auto& p : r) EXPECT_NE(p.find("\"tool_id\":\"a"), std::string::npos) << p;
  // ended counts only calls whose context ended, so b1 is still blocked.
  EXPECT_EQ(probe_->ended, 2);
  // The next request of m1 runs in a fresh scope.
  Send(Exec({{"tool_id", "a3"}, {"skill_name", "probe"}, {"mission_id", "m1"}}));
  ASSERT_TRUE(conn_->wait_count(3));
  // a3 runs and answers ok, so STOP did not leave m1 closed for later calls.
  EXPECT_EQ(Replies()[2], R"({"result":[{"type":"text","text":"ok"}],"tool_id":"a3"})");
}

TEST_F(DispatchTest, StopWithoutAnyMissionIsIgnored) {
  // An empty mission_id makes STOP a no-op: nothing is answered and no mission scope is created.
  Send(Command(R"({"command":"STOP","mission_id":""})"));
  EXPECT_EQ(log_->find("🛑 STOP command without mission_id — ignored").size(), 1u);
  EXPECT_EQ(client_->missions().size(), 0u);
  // An unrecognised command is only logged.
  Send(Command(R"({"command":"PAUSE"})"));
  EXPECT_EQ(log_->find("Unknown command").size(), 1u);
  EXPECT_TRUE(conn_->written().empty());
}

TEST_F(DispatchTest, MalformedFramesAreRefusedWithTheirErrors) {
  struct Case {
    std::string frame;
    std::string want;
  } cases[] = {
      {std::string("\x64\x01{}", 4), "invalid tool request: too short"},
      {std::string("\x64\x80\x80\x80\x80", 5), "failed to read payload length: unexpected end of data"},
      {std::string("\x64\x09{}  ", 6), "invalid tool request: payload truncated"},
      {BuildFrame(FrameToolExecute, "[1]"), "failed to parse tool request: "},
      {BuildFrame(FrameToolExecute, R"({"tool_id":5})"), "failed to parse tool request: "},
  };
  for (const auto& c : cases) {
    // Each frame is refused by HandleToolExecute. rfind(want, 0) == 0 checks that the message
    // starts with want, since the parse errors add the parser's own detail.
    auto st = client_->HandleToolExecute(conn_ctx_, c.frame);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message().rfind(c.want, 0), 0u) << st.error().message();
  }
  // A 10-byte payload gives a 15-byte command frame; keeping 12 bytes yields "have 12, need 15".
  std::string cmd = Command(std::string(10, ' ')).substr(0, 12);
  auto st = client_->HandleCommand(conn_ctx_, cmd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "command payload truncated: have 12, need 15");
  // A frame too short to hold the length fails before any size check.
  EXPECT_EQ(client_->HandleCommand(conn_ctx_, std::string("\x66\x00", 2)).error().message(), "command message too short: 2 bytes");
  // A cancel frame of only its type byte is too short.
  EXPECT_EQ(client_->HandleToolCancel(conn_ctx_, "\x6b").error().message(), "invalid tool cancel: too short");
  // No refused frame is answered.
  EXPECT_TRUE(conn_->written().empty());
}

TEST_F(DispatchTest, SyncAwarenessEmptyAndUnknownFramesAreOnlyLogged) {
  // Single bytes 0 and 1 are the sync and awareness types, which are only logged.
  Send(std::string(1, '\0'));
  Send(std::string(1, '\1'));
  Send("");
  std::string unknown(20, '\xab');
  // Type byte 200 is unknown, and so is a result frame arriving from the platform, which makes two
  // unknowns.
  unknown[0] = static_cast<char>(200);
  Send(unknown);
  Send(BuildFrame(FrameToolResult, "{}"));
  EXPECT_TRUE(conn_->written().empty());
  EXPECT_EQ(log_->find("🔄 Received SYNC message").size(), 1u);
  EXPECT_EQ(log_->find("👁️ Received AWARENESS message").size(), 1u);
  EXPECT_EQ(log_->find("📭 Received empty binary message").size(), 1u);
  auto u = log_->find("❓ Unknown binary message type");
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[0]["message_type"], 200);
  // The preview is the hex of the first 16 of the 20 bytes: c8 for the type byte 200, then 15
  // times ab.
  std::string want = "c8";
  for (int i = 0; i < 15; ++i) want += "ab";  // the first 16 bytes only
  EXPECT_EQ(u[0]["hex_preview"], want);
}

TEST_F(DispatchTest, ReplyOfAnEndedConnectionIsLostNotSentOnTheNextOne) {
  Send(Exec({{"tool_id", "t1"}, {"skill_name", "probe"}, {"arguments", {{"block", true}}}}));
  Eventually([&] { return probe_->started != 0; });
  auto next = std::make_shared<MemoryConnection>();
  conn_ctx_.cancel();  // the delivering connection ends; the tool keeps running
  client_->SetConn(std::make_shared<connWrapper>(next));
  // The short wait shows the tool was not ended by its connection's end.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(probe_->ended, 0);
  client_->CloseScopes();
  client_->WaitTasks();
  // After CloseScopes ends the tool, its error reply is not written to the new connection.
  EXPECT_TRUE(next->written().empty());
}

TEST_F(DispatchTest, SendWithoutConnectionFails) {
  // With no connection, both the error send and the result send fail.
  client_->SetConn(nullptr);
  EXPECT_FALSE(client_->SendToolError(Context(), "t", "x"));
  EXPECT_FALSE(client_->SendToolResponse(Context(), "t", {}));
}

TEST(ToolResponse, EmptyResultIsNull) {
  testing::MemoryClient mc;
  ASSERT_TRUE(mc.client->SendToolResponse(Context(), "t1", {}));
  ASSERT_TRUE(mc.client->SendToolProgress(Context(), "t1"));
  auto w = mc.conn->written();
  // An empty block list is written as "result":null.
  EXPECT_EQ(ReadPayload(w[0].data)->bytes, R"({"result":null,"tool_id":"t1"})");
  EXPECT_EQ(static_cast<uint8_t>(w[1].data[0]), FrameToolProgress);
  // A progress frame carries only the tool id.
  EXPECT_EQ(ReadPayload(w[1].data)->bytes, R"({"tool_id":"t1"})");
}

TEST(ConnWrapper, IdleUntilFirstSuccessfulTraffic) {
  auto conn = std::make_shared<MemoryConnection>();
  connWrapper w(conn);
  // A wrapper that has written nothing counts as idle for any window.
  EXPECT_TRUE(w.IsIdle(30s));
  ASSERT_TRUE(w.Write(Context(), MessageKind::kBinary, "x"));
  EXPECT_FALSE(w.IsIdle(30s));
  // One write makes it busy within 30s, but any traffic is older than a zero window.
  EXPECT_TRUE(w.IsIdle(0s));
  Context done = Context().child();
  done.cancel();
  connWrapper w2(conn);
  // A write under a cancelled context fails and is not counted as traffic, so w2 stays idle.
  EXPECT_FALSE(w2.Write(done, MessageKind::kBinary, "x"));
  EXPECT_TRUE(w2.IsIdle(30s));
}

}  // namespace
}  // namespace ferrow::client
