// Both MCP transports against scripted servers (node programs in
// fixtures/): restarts with a new id, stderr tails, error answers,
// start-up bounds, SSE streams with notifications before the answer,
// sessions, and the pause kept across reconnects.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/process.h"
#include "mcp/http.h"
#include "mcp/stdio.h"
#include "skills/mcp_skill.h"
#include "support/interop.h"
#include "support/temp_dir.h"

namespace ferrow::mcp {
namespace {

using skills::NewMcpSkills;

using std::chrono::milliseconds;

std::string FixtureDir() { return testing::InteropDir() + "/../mcp/fixtures"; }

std::vector<json> ReadLog(const std::string& path) {
  std::vector<json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

class McpStdioTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    if (auto why = testing::NodeInteropSkipReason({})) GTEST_SKIP() << *why;
    TempDirTest::SetUp();
  }
  std::string Command(const std::string& mode) { return "node " + FixtureDir() + "/child.mjs " + mode + " " + dir_; }
  // Short pauses, but a start-up bound a loaded two-core machine meets: node
  // itself can take seconds to start there. The timeout test sets its own.
  McpStdioOptions Fast() {
    McpStdioOptions o;
    o.init_timeout = milliseconds(20000);
    o.restart_pauses = {milliseconds(20), milliseconds(50), milliseconds(100)};
    o.close_wait = milliseconds(1000);
    return o;
  }
  log::MemorySink sink_;
  log::Logger logger_{log::Format::kJSON, log::Level::kDebug, sink_.sink()};
};

TEST_F(McpStdioTest, HandshakeToolsAndCall) {
  auto s = newMcpStdioServer(Context(), Command("chatty"), "", logger_, Fast());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->ServerName(), "scripted");
  ASSERT_EQ((*s)->ServerTools().size(), 2u);
  auto r = (*s)->CallTool(Context(), "echo", json{{"message", "hi"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, ToolOutput{ToolContent::Text("echo: hi")});
  // Text lines on the output are logged and skipped; the notification and
  // the answer with a foreign id are not taken for the answer.
  EXPECT_FALSE(sink_.find("MCP: invalid JSON line").empty());
  auto reqs = ReadLog(dir_ + "/requests.log");
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(reqs[0]["method"], "initialize");
  EXPECT_EQ(reqs[0]["id"], 1);
  EXPECT_EQ(reqs[1], json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_EQ(reqs[2]["method"], "tools/list");
  EXPECT_EQ(reqs[3]["params"], json::parse(R"({"arguments":{"message":"hi"},"name":"echo"})"));
}

// A long answer line arrives in many reads; the search for its end looks at
// each byte about once, not at the whole line again after every read.
TEST_F(McpStdioTest, LongAnswerLineIsSearchedOnce) {
  auto s = newMcpStdioServer(Context(), Command("huge"), "", logger_, Fast());
  ASSERT_TRUE(s) << s.error().message();
  size_t before = McpLineBytesScanned();
  auto r = (*s)->CallTool(Context(), "echo", json{{"message", "hi"}});
  ASSERT_TRUE(r) << r.error().message();
  size_t scanned = McpLineBytesScanned() - before;
  constexpr size_t kLine = 31u << 20;
  EXPECT_GE(scanned, kLine);
  EXPECT_LE(scanned, kLine + (1u << 20)) << "the line was searched again on every read";
}

TEST_F(McpStdioTest, EntryNameWinsAndCommandWordIsTheLastResort) {
  auto s = newMcpStdioServer(Context(), Command("ok"), "fs", logger_, Fast());
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->ServerName(), "fs");
  EXPECT_EQ(NewMcpSkills(*s)[0]->Name(), "fs__echo");
}

TEST_F(McpStdioTest, ChildDyingMidRequestIsRestartedAndTheCallResentWithANewId) {
  auto s = newMcpStdioServer(Context(), Command("die-once"), "", logger_, Fast());
  ASSERT_TRUE(s);
  pid_t first = (*s)->ChildPid();
  auto r = (*s)->CallTool(Context(), "echo", json{{"message", "again"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, ToolOutput{ToolContent::Text("echo: again")});
  EXPECT_NE((*s)->ChildPid(), first);
  std::vector<int64_t> call_ids;
  int lists = 0;
  for (const auto& m : ReadLog(dir_ + "/requests.log")) {
    if (m.value("method", "") == "tools/call") call_ids.push_back(m["id"].get<int64_t>());
    if (m.value("method", "") == "tools/list") ++lists;
  }
  ASSERT_EQ(call_ids.size(), 2u);
  EXPECT_LT(call_ids[0], call_ids[1]);
  EXPECT_EQ(lists, 1);  // the tools are not listed again
  EXPECT_FALSE(sink_.find("MCP server restarted").empty());
}

TEST_F(McpStdioTest, ChildThatKeepsDyingFailsWithItsStderrTail) {
  auto s = newMcpStdioServer(Context(), Command("die-always"), "", logger_, Fast());
  ASSERT_TRUE(s);
  auto r = (*s)->CallTool(Context(), "echo", json{{"message", "x"}});
  ASSERT_FALSE(r);
  const std::string& m = r.error().message();
  EXPECT_TRUE(m.starts_with("mcp server \"scripted\" call failed after restart attempt 3/3: mcp transport failure: "
                            "connection closed\nstdout: {"))
      << m;
  EXPECT_NE(m.find("\nstderr: ...(truncated)...xxx"), std::string::npos) << m;
  EXPECT_TRUE(m.ends_with("LAST-BYTES")) << m;
  EXPECT_LT(m.size(), 2 * kMcpTailBytes);
}

TEST_F(McpStdioTest, ErrorAnswerIsReturnedWithoutRestart) {
  auto s = newMcpStdioServer(Context(), Command("rpc-error"), "", logger_, Fast());
  ASSERT_TRUE(s);
  pid_t pid = (*s)->ChildPid();
  auto r = (*s)->CallTool(Context(), "echo", json{{"message", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rpc error -32602: bad arguments");
  EXPECT_EQ((*s)->ChildPid(), pid);
}

TEST_F(McpStdioTest, StartFailures) {
  auto blank = newMcpStdioServer(Context(), "   ", "", logger_, Fast());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "empty command");

  auto t0 = SteadyClock::now();
  auto quick = Fast();
  quick.init_timeout = milliseconds(1500);
  auto silent = newMcpStdioServer(Context(), Command("no-init"), "", logger_, quick);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "initialize: timed out after 1.5s waiting for MCP handshake");
  EXPECT_LT(SteadyClock::now() - t0, std::chrono::seconds(5));

  // An answer beyond the bound fails its request, and the pipe stays in step.
  auto small = Fast();
  small.max_message_bytes = 150;
  auto bounded = newMcpStdioServer(Context(), Command("ok"), "", logger_, small);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().message(), "tools/list: answer larger than 150 bytes");

  auto missing = newMcpStdioServer(Context(), "/nonexistent/server --flag", "", logger_, Fast());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("start: ")) << missing.error().message();
}

TEST_F(McpStdioTest, CancelEndsTheWaitAndTheServerStaysUsable) {
  auto ok = newMcpStdioServer(Context(), Command("ok"), "", logger_, Fast());
  ASSERT_TRUE(ok);
  Context ctx = Context().child();
  ctx.cancel();
  auto r = (*ok)->CallTool(ctx, "echo", json{{"message", "x"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kCanceled));
  auto again = (*ok)->CallTool(Context(), "echo", json{{"message", "y"}});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, ToolOutput{ToolContent::Text("echo: y")});
}

TEST_F(McpStdioTest, CloseEndsTheChildAndNothingRestarts) {
  auto s = newMcpStdioServer(Context(), Command("ok"), "", logger_, Fast());
  ASSERT_TRUE(s);
  pid_t pid = (*s)->ChildPid();
  (*s)->Close();
  EXPECT_FALSE(sink_.find("MCP server exited cleanly").empty());
  EXPECT_NE(::kill(pid, 0), 0);  // reaped
  auto r = (*s)->CallTool(Context(), "echo", json{{"message", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mcp server \"scripted\" is closed");
  EXPECT_EQ((*s)->ChildPid(), pid);
}

TEST_F(McpStdioTest, ChildNeverInheritsTheRunnerCredential) {
  ::setenv("FERROW_CONNECT", "ferrowhub://connect?token=secret", 1);
  std::string script = Write("env.sh",
                             "#!/bin/sh\nenv > \"$1/env.txt\"\nexec node " + FixtureDir() + "/child.mjs ok \"$1\"\n", 0755);
  auto s = newMcpStdioServer(Context(), script + " " + dir_, "", logger_, Fast());
  ::unsetenv("FERROW_CONNECT");
  ASSERT_TRUE(s) << s.error().message();
  std::ifstream in(dir_ + "/env.txt");
  std::string env((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(env.find("PATH="), std::string::npos);
  EXPECT_EQ(env.find("FERROW_CONNECT"), std::string::npos);
}

// --- HTTP ---

class ScriptedHTTPServer {
 public:
  explicit ScriptedHTTPServer(const std::string& log_path) {
    ProcessOptions o;
    o.argv = {"node", FixtureDir() + "/http_server.mjs", log_path};
    o.in = Stdio::kPipe;
    o.out = Stdio::kPipe;
    auto p = Process::Start(o);
    if (!p) return;
    proc_ = *p;
    std::string got;
    auto until = SteadyClock::now() + std::chrono::seconds(10);
    while (got.find('\n') == std::string::npos && SteadyClock::now() < until) {
      pollfd fd{proc_->stdout_fd(), POLLIN, 0};
      if (::poll(&fd, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(proc_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got.starts_with("PORT ")) url_ = "http://127.0.0.1:" + got.substr(5, got.find('\n') - 5) + "/mcp";
  }
  ~ScriptedHTTPServer() {
    if (proc_) {
      proc_->Signal(SIGKILL);
      proc_->Wait();
    }
  }
  const std::string& url() const { return url_; }

 private:
  std::shared_ptr<Process> proc_;
  std::string url_;
};

class McpHttpTest : public McpStdioTest {
 protected:
  void SetUp() override {
    McpStdioTest::SetUp();
    if (IsSkipped()) return;
    server_ = std::make_unique<ScriptedHTTPServer>(dir_ + "/http.log");
    ASSERT_FALSE(server_->url().empty());
  }
  McpHttpOptions Fast() {
    McpHttpOptions o;
    o.initial_backoff = milliseconds(20);
    o.max_backoff = milliseconds(80);
    o.start_timeout = milliseconds(3000);
    return o;
  }
  std::unique_ptr<ScriptedHTTPServer> server_;
};

TEST_F(McpHttpTest, NotificationBeforeTheAnswerOnOneSSEStream) {
  auto c = newMcpHttpClient(Context(), server_->url(), "", logger_, Fast());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->ServerName(), "scripted-http");
  ASSERT_EQ((*c)->ServerTools().size(), 1u);  // the tool list came as SSE
  EXPECT_EQ((*c)->SessionID(), "s1");
  auto t0 = SteadyClock::now();
  auto r = (*c)->CallTool(Context(), "echo", json{{"message", "hi"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, ToolOutput{ToolContent::Text("echo: hi")});
  EXPECT_LT(SteadyClock::now() - t0, std::chrono::seconds(2));  // stops at the answer on an open stream
  auto log = ReadLog(dir_ + "/http.log");
  for (const auto& m : log) {
    EXPECT_EQ(m["accept"], "application/json, text/event-stream") << m.dump();
    if (m["msg"].value("method", "") != "initialize") {
      EXPECT_EQ(m["session"], "s1") << m.dump();
    }
  }
  // The notification was accepted (the server refuses it without Accept).
  EXPECT_TRUE(sink_.find("MCP HTTP connect failed, retrying").empty());
}

TEST_F(McpHttpTest, ExpiredSessionGetsANewHandshake) {
  auto c = newMcpHttpClient(Context(), server_->url(), "docs", logger_, Fast());
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->ServerName(), "docs");
  auto r = (*c)->CallTool(Context(), "expire", json{{"message", "m"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, ToolOutput{ToolContent::Text("expire: m")});
  EXPECT_EQ((*c)->SessionID(), "s2");
  EXPECT_FALSE(sink_.find("MCP HTTP 4xx on tool call, reconnecting").empty());
}

TEST_F(McpHttpTest, ErrorAnswerIsReportedNotRetried) {
  auto c = newMcpHttpClient(Context(), server_->url(), "", logger_, Fast());
  ASSERT_TRUE(c);
  auto r = (*c)->CallTool(Context(), "rpc", json{{"message", "m"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rpc error -32000: refused");
  int calls = 0;
  for (const auto& m : ReadLog(dir_ + "/http.log")) calls += m["msg"].value("method", "") == "tools/call";
  EXPECT_EQ(calls, 1);
}

TEST_F(McpHttpTest, ServerErrorsAreRetriedWithGrowingPauses) {
  auto c = newMcpHttpClient(Context(), server_->url(), "", logger_, Fast());
  ASSERT_TRUE(c);
  auto r = (*c)->CallTool(Context(), "flaky", json{{"message", "m"}});
  ASSERT_TRUE(r) << r.error().message();
  auto retries = sink_.find("MCP tool call failed, retrying");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0]["backoff"], 0.02);
  EXPECT_EQ(retries[1]["backoff"], 0.04);
}

TEST(McpHttp, UnreachableServerBoundsTheStartAndCancelEndsIt) {
  McpHttpOptions o;
  o.initial_backoff = milliseconds(10);
  o.start_timeout = milliseconds(300);
  auto t0 = SteadyClock::now();
  auto c = newMcpHttpClient(Context(), "http://127.0.0.1:1/mcp", "", log::Logger(), o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "connect: no answer within 300ms");
  EXPECT_LT(SteadyClock::now() - t0, std::chrono::seconds(3));

  o.start_timeout = std::chrono::seconds(60);
  Context ctx = Context().child();
  std::thread stop([&] {
    std::this_thread::sleep_for(milliseconds(100));
    ctx.cancel();
  });
  auto c2 = newMcpHttpClient(ctx, "http://127.0.0.1:1/mcp", "", log::Logger(), o);
  stop.join();
  ASSERT_FALSE(c2);
  EXPECT_TRUE(c2.error().is(ErrorKind::kCanceled));
}

}  // namespace
}  // namespace ferrow::mcp
