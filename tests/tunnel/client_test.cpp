// The tunnel client against a tunnel server made of the test hub and our
// own yamux session in the server role, with a real local TCP server behind.
#include "tunnel/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/text.h"

#include "hub/server.h"
#include "support/eventually.h"
#include "support/loopback.h"
#include "support/tcp_server.h"
#include "tunnel/yamux.h"

namespace ferrow::tunnel {
namespace {

using namespace std::chrono_literals;

// Reads a connection to its end, then answers "got:" and what it read and
// closes: a peer that answers only after the client's half-close.
struct LocalServer : testing::LocalTcpServer {
  LocalServer() : LocalTcpServer([](int c) { testing::WriteAll(c, "got:" + testing::ReadToEnd(c)); }) {}
};

// The tunnel server's side of one session, run from the test thread.
struct ServerSide {
  std::shared_ptr<hub::HubConn> conn;
  std::map<uint32_t, std::string> data;
  std::map<uint32_t, bool> fin, closed;
  bool ended = false;
  yamux::Session s{yamux::Role::kServer, yamux::Options{},
                   yamux::Events{{},
                                 [this](uint32_t id, std::string_view d) {
                                   data[id].append(d);
                                   s.Consumed(id, d.size());
                                 },
                                 [this](uint32_t id) { fin[id] = true; },
                                 [this](uint32_t id, bool) { closed[id] = true; },
                                 {},
                                 {},
                                 [this](const Error&) { ended = true; }}};

  void Flush() {
    std::string out = s.TakeOutput();
    if (!out.empty()) {
      ASSERT_TRUE(conn->SendBinary(out));
    }
  }
  // Pumps until `done` holds or the time is up.
  bool Until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      Flush();
      if (done()) return true;
      if (auto m = conn->Next(20ms)) s.Receive(m->data);
    }
    return done();
  }
  uint32_t OpenTo(int port, std::string_view payload) {
    uint32_t id = *s.Open();
    std::string head{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    EXPECT_EQ(*s.Write(id, head + std::string(payload)), head.size() + payload.size());
    return id;
  }
};

struct Tunnel {
  std::unique_ptr<hub::Hub> hub = *hub::Hub::Start();
  log::MemorySink logs;
  std::atomic<int> connects{0};
  std::string url;
  Context ctx = Context::Background().child();
  std::unique_ptr<Client> client;
  std::thread task;
  Status result;

  Tunnel(std::vector<std::string> ports, PortMap map) {
    Config cfg{hub->URL("/tunnel"), "runner-1", "tok", std::move(ports), std::move(map),
               [this](const std::string& u) {
                 url = u;
                 ++connects;
               }};
    client = std::make_unique<Client>(cfg, log::Logger(log::Format::kJSON, log::Level::kDebug, logs.sink()));
    task = std::thread([this] { result = client->Connect(ctx); });
  }
  ~Tunnel() {
    ctx.cancel();
    hub->Stop();
    task.join();
  }
  std::unique_ptr<ServerSide> Register() {
    auto side = std::make_unique<ServerSide>();
    side->conn = hub->Accept(5s);
    if (!side->conn) return nullptr;
    auto reg = side->conn->Next(5s);
    EXPECT_TRUE(reg);
    if (!reg) return nullptr;
    EXPECT_EQ(reg->kind, net::MessageKind::kText);
    EXPECT_EQ(reg->data, R"({"runner_id":"runner-1","token":"tok","ports":["3000","8080"]})");
    EXPECT_TRUE(side->conn->SendText(R"({"url":"https://t.example/x","ipv6":"::1","extra":1})"));
    return side;
  }
};

TEST(TunnelClient, ProxiesStreamsHalfClosesAndRefusesUnofferedPorts) {
  LocalServer local;
  Tunnel t({"3000", "8080"}, {{8080, "127.0.0.1:" + std::to_string(local.port())}});
  auto side = t.Register();
  ASSERT_TRUE(side);

  // A request, then the outside client's half-close: the local server
  // answers only after it saw the end, and the answer must come back.
  std::string payload(300000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 + 7);
  uint32_t a = side->OpenTo(8080, "");
  size_t off = 0;
  ASSERT_TRUE(side->Until([&] {
    if (off < payload.size()) off += *side->s.Write(a, std::string_view(payload).substr(off));
    return off == payload.size();
  }));
  ASSERT_TRUE(side->s.CloseWrite(a));
  // Three more streams at once.
  std::vector<uint32_t> more;
  for (int i = 0; i < 3; ++i) {
    uint32_t id = side->OpenTo(8080, "s" + std::to_string(i));
    ASSERT_TRUE(side->s.CloseWrite(id));
    more.push_back(id);
  }
  // Port 22 is not offered: closed without a dial.
  uint32_t refused = side->OpenTo(22, "x");
  ASSERT_TRUE(side->Until([&] {
    bool all = side->fin[a] && side->fin[refused];
    for (uint32_t id : more) all = all && side->fin[id];
    return all;
  }));
  EXPECT_EQ(side->data[a], "got:" + payload);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(side->data[more[i]], "got:s" + std::to_string(i));
  EXPECT_EQ(side->data[refused], "");
  EXPECT_EQ(t.url, "https://t.example/x");
  EXPECT_EQ(t.connects.load(), 1);
  EXPECT_FALSE(t.logs.find("tunnel stream: port not exposed, refusing").empty());

  // Every stream ends in the session once both sides are done.
  ASSERT_TRUE(side->Until([&] { return side->s.stream_count() <= 1; }));
  EXPECT_FALSE(side->ended);
}

TEST(TunnelClient, FailedDialIsLoggedAndTheStreamEnds) {
  // Nothing listens there, and no server of a test beside gets the port
  // (and these dials, with their bytes) meanwhile.
  const testing::RefusedLoopbackPort refused;
  const int dead = refused.port();
  Tunnel t({"3000", "8080"}, {{8080, "127.0.0.1:" + std::to_string(dead)}});
  auto side = t.Register();
  ASSERT_TRUE(side);
  uint32_t id = side->OpenTo(8080, "hello");
  uint32_t id2 = side->OpenTo(8080, "again");
  ASSERT_TRUE(side->Until([&] { return side->fin[id] && side->fin[id2]; }));
  EXPECT_EQ(t.logs.find("tunnel stream: dial failed").size(), 1u);
  EXPECT_FALSE(side->ended);
}

// Answers the registration with `reply`; then the session goes as `then`
// says, and the client's `Connect` must return.
Status SessionWith(const char* reply, const std::function<void(Tunnel&, ServerSide&)>& then, int* connects) {
  Tunnel t({"3000"}, {});
  ServerSide side;
  side.conn = t.hub->Accept(5s);
  EXPECT_TRUE(side.conn);
  if (!side.conn) return Fail(Error("no connection"));
  EXPECT_TRUE(side.conn->Next(5s));
  EXPECT_TRUE(side.conn->SendText(reply));
  then(t, side);
  t.task.join();
  t.task = std::thread([] {});
  *connects = t.connects.load();
  if (t.connects.load() > 0) {
    EXPECT_FALSE(t.logs.find("yamux accept error").empty());
  }
  return t.result;
}

TEST(TunnelClient, SessionEndReturnsAndCancelReturnsTheContextError) {
  int connects = -1;
  // Not JSON, or JSON that is not the answer object: no session, no address.
  struct Bad {
    const char* reply;
    std::string error;
  } bads[] = {
      {"not json", "tunnel response parse failed: "},
      {"[1,2]", "tunnel response parse failed: json: cannot unmarshal array into Go value of type tunnel.TunnelResponse"},
      {R"("https://t.example/x")",
       "tunnel response parse failed: json: cannot unmarshal string into Go value of type tunnel.TunnelResponse"},
      {"null", "tunnel response parse failed: json: cannot unmarshal null into Go value of type tunnel.TunnelResponse"},
      {R"({"url":7})",
       "tunnel response parse failed: json: cannot unmarshal number into Go struct field TunnelResponse.url of type "
       "string"},
  };
  for (const auto& b : bads) {
    SCOPED_TRACE(b.reply);
    auto bad = SessionWith(b.reply, [](Tunnel&, ServerSide&) {}, &connects);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message().substr(0, b.error.size()), b.error);
    EXPECT_EQ(connects, 0);
  }

  // The server goes away: the session ends with the accept error.
  auto gone = SessionWith(
      R"({"url":"u"})",
      [](Tunnel& t, ServerSide& side) {
        ASSERT_TRUE(side.Until([&] { return t.connects.load() == 1; }));
        side.s.GoAway();
        side.Flush();
      },
      &connects);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("yamux accept"), std::string::npos) << gone.error().message();
  EXPECT_EQ(connects, 1);

  auto cancelled = SessionWith(
      R"({"url":"u"})",
      [](Tunnel& t, ServerSide& side) {
        ASSERT_TRUE(side.Until([&] { return t.connects.load() == 1; }));
        t.ctx.cancel();
      },
      &connects);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(ErrorKind::kCanceled)) << cancelled.error().message();
}

TEST(TunnelLoop, BacksOffDoublingToTheMaximumAndReconnectsAfterTheServerDrops) {
  // Gone, the server refuses every handshake rather than closing its
  // listener: a port it gave up would go to the next server on the machine,
  // often a test's running beside, which would then get these dials.
  std::atomic<bool> gone{false};
  hub::HubOptions opts;
  opts.refuse = [&gone](const std::string&) -> std::optional<hub::HubOptions::Refusal> {
    if (gone) return hub::HubOptions::Refusal{503, ""};
    return std::nullopt;
  };
  auto hub = *hub::Hub::Start(opts);
  log::MemorySink logs;
  std::atomic<int> connects{0};
  Config cfg{hub->URL("/tunnel"), "runner-1", "tok", {"3000", "8080"}, {}, [&](const std::string&) { ++connects; }};
  Client client(cfg, log::Logger(log::Format::kJSON, log::Level::kDebug, logs.sink()));
  Context ctx = Context::Background().child();
  Status result;
  std::thread loop([&] { result = RunLoop(ctx, client, log::Logger(log::Format::kJSON, log::Level::kDebug, logs.sink()),
                                          20ms, 80ms); });
  // Two sessions, each dropped by the server right after registration.
  for (int i = 0; i < 2; ++i) {
    auto conn = hub->Accept(5s);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Next(5s));
    ASSERT_TRUE(conn->SendText(R"({"url":"u"})"));
    for (int w = 0; w < 500 && connects.load() < i + 1; ++w) std::this_thread::sleep_for(5ms);
    // Then the server is gone for good: dials fail, the waits keep doubling.
    if (i == 1) gone = true;
    conn->Close(1000);
  }
  ASSERT_EQ(connects.load(), 2);
  testing::Eventually([&] { return logs.find("Tunnel connection lost, reconnecting...").size() >= 6; });
  ctx.cancel();
  loop.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(ErrorKind::kCanceled));
  auto lost = logs.find("Tunnel connection lost, reconnecting...");
  ASSERT_GE(lost.size(), 6u);
  std::vector<double> waits;
  for (auto& l : lost) waits.push_back(l["backoff"].get<double>());
  // Never reset by the sessions that succeeded in between.
  std::vector<double> want = {0.02, 0.04, 0.08, 0.08, 0.08, 0.08};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ(waits[i], want[i]) << i;
  EXPECT_NE(lost[2]["error"].get<std::string>().find("tunnel dial failed"), std::string::npos);
}

TEST(TunnelClient, CredentialsInClear) {
  EXPECT_TRUE(CarriesCredentialsInClear("ws://tunnel.example.com/x"));
  EXPECT_TRUE(CarriesCredentialsInClear("ws://10.0.0.2:9000"));
  EXPECT_FALSE(CarriesCredentialsInClear("wss://tunnel.example.com/x"));
  EXPECT_FALSE(CarriesCredentialsInClear("ws://localhost:9000"));
  EXPECT_FALSE(CarriesCredentialsInClear("ws://127.0.0.1:9000"));
  EXPECT_FALSE(CarriesCredentialsInClear("ws://[::1]:9000"));
}

// A tunnel server that sends and never reads: every ping it sends asks for
// an answer that cannot leave. The runner must stop reading the link while
// its answers wait, so the server's sending stalls after a bounded amount
// (what the sockets hold and the session's bound); without it the runner
// reads on and queues the answers without end.
TEST(TunnelClient, ALinkWhoseAnswersCannotLeaveIsNotReadOn) {
  constexpr size_t kGiveUpAt = 64u << 20;  // unbounded, in practice
  constexpr size_t kBound = 24u << 20;     // the sockets' buffers and the session's bound, with room
  std::atomic<size_t> sent{0};
  std::atomic<bool> stalled{false}, registered{false};
  testing::LocalTcpServer server([&](int fd) {
    // The WebSocket handshake, by hand.
    std::string req;
    char c;
    while (req.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) req += c;
    std::string key;
    for (std::string_view line : text::SplitLines(req)) {
      if (text::ToLower(line.substr(0, 18)) == "sec-websocket-key:") key = std::string(text::TrimSpace(line.substr(18)));
    }
    std::string accept_in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char sha[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(accept_in.data()), accept_in.size(), sha);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, sha, SHA_DIGEST_LENGTH);
    if (!testing::WriteAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " +
                                   std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "\r\n\r\n")) {
      return;
    }
    // The registration: one masked text frame, read and dropped.
    unsigned char h[2];
    if (::read(fd, h, 2) != 2) return;
    uint64_t len = h[1] & 0x7f;
    if (len >= 126) {
      unsigned char ext[8];
      size_t k = len == 126 ? 2 : 8;
      if (::read(fd, ext, k) != static_cast<ssize_t>(k)) return;
      len = 0;
      for (size_t i = 0; i < k; ++i) len = (len << 8) | ext[i];
    }
    std::string rest(len + 4, '\0');
    for (size_t got = 0; got < rest.size();) {
      ssize_t r = ::read(fd, rest.data() + got, rest.size() - got);
      if (r <= 0) return;
      got += static_cast<size_t>(r);
    }
    std::string answer = R"({"url":"u"})";
    if (!testing::WriteAll(fd, std::string{'\x81', static_cast<char>(answer.size())} + answer)) return;
    registered = true;
    // Then binary messages of pings only, as fast as they are taken; this
    // side reads nothing more.
    std::string pings;
    for (uint32_t i = 0; pings.size() + yamux::kHeaderSize <= 65535; ++i) {
      yamux::EncodeHeader({yamux::kVersion, yamux::Type::kPing, yamux::kFlagSyn, 0, i}, pings);
    }
    std::string frame{'\x82', '\x7e', static_cast<char>(pings.size() >> 8), static_cast<char>(pings.size() & 0xff)};
    frame += pings;
    size_t off = 0;
    while (sent < kGiveUpAt) {
      ssize_t w = ::send(fd, frame.data() + off, frame.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w > 0) {
        sent += static_cast<size_t>(w);
        off = (off + static_cast<size_t>(w)) % frame.size();
        continue;
      }
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 3000) == 0) {  // nothing taken for 3 s: the runner stopped reading
        stalled = true;
        return;
      }
    }
  });

  log::MemorySink logs;
  Config cfg{"ws://127.0.0.1:" + std::to_string(server.port()) + "/tunnel", "runner-1", "tok", {"3000"}, {}, {}};
  Client client(cfg, log::Logger(log::Format::kJSON, log::Level::kInfo, logs.sink()));
  Context ctx = Context::Background().child();
  std::thread task([&] { (void)client.Connect(ctx); });
  for (int i = 0; i < 6000 && !stalled && sent < kGiveUpAt; ++i) std::this_thread::sleep_for(10ms);
  ctx.cancel();
  task.join();
  EXPECT_TRUE(registered);
  EXPECT_TRUE(stalled) << "the runner read " << sent << " bytes of pings it could not answer";
  EXPECT_LT(sent.load(), kBound);
}

}  // namespace
}  // namespace ferrow::tunnel
