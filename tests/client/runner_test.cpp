/*
 * Tests the runner client: it connects to a runner endpoint with a token, sends a `runner.hello`
 * JSON, serves tool calls, and handles `runner.ack` and `runner.token_refresh`. It also pings idle
 * links and reconnects with jittered, capped backoff. `RunnerHubTest` drives it against a local
 * hub over a real socket, with a key file in a per-fixture temp directory. `RunnerLoopTest` swaps
 * `dial` for connection subclasses that override pinging or reading, and uses `random` and
 * `onWait` to pin backoff values.
 */
#include "client/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "skills/echo.h"
#include "skills/read_file.h"
#include "hub/server.h"
#include "support/eventually.h"
#include "support/memory_conn.h"

namespace ferrow::client {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::MemoryConnection;

// `kToken` must never appear in a log line. `kRunnerKey` is sent as `api_key` and becomes the dial
// token once an ack arrives.
constexpr const char* kToken = "eyJhbGciOi.secret-token.sig";
constexpr const char* kRunnerKey = "fhrun_0123456789abcdef0123456789abcdef";

// The REST token holder always starts as `kToken`, whatever `token` is passed. The prompt's `<`,
// `>` and `&` check that the hello carries it verbatim.
std::shared_ptr<Client> MakeClient(log::MemorySink& sink, const std::string& server, const std::string& key_file = "",
                                   const std::string& token = kToken) {
  log::Logger logger(log::Format::kJSON, log::Level::kDebug, sink.sink());
  config::Config cfg;
  cfg.ServerURL = server;
  cfg.AuthString = token;
  cfg.RunnerKey = kRunnerKey;
  cfg.RunnerCreate = true;
  cfg.KeyFile = key_file;
  cfg.Prompt = "be <helpful> & kind";
  cfg.RESTAuthTokenHolder = config::NewTokenHolder(kToken);
  auto registry = skills::NewRegistry(logger);
  (void)registry->Register(skills::NewEchoSkill(logger));
  (void)registry->Register(skills::NewReadFileSkill(logger));
  return std::make_shared<Client>(logger, cfg, registry);
}

// Unlike mission URLs, the path is kept here and a bare host gets `wss`. Query keys are sorted,
// `%20` is re-encoded as `+`, and any `token` is replaced. A host containing a space is rejected.
TEST(RunnerURLTest, BuildURLTable) {
  struct Case {
    std::string server, want;
  } cases[] = {
      {"hub.example.com:8443/ws/runner", "wss://hub.example.com:8443/ws/runner?token=T"},
      {"http://h:8000/ws/runner?z=1&a=b%20c", "ws://h:8000/ws/runner?a=b+c&token=T&z=1"},
      {"https://h/ws/runner", "wss://h/ws/runner?token=T"},
      {"ws://h/ws/runner?token=old", "ws://h/ws/runner?token=T"},
      {"wss://h", "wss://h?token=T"},
  };
  for (const auto& c : cases) {
    log::MemorySink sink;
    auto cl = MakeClient(sink, c.server, "", "T");
    RunnerClient rc(cl, "1.0");
    auto got = rc.buildURL();
    ASSERT_TRUE(got) << c.server << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.server;
  }
  log::MemorySink sink;
  auto cl = MakeClient(sink, "ws://bad host/x");
  auto bad = RunnerClient(cl, "1.0").buildURL();
  ASSERT_FALSE(bad);
  // `rfind(prefix, 0) == 0` is a starts-with test.
  EXPECT_EQ(bad.error().message().rfind("invalid server URL: ", 0), 0u) << bad.error().message();
}

class RunnerHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = hub::Hub::Start();
    ASSERT_TRUE(h) << h.error().message();
    hub_ = std::move(*h);
    // The process id and fixture address make the directory unique. The `keys` subdirectory is not
    // created here.
    dir_ = std::filesystem::temp_directory_path() / ("runner_test_" + std::to_string(::getpid()) + "_" +
                                                    std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
    key_file_ = (dir_ / "keys" / "key").string();
    client_ = MakeClient(sink_, hub_->URL(), key_file_);
    timings_.initialBackoff = 20ms;
    timings_.maxBackoff = 50ms;
  }
  void TearDown() override {
    StopRunner();
    std::filesystem::remove_all(dir_);
  }
  // `result_` is written on the runner thread and read only after `StopRunner` joins it.
  void StartRunner() {
    runner_ = std::make_unique<RunnerClient>(client_, "9.9.9", timings_);
    client_->State().SetPrompt("be <helpful> & kind");
    run_ctx_ = Context::Background().child();
    thread_ = std::thread([this] { result_ = runner_->Run(run_ctx_); });
  }
  void StopRunner() {
    run_ctx_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  // Skips binary frames for up to 5 s (50 × 100 ms) and returns JSON null if no text arrives.
  json NextText(hub::HubConn& c) {
    for (int i = 0; i < 50; ++i) {
      auto m = c.Next(100ms);
      if (m && m->kind == MessageKind::kText) return json::parse(m->data);
    }
    return nullptr;
  }

  log::MemorySink sink_;
  std::unique_ptr<hub::Hub> hub_;
  std::filesystem::path dir_;
  std::string key_file_;
  std::shared_ptr<Client> client_;
  RunnerTimings timings_;
  std::unique_ptr<RunnerClient> runner_;
  Context run_ctx_;
  std::thread thread_;
  Status result_;
};

TEST_F(RunnerHubTest, HelloToolsAckRefreshAndCleanClose) {
  StartRunner();
  auto conn = hub_->Accept(5s);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->Path(), "/ws/runner");
  EXPECT_EQ(conn->Query()["token"], kToken);

  json hello = NextText(*conn);
  ASSERT_TRUE(hello.is_object());
  EXPECT_EQ(hello["type"], "runner.hello");
  EXPECT_EQ(hello["api_key"], kRunnerKey);
  EXPECT_EQ(hello["os"], "linux");
  EXPECT_EQ(hello["version"], "9.9.9");
  EXPECT_EQ(hello["prompt"], "be <helpful> & kind");
  EXPECT_EQ(hello["tunnel_url"], "");
  EXPECT_TRUE(hello["skills"].contains("echo"));
  EXPECT_TRUE(hello["skills"].contains("read_file"));
  for (const char* k : {"arch", "hostname"}) EXPECT_TRUE(hello.contains(k)) << k;

  auto echo = hub::CallTool(*conn, "t1", "echo", json{{"message", "hi"}}, 5s);
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ((*echo)["result"][0]["text"], "Echo: hi");

  // Bad text messages leave the link up.
  ASSERT_TRUE(conn->SendText("not json"));
  ASSERT_TRUE(conn->SendText(R"({"type":"runner.mystery"})"));
  // Unparsable text and a non-string `type` each log "Invalid JSON from server", which makes 2
  // lines. The unknown type logs nothing of that kind, and the link survives all three.
  ASSERT_TRUE(conn->SendText(R"({"type":5})"));
  ASSERT_TRUE(conn->SendText(R"({"type":"runner.token_refresh","token":"fresh-rest-token"})"));
  ASSERT_TRUE(conn->SendText(R"({"type":"runner.ack","runner_id":"r-42"})"));
  auto again = hub::CallTool(*conn, "t2", "echo", json{{"message", "still"}}, 5s);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(client_->Config().RESTAuthTokenHolder->Get(), "fresh-rest-token");
  EXPECT_EQ(sink_.find("Invalid JSON from server").size(), 2u);

  auto key = fs::ReadFile(key_file_);
  ASSERT_TRUE(key) << key.error().message();
  // An ack with a runner id writes `id:key` to the key file, readable and writable by the owner
  // only.
  EXPECT_EQ(*key, std::string("r-42:") + kRunnerKey);
  EXPECT_EQ(std::filesystem::status(key_file_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The next connection authenticates with the runner key.
  conn->Close(1001, "restart");
  auto second = hub_->Accept(5s);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Query()["token"], kRunnerKey);
  ASSERT_TRUE(NextText(*second).is_object());

  StopRunner();
  EXPECT_FALSE(result_);
  EXPECT_TRUE(result_.error().is(ErrorKind::kCanceled));
  EXPECT_EQ(second->WaitClosed(5s), 1000);
  // Neither the dial token nor the refreshed REST token may leak into any log line.
  for (const auto& line : sink_.lines()) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find("fresh-rest-token"), std::string::npos) << line;
  }
  EXPECT_FALSE(sink_.find("Connecting to runner endpoint").empty());
}

// An ack without an id still switches the next dial to the runner key. The later ack with an id
// writes no key file either.
TEST_F(RunnerHubTest, AckWithoutRunnerIDSwitchesButWritesNoKey) {
  StartRunner();
  auto conn = hub_->Accept(5s);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(NextText(*conn).is_object());
  ASSERT_TRUE(conn->SendText(R"({"type":"runner.ack"})"));
  ASSERT_TRUE(conn->SendText(R"({"type":"runner.ack","runner_id":"late"})"));
  ASSERT_TRUE(hub::CallTool(*conn, "t", "echo", json{{"message", "x"}}, 5s));
  EXPECT_FALSE(std::filesystem::exists(key_file_));
  conn->Close(1000);
  auto second = hub_->Accept(5s);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Query()["token"], kRunnerKey);
}

// Unlike the mission client, a refused runner token is retried rather than ending the run.
TEST_F(RunnerHubTest, RefusedTokenIsRetried) {
  hub_->SetAcceptToken([](const std::string&) { return false; });
  StartRunner();
  Eventually([&] { return hub_->Handshakes() >= 3; });
  EXPECT_GE(hub_->Handshakes(), 3);
  StopRunner();
  auto lost = sink_.find("Connection lost, will reconnect");
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost[0]["error"], "authentication failed: invalid API key (403)");
}

// A link whose pong never comes.
class SilentConnection : public MemoryConnection {
 public:
  // Counts pings and never calls back, so no pong ever arrives.
  void PingAsync(std::function<void(Status)>) override { ++pings; }
  std::atomic<int> pings{0};
};

// With a 30 ms ping interval and a 40 ms pong timeout, the single ping times out and the link
// closes with 1000. The 10 s backoff keeps a second connection from appearing before cancel.
TEST(RunnerLoopTest, SilentLinkIsPingedAndDroppedWhenThePongIsLate) {
  log::MemorySink sink;
  auto c = MakeClient(sink, "ws://127.0.0.1:1/ws/runner");
  RunnerTimings t;
  t.pingInterval = 30ms;
  t.pongTimeout = 40ms;
  t.initialBackoff = 10s;  // one connection is enough
  RunnerClient rc(c, "1", t);
  auto conn = std::make_shared<SilentConnection>();
  rc.dial = [&](const Context&, const std::string&, const DialOptions&) -> Result<std::shared_ptr<Connection>> {
    return std::shared_ptr<Connection>(conn);
  };
  auto ctx = Context::Background().child();
  std::thread th([&] { (void)rc.Run(ctx); });
  EXPECT_TRUE(Eventually([&] { return !sink.find("Connection lost, will reconnect").empty(); }));
  ctx.cancel();
  th.join();
  auto lost = sink.find("Connection lost, will reconnect");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0]["error"], "ping failed: context deadline exceeded");
  EXPECT_EQ(conn->pings.load(), 1);
  EXPECT_EQ(conn->close_code(), 1000);
}

// A link that always has a message a little later: the runner itself keeps
// it busy, so a slow test thread cannot make it look idle.
class BusyConnection : public SilentConnection {
 public:
  // A pong arrives every 5 ms unless the deadline comes first (`nullopt`) or the context ends (its
  // error). Any reader therefore always sees recent activity.
  std::optional<Result<Message>> ReadUntil(const Context& ctx,
                                           std::optional<SteadyClock::time_point> deadline) override {
    SteadyClock::duration wait = kGap;
    if (deadline) wait = std::min(wait, std::max(*deadline - SteadyClock::now(), SteadyClock::duration{}));
    if (ctx.wait_for(wait)) return Result<Message>(Fail(ctx.err()));
    if (deadline && SteadyClock::now() >= *deadline) return std::nullopt;
    return Result<Message>(Message{MessageKind::kText, R"({"type":"runner.pong"})"});
  }
  static constexpr std::chrono::milliseconds kGap{5};
};

TEST(RunnerLoopTest, BusyLinkIsNotPinged) {
  log::MemorySink sink;
  auto c = MakeClient(sink, "ws://127.0.0.1:1/ws/runner");
  RunnerTimings t;
  t.pingInterval = 300ms;  // sixty times the gap between two messages
  RunnerClient rc(c, "1", t);
  auto conn = std::make_shared<BusyConnection>();
  rc.dial = [&](const Context&, const std::string&, const DialOptions&) -> Result<std::shared_ptr<Connection>> {
    return std::shared_ptr<Connection>(conn);
  };
  auto ctx = Context::Background().child();
  std::thread th([&] { (void)rc.Run(ctx); });
  // Two ticks of the ping timer, both with recent activity.
  EXPECT_TRUE(Eventually([&] { return sink.find("↔ ws ping skipped — recent activity").size() >= 2; }));
  ctx.cancel();
  th.join();
  EXPECT_EQ(conn->pings.load(), 0);
}

// A link that fails its reads after 200 ms.
class ShortLivedConnection : public MemoryConnection {
 public:
  // Reads ending before 200 ms after construction just time out. Otherwise the read fails as an
  // abnormal close at the 200 ms mark.
  std::optional<Result<Message>> ReadUntil(const Context& ctx,
                                           std::optional<SteadyClock::time_point> deadline) override {
    auto end = born_ + 200ms;
    if (deadline && *deadline < end) {
      if (ctx.wait_for(*deadline - SteadyClock::now())) return Result<Message>(Fail(ctx.err()));
      return std::nullopt;
    }
    if (ctx.wait_for(end - SteadyClock::now())) return Result<Message>(Fail(ctx.err()));
    return Result<Message>(Fail(Error(ErrorKind::kClosed, "websocket: close 1006 (abnormal closure)")));
  }

 private:
  SteadyClock::time_point born_ = SteadyClock::now();
};

// Dials 1–5 fail, giving waits of 1.05 × b with b = 10, 15, 22.5, 33.75 ms and then the 40 ms cap.
// Dial 6 lives 200 ms, which is past the 150 ms `backoffReset`, so the attempt count and backoff
// restart at 10 ms. Dial 7's failure waits 15.75 ms, and the seventh wait cancels the run.
TEST(RunnerLoopTest, BackoffGrowsCapsAndResetsAfterALongConnection) {
  log::MemorySink sink;
  auto c = MakeClient(sink, "ws://127.0.0.1:1/ws/runner");
  RunnerTimings t;
  t.initialBackoff = 10ms;
  t.maxBackoff = 40ms;
  t.backoffReset = 150ms;
  RunnerClient rc(c, "1", t);
  std::atomic<int> dials{0};
  rc.dial = [&](const Context&, const std::string&, const DialOptions&) -> Result<std::shared_ptr<Connection>> {
    int n = ++dials;
    if (n == 6) {
      // One connection that lives longer than the reset time.
      return std::shared_ptr<Connection>(std::make_shared<ShortLivedConnection>());
    }
    return Fail(Error(ErrorKind::kClosed, "connect: connection refused"));
  };
  rc.random = [] { return 0.5; };
  std::vector<std::chrono::nanoseconds> waits;
  auto ctx = Context::Background().child();
  rc.onWait = [&](std::chrono::nanoseconds w) {
    waits.push_back(w);
    if (waits.size() == 7) ctx.cancel();
  };
  Status st = rc.Run(ctx);
  EXPECT_FALSE(st);
  using ns = std::chrono::nanoseconds;
  // b + 0.5 * b * 0.1, b = 10, 15, 22.5, 33.75, 40 (capped) ms; then reset.
  std::vector<ns> want = {ns(10'500'000), ns(15'750'000), ns(23'625'000), ns(35'437'500),
                          ns(42'000'000), ns(10'500'000), ns(15'750'000)};
  EXPECT_EQ(waits, want);
  auto lost = sink.find("Connection lost, will reconnect");
  ASSERT_GE(lost.size(), 6u);
  // Attempts count 1..5, then restart at 1 after the long-lived connection.
  EXPECT_EQ(lost[0]["attempt"], 1);
  EXPECT_EQ(lost[4]["attempt"], 5);
  EXPECT_EQ(lost[5]["attempt"], 1);
  EXPECT_EQ(lost[0]["error"], "dial failed: connect: connection refused");
  auto again = sink.find("Reconnecting to server");
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0]["attempt"], 1);
}

}  // namespace
}  // namespace ferrow::client
