/*
 * Tests the mission client, which dials a mission room over WebSocket, publishes binary presence
 * frames with a growing clock and serves tool calls. Most tests replace the client's `dial`,
 * `random`, `onWait` or `now` hooks before `Run`. Those hooks return in-memory connections or
 * failures, record backoff waits, or freeze time. `PresenceTickTest` stops the loop's own ticks
 * and calls `tick` by hand. `MissionHubTest` runs against a local hub over a real socket and can
 * hand the captured frames to a Node script. `ReadPresence` decodes every written frame, so each
 * test also checks the frame layout.
 */
#include "client/mission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "base/varint.h"
#include "skills/echo.h"
#include "skills/read_file.h"
#include "support/eventually.h"
#include "hub/room.h"
#include "hub/server.h"
#include "support/interop.h"
#include "support/memory_conn.h"

namespace ferrow::client {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::MemoryConnection;

// One decoded presence frame; the shutdown frame carries an empty `state`.
struct Presence {
  uint64_t id = 0, clock = 0;
  std::string state;
};

// Reads one presence frame back; fails the test on anything else.
Presence ReadPresence(const Message& m) {
  // Layout checked: byte 1, then a varint length that must reach exactly the end of the frame,
  // then four varints (the first must be 1, then id, clock and state length), then the state
  // bytes.
  Presence p;
  EXPECT_EQ(m.kind, MessageKind::kBinary);
  EXPECT_EQ(m.data[0], 1);
  auto len = varint::Read(m.data, 1);
  EXPECT_TRUE(len);
  EXPECT_EQ(len->next + len->value, m.data.size());
  size_t off = len->next;
  uint64_t v[4];
  for (auto& x : v) {
    auto r = varint::Read(m.data, off);
    EXPECT_TRUE(r);
    x = r->value;
    off = r->next;
  }
  EXPECT_EQ(v[0], 1u);
  p.id = v[1];
  p.clock = v[2];
  p.state = m.data.substr(off);
  EXPECT_EQ(p.state.size(), v[3]);
  return p;
}

// Short timings so tests run in milliseconds: with no jitter, backoff goes 1, 2, 4 ms and then
// stays at the 4 ms cap.
MissionTimings Fast() {
  MissionTimings t;
  t.initialBackoff = 1ms;
  t.maxBackoff = 4ms;
  t.presenceCheck = 10ms;
  t.presenceInterval = 10ms;
  t.presenceWriteTimeout = 1s;
  t.disconnectTimeout = 500ms;
  return t;
}

class MissionTest : public ::testing::Test {
 protected:
  // The mission id and auth string contain a space and `&` so that the URL test sees their
  // escaping. The server URL's path and `token=old` are meant to be replaced.
  void SetUp() override {
    log_ = std::make_shared<log::MemorySink>();
    logger_ = log::Logger(log::Format::kJSON, log::Level::kDebug, log_->sink());
    config::Config cfg;
    cfg.MissionID = "m 1";
    cfg.AuthString = "sec ret&x";
    cfg.ServerURL = "localhost:8000/ignored?keep=1&token=old";
    cfg.Prompt = "the prompt";
    auto reg = skills::NewRegistry(logger_);
    ASSERT_TRUE(reg->Register(skills::NewEchoSkill(logger_)));
    client_ = std::make_shared<Client>(logger_, cfg, reg);
  }
  // Closes the client's scopes before waiting for its tasks, so nothing a test started is still
  // running when the fixture goes.
  void TearDown() override {
    client_->CloseScopes();
    client_->WaitTasks();
  }

  std::shared_ptr<log::MemorySink> log_;
  log::Logger logger_;
  std::shared_ptr<Client> client_;
};

TEST_F(MissionTest, RoomAddressCarriesTheQueryInSortedFormEncoding) {
  MissionClient m(client_, Fast());
  // The id is drawn per instance within these bounds, so expected URLs are built from `clientID()`
  // rather than fixed.
  EXPECT_GE(m.clientID(), 1000000);
  EXPECT_LE(m.clientID(), 9999998);
  // The address as it stands after the client id (which each MissionClient draws).
  struct Case {
    std::string server, before_id, after_id;
  };
  // A bare host and `http` give `ws`, `https` gives `wss`, and `wss` is kept. The path is always
  // replaced by `/ws/missions/` plus the escaped mission id. Query keys come out sorted, with
  // `client_id` and `token` overwritten and `keep` kept. The token is form-encoded, so `sec ret&x`
  // becomes `sec+ret%26x`.
  const Case cases[] = {
      {"localhost:8000/ignored?keep=1&token=old", "ws://localhost:8000/ws/missions/m%201?client_id=",
       "&client_type=runner&keep=1&token=sec+ret%26x"},
      {"https://hub.example:443/api", "wss://hub.example:443/ws/missions/m%201?client_id=",
       "&client_type=runner&token=sec+ret%26x"},
      {"http://h", "ws://h/ws/missions/m%201?client_id=", "&client_type=runner&token=sec+ret%26x"},
      {"wss://h/ws/runner?client_id=5", "wss://h/ws/missions/m%201?client_id=", "&client_type=runner&token=sec+ret%26x"},
  };
  for (const auto& c : cases) {
    config::Config cfg = client_->Config();
    cfg.ServerURL = c.server;
    MissionClient mc(std::make_shared<Client>(logger_, cfg, skills::NewRegistry(logger_)), Fast());
    auto u = mc.buildWebSocketURL();
    ASSERT_TRUE(u) << c.server;
    EXPECT_EQ(*u, c.before_id + std::to_string(mc.clientID()) + c.after_id) << c.server;
  }
}

// A refused token at the first dial is final: one dial only, a fixed message, and the `binary`
// subprotocol requested.
TEST_F(MissionTest, TokenRefusedAtFirstDialEndsTheRun) {
  MissionClient m(client_, Fast());
  int dials = 0;
  DialOptions seen;
  m.dial = [&](const Context&, const std::string&, const DialOptions& o) -> Result<std::shared_ptr<Connection>> {
    ++dials;
    seen = o;
    return Fail(Error(ErrorKind::kTokenRefused, "websocket: bad handshake (403)"));
  };
  auto st = m.Run(Context());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::kTokenRefused));
  EXPECT_EQ(st.error().message(), "authentication failed: token expired or invalid (403 Forbidden)");
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(seen.subprotocol, "binary");
  EXPECT_EQ(log_->find("🔒 Token expired or invalid, stopping reconnection").size(), 1u);
}

// With `random` at 0 there is no jitter, so the waits are exactly 1, 2, 4, 4, 4 ms. Cancelling on
// the fifth wait makes `Run` return `kCanceled`.
TEST_F(MissionTest, OtherDialFailuresAreRetriedWithACappedBackoffThatNeverResets) {
  MissionClient m(client_, Fast());
  m.random = [] { return 0.0; };
  std::vector<std::chrono::nanoseconds> waits;
  Context run = Context().child();
  m.onWait = [&](std::chrono::nanoseconds w) {
    waits.push_back(w);
    if (waits.size() == 5) run.cancel();
  };
  m.dial = [](const Context&, const std::string&, const DialOptions&) -> Result<std::shared_ptr<Connection>> {
    return Fail(Error("dial tcp: connection refused"));
  };
  auto st = m.Run(run);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::kCanceled));
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{1ms, 2ms, 4ms, 4ms, 4ms}));
  auto lost = log_->find("Connection lost, will reconnect");
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost[0]["error"], "failed to connect to WebSocket: dial tcp: connection refused");
}

// The clock starts at 2 and must keep rising across a dropped connection. A new connection opens
// with the same full state, and shutdown ends with an empty-state frame followed by close code
// 1000.
TEST_F(MissionTest, ClockStartsAtTwoAndOutlivesAReconnect) {
  MissionClient m(client_, Fast());
  std::mutex mu;
  std::vector<std::shared_ptr<MemoryConnection>> conns;
  Context run = Context().child();
  m.dial = [&](const Context&, const std::string&, const DialOptions&) -> Result<std::shared_ptr<Connection>> {
    std::lock_guard<std::mutex> lk(mu);
    conns.push_back(std::make_shared<MemoryConnection>());
    return std::shared_ptr<Connection>(conns.back());
  };
  std::thread runner([&] { (void)m.Run(run); });
  // Polls for up to 5 s (2500 × 2 ms) for the i-th dialled connection, under the same mutex as
  // `dial`.
  auto conn_at = [&](size_t i) -> std::shared_ptr<MemoryConnection> {
    for (int n = 0; n < 2500; ++n) {
      {
        std::lock_guard<std::mutex> lk(mu);
        if (conns.size() > i) return conns[i];
      }
      std::this_thread::sleep_for(2ms);
    }
    return nullptr;
  };
  auto first = conn_at(0);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->wait_count(2));  // full update, then a heartbeat
  first->push(Message{MessageKind::kText, "hello"});
  first->Close(1006, "");  // the room drops the runner: the read fails
  auto second = conn_at(1);
  // The run is cancelled and joined before failing, because leaving a joinable `std::thread` to be
  // destroyed would call `std::terminate`.
  if (second == nullptr) {
    run.cancel();
    runner.join();
    FAIL() << "no reconnect";
  }
  ASSERT_TRUE(second->wait_count(1));
  run.cancel();
  runner.join();

  auto w1 = first->written();
  auto w2 = second->written();
  Presence p0 = ReadPresence(w1[0]);
  EXPECT_EQ(p0.clock, 2u);
  EXPECT_EQ(p0.id, static_cast<uint64_t>(m.clientID()));
  auto state = jsonx::Parse(p0.state);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["prompt"], "the prompt");
  EXPECT_TRUE((*state)["skills"].contains("echo"));
  EXPECT_EQ((*state)["user"]["name"], "Ferrow Runner");
  uint64_t last = 0;
  for (const auto& msg : w1) last = std::max(last, ReadPresence(msg).clock);
  Presence q0 = ReadPresence(w2[0]);
  EXPECT_EQ(q0.id, p0.id);
  // The first frame of the second connection must beat every clock the first connection sent.
  EXPECT_GT(q0.clock, last);
  // The first frame of a connection is a full update again.
  EXPECT_EQ(q0.state, p0.state);
  // Shutdown: the disconnect frame (empty state) is the last frame, then 1000.
  Presence bye = ReadPresence(w2.back());
  EXPECT_EQ(bye.state, "");
  EXPECT_EQ(second->close_code(), 1000);
  // Clocks strictly increase over the whole run.
  uint64_t prev = 0;
  for (const auto* w : {&w1, &w2}) {
    for (const auto& msg : *w) {
      auto p = ReadPresence(msg);
      EXPECT_GT(p.clock, prev);
      prev = p.clock;
    }
  }
  EXPECT_EQ(log_->find("📨 Received text message").size(), 1u);
}

// Drives the presence checks by hand with a clock of our own.
class PresenceTickTest : public MissionTest {
 protected:
  // `presenceCheck` of one hour keeps the loop from ticking, so the presence checks happen only
  // through `tick` calls. The `now` hook makes the 5 s interval depend on `Advance` alone.
  void Start() {
    t_ = Fast();
    t_.presenceCheck = 1h;  // no ticks of the loop: the test ticks
    t_.presenceInterval = 5s;
    m_ = std::make_unique<MissionClient>(client_, t_);
    m_->now = [this] { return fake_now_.load(); };
    conn_ = std::make_shared<MemoryConnection>();
    m_->dial = [this](const Context&, const std::string&, const DialOptions&) -> Result<std::shared_ptr<Connection>> {
      return std::shared_ptr<Connection>(conn_);
    };
    run_ = Context().child();
    runner_ = std::thread([this] { (void)m_->Run(run_); });
    ASSERT_TRUE(conn_->wait_count(1));
    // The frame is on the wire before its time is stamped; the log line
    // comes after the stamp.
    Eventually([&] { return !log_->find("✅ Skills registered via awareness").empty(); });
    ASSERT_EQ(log_->find("✅ Skills registered via awareness").size(), 1u);
  }
  void TearDown() override {
    run_.cancel();
    if (runner_.joinable()) runner_.join();
    MissionTest::TearDown();
  }
  void Advance(std::chrono::milliseconds d) { fake_now_ = fake_now_.load() + d; }

  MissionTimings t_;
  std::unique_ptr<MissionClient> m_;
  std::shared_ptr<MemoryConnection> conn_;
  std::atomic<SteadyClock::time_point> fake_now_{SteadyClock::now()};
  Context run_;
  std::thread runner_;
};

TEST_F(PresenceTickTest, TickBeforeTheIntervalSendsNothingAndHeartbeatsRepeatTheState) {
  Start();
  // 4900 ms is short of the 5 s interval, so no frame. After another 100 ms the total is exactly
  // 5000 ms, which is enough for a heartbeat.
  Advance(4900ms);
  m_->tick(run_);
  EXPECT_EQ(conn_->written().size(), 1u);
  Advance(100ms);
  m_->tick(run_);
  ASSERT_EQ(conn_->written().size(), 2u) << ::testing::PrintToString(log_->lines());
  m_->tick(run_);  // no time passed since that frame
  ASSERT_EQ(conn_->written().size(), 2u);
  auto w = conn_->written();
  Presence full = ReadPresence(w[0]), beat = ReadPresence(w[1]);
  // A heartbeat bumps the clock by one, repeats the state, and does not log the registration line
  // again.
  EXPECT_EQ(beat.clock, full.clock + 1);
  EXPECT_EQ(beat.state, full.state);
  EXPECT_EQ(log_->find("✅ Skills registered via awareness").size(), 1u);
}

TEST_F(PresenceTickTest, NewSkillMakesTheNextFrameAFullUpdate) {
  Start();
  // Registering a skill after the first full update makes the next due frame a full update again,
  // with a log line saying why.
  ASSERT_TRUE(client_->SkillRegistry()->Register(skills::NewReadFileSkill(logger_)));
  Advance(5s);
  m_->tick(run_);
  ASSERT_EQ(conn_->written().size(), 2u) << ::testing::PrintToString(log_->lines());
  auto state = jsonx::Parse(ReadPresence(conn_->written()[1]).state);
  ASSERT_TRUE(state);
  EXPECT_TRUE((*state)["skills"].contains("read_file"));
  EXPECT_EQ(log_->find("🔄 Skill set changed since last full awareness update, resending skills map").size(), 1u);
  EXPECT_EQ(log_->find("✅ Skills registered via awareness").size(), 2u);
  // Unchanged afterwards: a heartbeat.
  Advance(5s);
  m_->tick(run_);
  ASSERT_EQ(conn_->written().size(), 3u);
  EXPECT_EQ(log_->find("✅ Skills registered via awareness").size(), 2u);
}

}  // namespace
}  // namespace ferrow::client

// Over a real socket against the fake platform.
namespace ferrow::client {
namespace {

class MissionHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = hub::Hub::Start();
    ASSERT_TRUE(h) << h.error().message();
    hub_ = std::move(*h);
    logger_ = log::Logger(log::Format::kJSON, log::Level::kDebug, sink_.sink());
    config::Config cfg;
    cfg.MissionID = "m1";
    cfg.AuthString = "tok";
    cfg.ServerURL = hub_->URL("/ignored");
    cfg.Prompt = "room prompt";
    auto reg = skills::NewRegistry(logger_);
    ASSERT_TRUE(reg->Register(skills::NewEchoSkill(logger_)));
    client_ = std::make_shared<Client>(logger_, cfg, reg);
  }
  void TearDown() override {
    client_->CloseScopes();
    client_->WaitTasks();
  }
  log::MemorySink sink_;
  log::Logger logger_;
  std::unique_ptr<hub::Hub> hub_;
  std::shared_ptr<Client> client_;
};

// Against a real hub, a rejected handshake ends the run after exactly one handshake with the same
// message.
TEST_F(MissionHubTest, RefusedTokenAtFirstDialEndsTheRun) {
  hub_->SetAcceptToken([](const std::string&) { return false; });
  MissionClient m(client_, Fast());
  auto st = m.Run(Context::Background().with_timeout(10s));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::kTokenRefused)) << st.error().message();
  EXPECT_EQ(st.error().message(), "authentication failed: token expired or invalid (403 Forbidden)");
  EXPECT_EQ(hub_->Handshakes(), 1);
}

TEST_F(MissionHubTest, RoomServesToolsAndPresenceReadersAcceptEveryPresenceFrame) {
  MissionClient m(client_, Fast());
  Context run = Context().child();
  std::thread runner([&] { (void)m.Run(run); });
  // An assertion that returns early must still end and join the run.
  struct JoinOnExit {
    Context& run;
    std::thread& t;
    ~JoinOnExit() {
      run.cancel();
      if (t.joinable()) t.join();
    }
  } join_on_exit{run, runner};
  auto room = hub_->Accept(10s);
  ASSERT_NE(room, nullptr);
  EXPECT_EQ(room->Path(), "/ws/missions/m1");
  EXPECT_EQ(room->Query()["client_type"], "runner");
  EXPECT_EQ(room->Query()["client_id"], std::to_string(m.clientID()));
  EXPECT_EQ(room->Query()["token"], "tok");
  EXPECT_EQ(room->RequestedSubprotocol(), "binary");

  std::vector<Message> others;
  // Frames that arrive while waiting for the tool reply are kept in `others`, so no presence frame
  // is lost.
  auto reply = hub::CallTool(*room, "t1", "echo", {{"message", "hi"}}, 10s, &others);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)["result"][0]["text"], "Echo: hi");
  for (int i = 0; i < 3; ++i) {
    if (auto msg = room->Next(2s)) others.push_back(*msg);
  }
  run.cancel();
  runner.join();
  while (auto msg = room->Next(200ms)) others.push_back(*msg);
  EXPECT_EQ(room->WaitClosed(2s), 1000);

  std::vector<std::string> frames;
  for (const auto& o : others) {
    // Only binary frames starting with byte 1 are presence frames.
    if (o.kind == MessageKind::kBinary && !o.data.empty() && o.data[0] == 1) frames.push_back(o.data);
  }
  ASSERT_GE(frames.size(), 3u);
  auto first = hub::ParsePresence(frames.front());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->clock, 2u);
  auto last = hub::ParsePresence(frames.back());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->state, "");

  // This skip comes after the hub checks, so those checks still run without Node.
  if (auto why = testing::NodeInteropSkipReason({"y-protocols", "yjs", "lib0"})) GTEST_SKIP() << *why;
  json hex = json::array();
  for (const auto& f : frames) hex.push_back(text::HexEncode(f));
  // The file name includes the pid so that parallel test processes don't clash.
  std::string input = std::filesystem::temp_directory_path() / ("mission-frames-" + std::to_string(::getpid()) + ".json");
  std::ofstream(input) << hex.dump();
  auto out = testing::RunProgram({"node", testing::InteropDir() + "/awareness_decode.mjs", input}, testing::InteropDir());
  std::filesystem::remove(input);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto r = jsonx::Parse(out.out);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), frames.size());
  std::string key = std::to_string(m.clientID());
  // Every presence frame applies; the closing disconnect frame is read but,
  // with its empty state, not applied by a stock reader.
  for (size_t i = 0; i + 1 < r->size(); ++i) EXPECT_FALSE((*r)[i].contains("error")) << (*r)[i].dump();
  // The first frame must announce this client as added, with the prompt under its id.
  EXPECT_EQ((*r)[0]["change"]["added"], json::array({m.clientID()}));
  EXPECT_EQ((*r)[0]["states"][key]["prompt"], "room prompt");
  EXPECT_EQ(r->back()["entries"][0]["text"], "");
}

}  // namespace
}  // namespace ferrow::client
