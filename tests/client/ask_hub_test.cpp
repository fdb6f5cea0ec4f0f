// The ask relay in runner mode, over a real socket against the fake platform.
#include <gtest/gtest.h>

#include <thread>

#include "client/runner.h"
#include "hub/room.h"
#include "hub/server.h"
#include "skills/echo.h"
#include "support/eventually.h"

namespace ferrow::client {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

TEST(AskHubTest, AskIsRelayedAndAnsweredAcrossTheRunnerConnection) {
  auto h = hub::Hub::Start();
  ASSERT_TRUE(h) << h.error().message();
  auto hub = std::move(*h);
  log::MemorySink sink;
  log::Logger logger(log::Format::kJSON, log::Level::kDebug, sink.sink());
  config::Config cfg;
  cfg.AuthType = "runner";
  cfg.AuthString = "tok";
  cfg.ServerURL = hub->URL("/ws/runner");
  auto reg = skills::NewRegistry(logger);
  ASSERT_TRUE(reg->Register(skills::NewEchoSkill(logger)));
  auto client = std::make_shared<Client>(logger, cfg, reg);
  RunnerClient runner(client, "1.0");
  Context run = Context().child();
  std::thread t([&] { (void)runner.Run(run); });

  auto conn = hub->Accept(5s);
  ASSERT_NE(conn, nullptr);
  auto next_text = [&](const std::string& type) -> json {
    for (int i = 0; i < 50; ++i) {
      auto m = conn->Next(100ms);
      if (m && m->kind == MessageKind::kText) {
        auto j = json::parse(m->data);
        if (j["type"] == type) return j;
      }
    }
    return nullptr;
  };
  json hello = next_text("runner.hello");
  ASSERT_FALSE(hello.is_null());
  EXPECT_TRUE(hello["skills"].contains("ask"));

  ASSERT_TRUE(conn->SendBinary(hub::ToolFrame("t1", "ask", "", "m9", {{"question", "Where is main?"}})));
  json ask = next_text("runner.ask");
  ASSERT_FALSE(ask.is_null());
  EXPECT_EQ(ask["mission_id"], "m9");
  EXPECT_EQ(ask["tool_call_id"], "t1");
  std::string id = ask["ask_id"];
  ASSERT_TRUE(conn->SendText(hub::AskProgress(id)));
  ASSERT_TRUE(conn->SendText(hub::AskResponse(id, "src/main", 2, false)));
  ASSERT_TRUE(conn->SendText(hub::AskResponse(id, "again", 3, false)));
  bool progress = false;
  json result;
  Eventually([&] {
    if (auto m = conn->Next(100ms); m && m->kind == MessageKind::kBinary) {
      if (auto r = hub::ParseReply(m->data)) {
        if (r->type == FrameToolProgress) progress = true;
        if (r->type == FrameToolResult) result = r->payload;
      }
    }
    return !result.is_null() && progress;
  });
  EXPECT_TRUE(progress);  // the notice's frame may come after the result: it is sent by a task of its own
  ASSERT_FALSE(result.is_null());
  EXPECT_EQ(result["result"][0]["text"], R"({"answer":"src/main","partial":false,"rounds":2})");
  // The duplicate was dropped: late or channel-full, never a second result.
  // The result can reach us before the loop has read the duplicate, so wait
  // for its log line before stopping the run.
  auto dropped = [&] {
    return sink.find("ask response for unknown ask_id").size() +
           sink.find("ask response channel full or already closed").size();
  };
  Eventually([&] { return dropped() != 0; });
  run.cancel();
  t.join();
  client->CloseScopes();
  client->WaitTasks();
  EXPECT_EQ(sink.find("ask response for unknown ask_id").size() +
                sink.find("ask response channel full or already closed").size(),
            1u);
}

}  // namespace
}  // namespace ferrow::client
