/*
 * Drives the ask relay of a Client over an in-memory connection. A tool request for the "ask"
 * skill goes out as one text message carrying the mission, tool call and ask ids. The platform's
 * ask messages, fed back through HandleAskMessage, come out as progress and result frames of that
 * tool call. Bind registers the ask skill with a send function that writes text on the client's
 * own connection, as a runner connection would, and must come before any ask request. Further
 * cases cover bad ask messages, a name already taken in the registry, and a progress task still
 * running while the client is destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/client.h"
#include "skills/ask.h"
#include "skills/echo.h"
#include "support/eventually.h"
#include "support/memory_client.h"
#include "support/memory_conn.h"

namespace ferrow::client {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::MemoryConnection;

// Frames of `frame_type` among the binary messages written.
size_t WrittenFrames(const std::vector<Message>& all, uint8_t frame_type) {
  size_t n = 0;
  // The bool of the comparison adds 0 or 1, so n counts the binary messages whose first byte is
  // the frame type.
  for (const auto& m : all) n += m.kind == MessageKind::kBinary && static_cast<uint8_t>(m.data[0]) == frame_type;
  return n;
}

class AskRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config cfg;
    // The configured mission is what the ask message reports as mission_id when the request names
    // none.
    cfg.MissionID = "m1";
    testing::MemoryClient mc(cfg, [](skills::Registry& reg, const log::Logger& logger) {
      ASSERT_TRUE(reg.Register(skills::NewEchoSkill(logger)));
    });
    log_ = mc.log;
    client_ = mc.client;
    conn_ = mc.conn;
    // A child context standing for the delivering connection; frames are handled under it.
    conn_ctx_ = Context().child();
  }
  void TearDown() override {
    // Scopes are closed before waiting so that any task still blocked on its context wakes, and
    // none outlives the fixture.
    client_->CloseScopes();
    client_->WaitTasks();
  }
  // What a runner connection binds: a text message on the client's connection.
  void Bind() {
    client_->RegisterAskSkill([this](const Context& ctx, std::string_view msg) {
      return client_->WriteMessage(ctx, MessageKind::kText, msg);
    });
  }
  std::vector<Message> Written(MessageKind kind, uint8_t frame_type = 0) {
    return Filter(conn_->written(), kind, frame_type);
  }
  // Text messages pass whatever frame_type is; binary ones must also start with that frame byte.
  static std::vector<Message> Filter(const std::vector<Message>& all, MessageKind kind, uint8_t frame_type = 0) {
    std::vector<Message> out;
    for (auto& m : all) {
      if (m.kind != kind) continue;
      if (kind == MessageKind::kBinary && static_cast<uint8_t>(m.data[0]) != frame_type) continue;
      out.push_back(m);
    }
    return out;
  }

  std::shared_ptr<log::MemorySink> log_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<MemoryConnection> conn_;
  Context conn_ctx_;
};

TEST_F(AskRelayTest, ToolRequestAskedAndAnsweredThroughTheConnection) {
  Bind();
  Bind();  // a reconnect only rebinds
  // Echo plus a single ask skill: the second Bind replaces the binding instead of adding another
  // skill.
  ASSERT_EQ(client_->SkillRegistry()->size(), 2u);
  ASSERT_NE(client_->GetAskSkill(), nullptr);
  ASSERT_TRUE(client_->HandleBinaryMessage(
      conn_ctx_, BuildFrame(FrameToolExecute, R"({"tool_id":"t1","skill_name":"ask","arguments":{"question":"Where?"}})")));
  ASSERT_TRUE(conn_->wait_written([](const auto& w) { return !w.empty(); }));
  auto texts = Written(MessageKind::kText);
  ASSERT_EQ(texts.size(), 1u);
  auto ask = *jsonx::Parse(texts[0].data);
  EXPECT_EQ(ask["mission_id"], "m1");
  EXPECT_EQ(ask["tool_call_id"], "t1");
  // The ask_id is the key that later progress and response messages must carry to reach this tool
  // call.
  std::string id = ask["ask_id"];

  // A platform notice becomes one progress frame of the asking tool call.
  EXPECT_TRUE(client_->HandleAskMessage("runner.ask_progress", json{{"type", "runner.ask_progress"}, {"ask_id", id}}.dump()));
  ASSERT_TRUE(conn_->wait_written([&](const auto& w) { return Filter(w, MessageKind::kBinary, FrameToolProgress).size() == 1; }));
  // The progress frame carries only the tool id, nothing of the notice itself.
  EXPECT_EQ(std::string(ReadPayload(Written(MessageKind::kBinary, FrameToolProgress)[0].data)->bytes), R"({"tool_id":"t1"})");

  EXPECT_TRUE(client_->HandleAskMessage(
      "runner.ask_response",
      json{{"type", "runner.ask_response"}, {"ask_id", id}, {"answer", "in auth.go"}, {"rounds", 4}}.dump()));
  ASSERT_TRUE(conn_->wait_written([&](const auto& w) { return !Filter(w, MessageKind::kBinary, FrameToolResult).empty(); }));
  auto result = Written(MessageKind::kBinary, FrameToolResult);
  // The answer is re-encoded as a text block with sorted keys; partial, absent from the response,
  // comes out false.
  EXPECT_EQ(std::string(ReadPayload(result[0].data)->bytes),
            R"({"result":[{"type":"text","text":"{\"answer\":\"in auth.go\",\"partial\":false,\"rounds\":4}"}],"tool_id":"t1"})");
}

// A progress notice's task that is held up in a stalled log sink while the
// client goes away: the client waits for it, so it never touches a freed
// client (under ASan a task that outlived it shows as a use after free).
TEST(AskRelayLifetime, ProgressTaskStalledInTheLogDoesNotOutliveTheClient) {
  std::atomic<int> stalled{0};
  // The sink sleeps 300ms on the progress log line only, so that task is still inside the logger
  // when the client is reset.
  log::Logger logger(log::Format::kJSON, log::Level::kDebug, [&](std::string_view line) {
    if (line.find("Sending tool progress") != std::string_view::npos) {
      ++stalled;
      std::this_thread::sleep_for(300ms);
    }
  });
  auto conn = std::make_shared<MemoryConnection>();
  // Owned by a unique_ptr so that reset destroys it at once; the send function therefore captures
  // the raw pointer.
  auto client = std::make_unique<Client>(logger, config::Config{}, skills::NewRegistry(logger));
  client->SetConn(std::make_shared<connWrapper>(conn));
  Client* c = client.get();
  client->RegisterAskSkill([c](const Context& ctx, std::string_view msg) { return c->WriteMessage(ctx, MessageKind::kText, msg); });
  ASSERT_TRUE(client->HandleBinaryMessage(
      Context(), BuildFrame(FrameToolExecute, R"({"tool_id":"t1","skill_name":"ask","mission_id":"m1","arguments":{"question":"?"}})")));
  ASSERT_TRUE(conn->wait_written([](const auto& w) { return !w.empty(); }));
  std::string id = (*jsonx::Parse(conn->written()[0].data))["ask_id"];
  EXPECT_TRUE(client->HandleAskMessage("runner.ask_progress", json{{"type", "runner.ask_progress"}, {"ask_id", id}}.dump()));
  Eventually([&] { return stalled != 0; });
  // Exactly one progress task reached the sink.
  ASSERT_EQ(stalled, 1);
  auto t0 = SteadyClock::now();
  client.reset();  // while the task sits in the sink
  // Destruction took at least 100ms, which it can only do by waiting for the stalled task.
  EXPECT_GE(SteadyClock::now() - t0, 100ms);
  auto progress = WrittenFrames(conn->written(), FrameToolProgress);
  // The stalled task still wrote its single progress frame.
  EXPECT_EQ(progress, 1u);
}

TEST_F(AskRelayTest, BadAskMessagesAreLoggedAndOtherTypesAreNotTaken) {
  Bind();
  struct Case {
    const char* type;
    const char* text;
    const char* warn;
  };
  // Each case is taken and logs one more line with its warning. A non-string ask_id, a non-integer
  // rounds and a non-boolean partial all count as invalid JSON, and an ask_id with no pending ask
  // logs the unknown-id line.
  const Case cases[] = {
      {"runner.ask_progress", "not json", "← runner.ask_progress: invalid JSON"},
      {"runner.ask_progress", R"({"ask_id":5})", "← runner.ask_progress: invalid JSON"},
      {"runner.ask_response", R"({"ask_id":"a","rounds":"many"})", "← runner.ask_response: invalid JSON"},
      {"runner.ask_response", R"({"ask_id":"a","rounds":1.5})", "← runner.ask_response: invalid JSON"},
      {"runner.ask_response", R"({"ask_id":"a","partial":1})", "← runner.ask_response: invalid JSON"},
      {"runner.ask_response", R"({"ask_id":"gone"})", "ask response for unknown ask_id"},
  };
  for (const auto& c : cases) {
    size_t before = log_->find(c.warn).size();
    EXPECT_TRUE(client_->HandleAskMessage(c.type, c.text));
    EXPECT_EQ(log_->find(c.warn).size(), before + 1) << c.text;
  }
  // A type outside the ask messages returns false: it is not taken.
  EXPECT_FALSE(client_->HandleAskMessage("runner.pong", "{}"));
}

TEST_F(AskRelayTest, TakenNameLeavesTheClientWithoutAskSkillUntilNextConnection) {
  class Impostor : public skills::Skill {
    std::string Description() const override { return ""; }
    Result<skills::Blocks> Execute(const Context&, const skills::Args&) override { return skills::TextResult(""); }
    std::string Name() const override { return "ask"; }
    json Schema() const override { return json::object(); }
  };
  // The impostor holds the name "ask" first. Each Bind then fails to register, logs once more and
  // leaves GetAskSkill null.
  ASSERT_TRUE(client_->SkillRegistry()->Register(std::make_shared<Impostor>()));
  Bind();
  EXPECT_EQ(client_->GetAskSkill(), nullptr);
  EXPECT_EQ(log_->find("Failed to register ask skill").size(), 1u);
  Bind();
  EXPECT_EQ(log_->find("Failed to register ask skill").size(), 2u);
}

}  // namespace
}  // namespace ferrow::client
