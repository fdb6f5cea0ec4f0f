// The platform link over real sockets where it used to fail: requests that
// arrive while a pong is awaited, credentials in the log on every dial error,
// and TCP keep-alive on the links of both modes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "client/frames.h"
#include "client/mission.h"
#include "skills/echo.h"
#include "client/runner.h"
#include "hub/server.h"
#include "support/eventually.h"

namespace ferrow::client {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using testing::Eventually;

constexpr const char* kToken = "tok-9f8e7d6c5b4a";
constexpr const char* kUser = "usr-1a2b3c";
constexpr const char* kPassword = "pw-4d5e6f";

std::shared_ptr<Client> MakeClient(log::MemorySink& sink, const std::string& server) {
  log::Logger logger(log::Format::kJSON, log::Level::kDebug, sink.sink());
  config::Config cfg;
  cfg.ServerURL = server;
  cfg.AuthString = kToken;
  cfg.MissionID = "m1";
  auto registry = skills::NewRegistry(logger);
  (void)registry->Register(skills::NewEchoSkill(logger));
  return std::make_shared<Client>(logger, cfg, registry);
}

// --- A platform that holds its pong back ---

// One WebSocket frame as the server side writes it (unmasked, FIN set).
std::string ServerFrame(uint8_t opcode, std::string_view payload) {
  std::string f(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(payload.size()));
  } else {
    f.push_back(126);
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  return f.append(payload);
}

struct ClientFrame {
  uint8_t opcode;
  std::string payload;
};

// One whole frame of the (masking) client, read from the raw socket.
ClientFrame ReadClientFrame(tcp::socket& s) {
  uint8_t h[2];
  asio::read(s, asio::buffer(h));
  uint64_t n = h[1] & 0x7f;
  if (n == 126) {
    uint8_t e[2];
    asio::read(s, asio::buffer(e));
    n = (uint64_t(e[0]) << 8) | e[1];
  } else if (n == 127) {
    uint8_t e[8];
    asio::read(s, asio::buffer(e));
    n = 0;
    for (uint8_t b : e) n = (n << 8) | b;
  }
  uint8_t mask[4] = {};
  if (h[1] & 0x80) asio::read(s, asio::buffer(mask));
  std::string p(n, '\0');
  asio::read(s, asio::buffer(p));
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(p[i] ^ mask[i % 4]);
  return {static_cast<uint8_t>(h[0] & 0x0f), std::move(p)};
}

TEST(LinkFaultsTest, RequestsBetweenAPingAndItsPongAreAllAnsweredOnTheSameLink) {
  asio::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acc.local_endpoint().port();

  log::MemorySink sink;
  auto c = MakeClient(sink, "ws://127.0.0.1:" + std::to_string(port) + "/ws/runner");
  RunnerTimings t;
  t.pingInterval = 100ms;
  t.pongTimeout = 3s;
  t.initialBackoff = 10s;  // a reconnect would show in the log
  RunnerClient rc(c, "1", t);
  auto ctx = Context::Background().child();
  std::thread runner([&] { (void)rc.Run(ctx); });

  std::vector<std::string> answered;
  {
    // The handshake through Beast, then the frames by hand: Beast would
    // answer pings by itself, and this platform answers late on purpose.
    beast::websocket::stream<tcp::socket> ws(acc.accept());
    ws.accept();
    tcp::socket& raw = ws.next_layer();
    // A runner that stops reading fails the test instead of hanging it.
    timeval tv{5, 0};
    ASSERT_EQ(setsockopt(raw.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    auto hello = ReadClientFrame(raw);
    ASSERT_EQ(hello.opcode, 0x1);
    ClientFrame ping;
    do {
      ping = ReadClientFrame(raw);
    } while (ping.opcode != 0x9);
    for (const char* id : {"t1", "t2"}) {
      asio::write(raw, asio::buffer(ServerFrame(0x2, hub::ToolFrame(id, "echo", "echo", "", json{{"message", id}}))));
    }
    // Both answers come while the pong is still awaited.
    while (answered.size() < 2) {
      auto f = ReadClientFrame(raw);
      if (f.opcode != 0x2 || f.payload.empty() || static_cast<uint8_t>(f.payload[0]) != FrameToolResult) continue;
      auto r = hub::ParseReply(f.payload);
      ASSERT_TRUE(r);
      ASSERT_FALSE(r->payload.contains("error")) << r->payload.dump();
      answered.push_back(r->payload.value("tool_id", ""));
    }
    asio::write(raw, asio::buffer(ServerFrame(0xA, ping.payload)));
    // The pong is seen at once, long before its time-out.
    EXPECT_TRUE(Eventually([&] { return !sink.find("↔ ws ping/pong ok").empty(); }));
    ctx.cancel();
    // The close handshake, answered like a platform does.
    ClientFrame f;
    do {
      f = ReadClientFrame(raw);
    } while (f.opcode != 0x8);
    asio::write(raw, asio::buffer(ServerFrame(0x8, f.payload)));
    raw.shutdown(tcp::socket::shutdown_send);  // the server ends the TCP connection
    runner.join();
  }
  // The two run at once: either may answer first.
  EXPECT_THAT(answered, ::testing::UnorderedElementsAre("t1", "t2"));
  EXPECT_FALSE(sink.find("↔ ws ping/pong ok").empty());
  EXPECT_TRUE(sink.find("Connection lost, will reconnect").empty()) << sink.find("Connection lost, will reconnect")[0];
  EXPECT_FALSE(sink.contains("ping failed"));
}

// --- No credential in the log ---

// Runs one mode against `server` until it has failed `n` times.
template <class Mode>
std::vector<std::string> FailureLog(const std::string& server, int n) {
  log::MemorySink sink;
  auto c = MakeClient(sink, server);
  std::unique_ptr<Mode> mode;
  if constexpr (std::is_same_v<Mode, RunnerClient>) {
    RunnerTimings t;
    t.initialBackoff = 5ms;
    t.maxBackoff = 5ms;
    mode = std::make_unique<RunnerClient>(c, "1", t);
  } else {
    MissionTimings t;
    t.initialBackoff = 5ms;
    t.maxBackoff = 5ms;
    mode = std::make_unique<MissionClient>(c, t);
  }
  auto ctx = Context::Background().child();
  std::thread th([&] { (void)mode->Run(ctx); });
  Eventually([&] {
    return static_cast<int>(sink.find("Connection lost, will reconnect").size()) >= n ||
           !sink.find("🔒 Token expired or invalid, stopping reconnection").empty();
  });
  ctx.cancel();
  th.join();
  return sink.lines();
}

TEST(LinkFaultsTest, NoDialErrorPutsTheCredentialInTheLog) {
  hub::HubOptions o;
  o.refuse = [](const std::string& target) -> std::optional<hub::HubOptions::Refusal> {
    if (target.find("redirect") != std::string::npos) {
      return hub::HubOptions::Refusal{302, std::string("ws://") + kUser + ":" + kPassword +
                                               "@127.0.0.1:1/ws/runner?token=" + kToken};
    }
    if (target.find("broken") != std::string::npos) return hub::HubOptions::Refusal{500, ""};
    return std::nullopt;
  };
  o.accept_token = [](const std::string&) { return false; };
  auto h = hub::Hub::Start(o);
  ASSERT_TRUE(h);
  std::string port = std::to_string((*h)->Port());
  std::string ui = std::string(kUser) + ":" + kPassword + "@";
  struct Case {
    std::string server, want;  // `want`: a piece of the logged error, to show the path was taken
  } cases[] = {
      {"ws://" + ui + "/ws/runner?token=" + kToken, "has no host"},
      {"ws://" + ui + "127.0.0.1:1/ws/runner", "dial tcp 127.0.0.1:1"},
      {"ws://" + ui + "no-such-host.invalid/ws/runner", "lookup no-such-host.invalid"},
      {"ws://" + ui + "127.0.0.1:" + port + "/redirect", "redirected to ws://127.0.0.1:1/ws/runner"},
      {"ws://" + ui + "127.0.0.1:" + port + "/broken", "HTTP status 500"},
      {"ws://" + ui + "127.0.0.1:" + port + "/ws/runner", "403"},
      {"wss://" + ui + "127.0.0.1:" + port + "/ws/runner", "tls handshake with 127.0.0.1:" + port},
      {"ws://" + ui + "[::1/ws/runner?token=" + kToken, "invalid server URL"},
  };
  for (const auto& c : cases) {
    for (bool mission : {false, true}) {
      // The mission room's path is its own; the redirect and the failing
      // server are told apart by the query then.
      std::string server = c.server;
      if (mission && server.find("/redirect") != std::string::npos) server += "?redirect=1";
      if (mission && server.find("/broken") != std::string::npos) server += "?broken=1";
      auto lines = mission ? FailureLog<MissionClient>(server, 2) : FailureLog<RunnerClient>(server, 2);
      std::string all;
      for (const auto& l : lines) all += l + "\n";
      SCOPED_TRACE((mission ? "mission " : "runner ") + c.server);
      EXPECT_NE(all.find(c.want), std::string::npos) << all;
      for (const char* secret : {kToken, kUser, kPassword}) EXPECT_EQ(all.find(secret), std::string::npos) << all;
    }
  }
}

// --- TCP keep-alive ---

// Whether the kernel runs the keep-alive timer of the established socket of
// this process connected to `remote_port` (or bound to `local_port`): the
// "tr" column of /proc/net/tcp is 2 for it on an idle link.
std::optional<int> TimerOf(std::optional<uint16_t> local_port, std::optional<uint16_t> remote_port) {
  for (const char* file : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string sl, local, remote, st, queues, timer;
      ls >> sl >> local >> remote >> st >> queues >> timer;
      if (st != "01") continue;
      auto port = [](const std::string& a) { return static_cast<uint16_t>(std::stoul(a.substr(a.find(':') + 1), nullptr, 16)); };
      if (local_port && port(local) != *local_port) continue;
      if (remote_port && port(remote) != *remote_port) continue;
      return std::stoi(timer.substr(0, timer.find(':')), nullptr, 16);
    }
  }
  return std::nullopt;
}

TEST(LinkFaultsTest, EveryPlatformLinkHasTcpKeepAlive) {
  for (bool mission : {false, true}) {
    SCOPED_TRACE(mission ? "mission mode" : "runner mode");
    auto h = hub::Hub::Start();
    ASSERT_TRUE(h);
    uint16_t port = (*h)->Port();
    log::MemorySink sink;
    auto c = MakeClient(sink, (*h)->URL());
    std::unique_ptr<RunnerClient> rc;
    std::unique_ptr<MissionClient> mc;
    if (mission) {
      mc = std::make_unique<MissionClient>(c);
    } else {
      rc = std::make_unique<RunnerClient>(c, "1");
    }
    auto ctx = Context::Background().child();
    std::thread th([&] { (void)(mission ? mc->Run(ctx) : rc->Run(ctx)); });
    auto peer = (*h)->Accept(5s);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(peer->Next(5s));  // hello or presence: the link is up and idle afterwards
    std::optional<int> runner_side, hub_side;
    Eventually([&] {
      runner_side = TimerOf(std::nullopt, port);
      hub_side = TimerOf(port, std::nullopt);
      return runner_side == 2;
    });
    EXPECT_EQ(runner_side, 2);
    EXPECT_EQ(hub_side, 0);  // the check tells the two apart: the fake platform sets none
    ctx.cancel();
    th.join();
  }
}

}  // namespace
}  // namespace ferrow::client
