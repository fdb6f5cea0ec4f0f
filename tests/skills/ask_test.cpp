/*
 * Tests AskSkill, which sends a question as a JSON message through a send callback and waits until
 * ResolveResponse is called with the same ask_id. The fixture's send callback records each message
 * under mu_, wakes WaitSent, and then calls on_send_, so a test can answer before Execute starts
 * waiting. Progress frames are recorded the same way, and notice tasks run on the notices_
 * executor. Tests answer from another thread or from on_send_, then check the answer text, the
 * sent message, log lines and PendingAsks.
 */
#include "skills/ask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/executor.h"
#include "base/text.h"
#include "skills/workdir.h"

namespace ferrow::skills {
namespace {

using namespace std::chrono_literals;

// Records the questions sent and the progress frames asked for; can answer
// from inside the send, before Execute starts to wait.
class AskTest : public ::testing::Test {
 protected:
  // Also called again in the middle of a test to rebuild the skill. It does not clear sent_ or
  // progress_, which keep growing.
  void SetUp() override {
    log_ = std::make_shared<log::MemorySink>();
    logger_ = log::Logger(log::Format::kJSON, log::Level::kDebug, log_->sink());
    skill_ = std::make_shared<AskSkill>(
        logger_,
        [this](const Context&, std::string_view msg) -> Status {
          // The ask id is read out of the sent JSON itself. on_send_ runs after the lock is
          // released.
          std::string id;
          {
            std::lock_guard<std::mutex> lk(mu_);
            sent_.emplace_back(msg);
            id = jsonx::Parse(msg)->at("ask_id").get<std::string>();
            cv_.notify_all();
          }
          if (on_send_) on_send_(id);
          return {};
        },
        [this] { return tools_; });
    skill_->SetSendProgress([this](const Context&, const std::string& tool_id) -> Status {
      std::lock_guard<std::mutex> lk(mu_);
      progress_.push_back(tool_id);
      cv_.notify_all();
      return {};
    });
    skill_->SetSubmit([this](std::function<void()> task) { return notices_.Submit(std::move(task)); });
  }

  // Waits for the n-th question and returns its ask id.
  std::string WaitSent(size_t n = 1) {
    // n counts from 1. After a 5-second timeout it fails the test and returns an empty id.
    std::unique_lock<std::mutex> lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, 5s, [&] { return sent_.size() >= n; }));
    if (sent_.size() < n) return "";
    return jsonx::Parse(sent_[n - 1])->at("ask_id").get<std::string>();
  }
  std::vector<std::string> Progress() {
    std::lock_guard<std::mutex> lk(mu_);
    return progress_;
  }

  std::shared_ptr<log::MemorySink> log_;
  log::Logger logger_;
  std::shared_ptr<AskSkill> skill_;
  std::function<void(const std::string&)> on_send_;
  std::vector<McpToolDef> tools_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;
  std::vector<std::string> progress_;
  // Last: joined before anything its notice tasks touch goes.
  Executor notices_{"notices"};
};

// Pins the description's exact length, 17 lines with no trailing newline, and its last line. The
// schema dump lists keys in sorted order.
TEST_F(AskTest, DescriptionAndSchemaAreExact) {
  std::string d = skill_->Description();
  EXPECT_EQ(d.size(), 978u);
  EXPECT_EQ(text::Split(d, '\n').size(), 17u);
  EXPECT_NE(d.back(), '\n');
  EXPECT_EQ(text::Split(d, '\n')[16], "Up to 50 exploration rounds. 300-second timeout.");
  EXPECT_EQ(skill_->Schema().dump(),
            R"({"properties":{"question":{"description":"The question to ask","type":"string"}},"required":["question"],"type":"object"})");
  EXPECT_EQ(skill_->Name(), "ask");
}

TEST_F(AskTest, RefusesWithoutQuestionOrConnection) {
  // An empty object, an empty string and a non-string question all give the same error.
  for (const json& args : {json::object(), json{{"question", ""}}, json{{"question", 5}}}) {
    auto r = skill_->Execute(Context(), args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "question parameter is required and must be a non-empty string") << args;
  }
  // With no send callback, Execute fails with the connection error instead of sending.
  AskSkill unbound(logger_, nullptr, nullptr);
  auto r = unbound.Execute(Context(), {{"question", "q"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ask skill is not connected (no active WebSocket)");
}

TEST_F(AskTest, AnsweredAskReturnsTheAnswerObject) {
  std::thread platform([&] { skill_->ResolveResponse(WaitSent(), "It uses <Postgres>", 12, true, ""); });
  Context ctx = WithMissionID(Context(), "m-ctx");
  skill_->SetMissionID("m-default");
  auto r = skill_->Execute(ctx, {{"question", "Which database?"}, {"tool_call_id", "t1"}});
  platform.join();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Text, R"({"answer":"It uses \u003cPostgres\u003e","partial":true,"rounds":12})");
  // The message: keys in sorted order, no "mcp_tools" without MCP tools.
  std::string id = WaitSent();
  EXPECT_EQ(sent_[0], fmt::format(R"({{"ask_id":"{}","mission_id":"m-ctx","question":"Which database?",)"
                                  R"("tool_call_id":"t1","type":"runner.ask"}})",
                                  id));
  EXPECT_EQ(id.rfind("ask-", 0), 0u);
  EXPECT_EQ(skill_->PendingAsks(), 0u);
  EXPECT_EQ(log_->find("← runner.ask_response received").size(), 1u);
}

// With a non-empty error, the answer object holds only "error", and the control characters and the
// U+2028 sequence must still parse back to the same string. AskAnswerText takes answer, rounds,
// partial and error in that order, and with no error all three answer keys are present.
TEST_F(AskTest, ErrorAnswerIsAValidJSONObjectWithOnlyTheError) {
  // Control characters and quotes: a %q rendering (\x01, \a) is not JSON.
  const std::string err = "sub-agent failed:\x01\a \"quoted\" \\ \xE2\x80\xA8 end";
  on_send_ = [&](const std::string& id) { skill_->ResolveResponse(id, "ignored", 3, true, err); };
  auto r = skill_->Execute(Context(), {{"question", "q"}});
  ASSERT_TRUE(r);
  auto j = jsonx::Parse((*r)[0].Text);
  ASSERT_TRUE(j) << (*r)[0].Text;
  EXPECT_EQ(*j, json({{"error", err}}));
  EXPECT_EQ(AskAnswerText("", 0, false, ""), R"({"answer":"","partial":false,"rounds":0})");
}

TEST_F(AskTest, FirstAnswerWinsAndDuplicatesAreDropped) {
  // Both answers arrive while the send is still running. The first is returned, and the second is
  // logged as a warning with its ask_id.
  on_send_ = [&](const std::string& id) {
    skill_->ResolveResponse(id, "first", 1, false, "");
    skill_->ResolveResponse(id, "second", 2, false, "");
  };
  auto r = skill_->Execute(Context(), {{"question", "q"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].Text, R"({"answer":"first","partial":false,"rounds":1})");
  auto warn = log_->find("ask response channel full or already closed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["ask_id"], WaitSent());
  // A third answer after the ask ended is unknown.
  skill_->ResolveResponse(WaitSent(), "third", 3, false, "");
  EXPECT_EQ(log_->find("ask response for unknown ask_id").size(), 1u);
}

// The context is cancelled as soon as the question is sent. Execute returns well within 5 s with a
// kCanceled error and leaves no pending ask, so a late answer only logs a warning.
TEST_F(AskTest, CancelledAskEndsAtOnceAndALateAnswerOnlyLogs) {
  Context ctx = Context().child();
  std::thread canceller([&] {
    WaitSent();
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = skill_->Execute(ctx, {{"question", "q"}, {"tool_call_id", "t9"}});
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ask cancelled: context canceled");
  EXPECT_TRUE(r.error().is(ErrorKind::kCanceled));
  EXPECT_EQ(skill_->PendingAsks(), 0u);
  skill_->ResolveResponse(WaitSent(), "late", 1, false, "");
  auto warn = log_->find("ask response for unknown ask_id");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "warn");
}

TEST_F(AskTest, HeartbeatsGoToTheToolCallOnlyWhenThereIsOne) {
  struct Case {
    json args;
    bool want_progress;
  };
  // The platform thread answers 100 ms after the send, with a 10 ms heartbeat. With a
  // tool_call_id, at least 3 progress frames go to t7. Without one, the message has no
  // tool_call_id and no frames are sent. n is taken from sent_'s size because sent_ is never
  // cleared between rounds.
  for (const auto& c : {Case{{{"question", "q"}, {"tool_call_id", "t7"}}, true}, Case{{{"question", "q"}}, false}}) {
    skill_->SetHeartbeatInterval(10ms);
    progress_.clear();
    size_t n = sent_.size() + 1;
    std::thread platform([&, n] {
      std::string id = WaitSent(n);
      std::this_thread::sleep_for(80ms);  // several heartbeats
      skill_->NotifyProgress(id);
      std::this_thread::sleep_for(20ms);
      skill_->ResolveResponse(id, "a", 1, false, "");
    });
    auto r = skill_->Execute(Context(), c.args);
    platform.join();
    ASSERT_TRUE(r);
    auto msg = *jsonx::Parse(sent_[n - 1]);
    EXPECT_EQ(msg.contains("tool_call_id"), c.want_progress);
    skill_.reset();  // joins the progress task of the notice
    // Copied before SetUp rebuilds the skill for the next case.
    auto p = progress_;
    SetUp();
    if (c.want_progress) {
      EXPECT_GE(p.size(), 3u);
      for (const auto& id : p) EXPECT_EQ(id, "t7");
    } else {
      EXPECT_TRUE(p.empty()) << p.size();
    }
  }
}

TEST_F(AskTest, McpToolsGoWithTheQuestionInFieldOrder) {
  // Each mcp_tools entry keeps the field order skill_group, name, description, input_schema, while
  // the message's top-level keys stay sorted.
  tools_ = {McpToolDef{"fs", "read", "Reads a file", json{{"type", "object"}}}};
  on_send_ = [&](const std::string& id) { skill_->ResolveResponse(id, "a", 1, false, ""); };
  ASSERT_TRUE(skill_->Execute(Context(), {{"question", "q"}}));
  EXPECT_NE(sent_[0].find(R"("mcp_tools":[{"skill_group":"fs","name":"read","description":"Reads a file",)"
                          R"("input_schema":{"type":"object"}}],"question":"q","type":"runner.ask"})"),
            std::string::npos)
      << sent_[0];
}

TEST_F(AskTest, AskIDsNeverRepeat) {
  on_send_ = [&](const std::string& id) { skill_->ResolveResponse(id, "a", 1, false, ""); };
  std::vector<std::thread> ts;
  // 4 threads each send 50 questions, so 200 distinct ids are expected.
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(skill_->Execute(Context(), {{"question", "q"}}));
    });
  }
  for (auto& t : ts) t.join();
  std::set<std::string> ids;
  for (const auto& m : sent_) ids.insert(jsonx::Parse(m)->at("ask_id").get<std::string>());
  EXPECT_EQ(ids.size(), 200u);
  // "ask-" and the Unix time in nanoseconds.
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  for (const auto& m : sent_) {
    std::string id = jsonx::Parse(m)->at("ask_id").get<std::string>();
    ASSERT_EQ(id.rfind("ask-", 0), 0u) << id;
    long long stamp = 0;
    ASSERT_TRUE(text::ParseInt64(id.substr(4), &stamp)) << id;
    // Each stamp must fall between 60 s before the test's clock reading and 1 ms after it.
    EXPECT_LE(stamp, now + 1000000);
    EXPECT_GT(stamp, now - int64_t{60} * 1000000000);
  }
}

}  // namespace
}  // namespace ferrow::skills
