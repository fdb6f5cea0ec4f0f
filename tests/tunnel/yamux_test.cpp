/*
 * Tests the yamux session in memory, without sockets. Two Session objects, one per role, trade
 * bytes through TakeOutput and Receive, and Pump moves output both ways until neither side has any
 * left. Each Side records every event callback its session fires, so tests can check stream
 * arrivals, data, FINs, closes, resets, writability and the session's end. Time enters only
 * through the constructor and Tick, so keep-alive and stream time-outs are checked without
 * sleeping. Frame builds raw frames, including invalid ones, which are fed whole, split or batched
 * straight into one side.
 */
#include "tunnel/yamux.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace ferrow::tunnel::yamux {
namespace {

// The header is encoded with a valid type and then bytes 0 and 1 are overwritten, so any version
// or type can be written, even ones Header cannot express. The length field is written as given,
// independent of the payload appended, so a header can claim more bytes than follow it.
std::string Frame(uint8_t version, uint8_t type, uint16_t flags, uint32_t stream, uint32_t length,
                  std::string_view payload = {}) {
  std::string out;
  EncodeHeader(Header{0, Type::kData, flags, stream, length}, out);
  out[0] = static_cast<char>(version);
  out[1] = static_cast<char>(type);
  out.append(payload);
  return out;
}

// Only Data frames carry `length` payload bytes; every other type is a bare header whose length
// field holds a value. A trailing partial header is left unread.
std::vector<Header> Frames(std::string_view bytes) {
  std::vector<Header> hs;
  while (bytes.size() >= kHeaderSize) {
    Header h = DecodeHeader(bytes.substr(0, kHeaderSize));
    size_t n = h.type == Type::kData ? h.length : 0;
    hs.push_back(h);
    bytes.remove_prefix(kHeaderSize + n);
  }
  return hs;
}

// One side of a session with everything it saw recorded.
struct Side {
  // Data received, concatenated per stream id, in arrival order.
  std::map<uint32_t, std::string> data;
  std::vector<uint32_t> fins, closed, writable;
  // One entry per `closed` entry, at the same index: true when that close was a reset.
  std::vector<bool> resets;
  // `ends` counts session-end callbacks; the tests expect it never to go past 1.
  int ends = 0, incoming = 0;
  Error end;
  // The session is declared last so that the fields its callbacks write to are constructed before
  // it.
  Session s;
  explicit Side(Role role, Options opts = {}, Clock::time_point now = Clock::time_point{})
      : s(role, opts, Recorder(), now) {}

  // The callbacks, in order, handle an incoming stream, data, FIN, close, writable, one slot left
  // empty, and session end. Data is never passed to Consumed here, so a stream's receive window
  // only shrinks unless a test calls Consumed itself.
  Events Recorder() {
    return Events{
        [this] { ++incoming; },
        [this](uint32_t id, std::string_view d) { data[id].append(d); },
        [this](uint32_t id) { fins.push_back(id); },
        [this](uint32_t id, bool reset) {
          closed.push_back(id);
          resets.push_back(reset);
        },
        [this](uint32_t id) { writable.push_back(id); },
        {},
        [this](const Error& e) {
          ++ends;
          end = e;
        },
    };
  }
};

// Moves bytes both ways until neither side has any, in chunks of `chunk`.
void Pump(Side& a, Side& b, size_t chunk = SIZE_MAX) {
  // Both outputs are taken before either side receives, so replies produced while receiving go out
  // in the next round. The round cap turns a pair of sides that never go quiet into a failure
  // instead of a hang.
  for (int round = 0; round < 100000; ++round) {
    std::string ab = a.s.TakeOutput(), ba = b.s.TakeOutput();
    if (ab.empty() && ba.empty()) return;
    for (size_t i = 0; i < ab.size(); i += chunk) b.s.Receive(std::string_view(ab).substr(i, chunk));
    for (size_t i = 0; i < ba.size(); i += chunk) a.s.Receive(std::string_view(ba).substr(i, chunk));
  }
  // FAIL only returns from Pump; the calling test goes on.
  FAIL() << "pump did not settle";
}

// A stream the server opened and the client accepted, the handshake done; 0
// when that failed.
uint32_t OpenAccepted(Side& client, Side& server) {
  // The first pump delivers the SYN for Accept to take. The second delivers the client's
  // acknowledgment, so the stream is established on both sides.
  auto id = server.s.Open();
  if (!id) return 0;
  Pump(client, server);
  if (client.s.Accept() != *id) return 0;
  Pump(client, server);
  return *id;
}

TEST(Yamux, HeaderIsTwelveBigEndianBytes) {
  std::string out;
  EncodeHeader(Header{0, Type::kWindowUpdate, kFlagSyn | kFlagFin, 0x01020304, 0xA0B0C0D0}, out);
  // Version 0, then type 1, then flags SYN|FIN as 0x0005, then the stream id and length, each
  // big-endian.
  EXPECT_EQ(out, std::string("\x00\x01\x00\x05\x01\x02\x03\x04\xA0\xB0\xC0\xD0", 12));
  Header h = DecodeHeader(out);
  EXPECT_EQ(h.type, Type::kWindowUpdate);
  EXPECT_EQ(h.flags, kFlagSyn | kFlagFin);
  EXPECT_EQ(h.stream, 0x01020304u);
  EXPECT_EQ(h.length, 0xA0B0C0D0u);
}

TEST(Yamux, StreamOpenedByServerCarriesDataBothWaysAcrossAnySplit) {
  // Chunks of 1, 5 and 13 bytes cut 12-byte headers and payloads at different points. SIZE_MAX
  // delivers each output whole.
  for (size_t chunk : {size_t{1}, size_t{5}, size_t{13}, SIZE_MAX}) {
    Side client(Role::kClient), server(Role::kServer);
    auto id = server.s.Open();
    ASSERT_TRUE(id);
    // Streams the server opens get even ids.
    EXPECT_EQ(*id % 2, 0u);
    ASSERT_TRUE(server.s.Write(*id, "hello"));
    Pump(client, server, chunk);
    ASSERT_EQ(client.incoming, 1);
    EXPECT_EQ(client.s.Accept(), *id);
    // Accept returns 0 once no stream is waiting.
    EXPECT_EQ(client.s.Accept(), 0u);
    ASSERT_TRUE(client.s.Write(*id, "world"));
    Pump(client, server, chunk);
    EXPECT_EQ(client.data[*id], "hello") << chunk;
    EXPECT_EQ(server.data[*id], "world") << chunk;

    // Half-close each way; the stream is gone only after both.
    ASSERT_TRUE(server.s.CloseWrite(*id));
    Pump(client, server, chunk);
    EXPECT_EQ(client.fins, std::vector<uint32_t>{*id});
    // With only the server's FIN in, the client sees the FIN but the stream stays open, and it can
    // still write its reply.
    EXPECT_TRUE(client.closed.empty());
    ASSERT_TRUE(client.s.Write(*id, "late reply"));
    ASSERT_TRUE(client.s.CloseWrite(*id));
    Pump(client, server, chunk);
    EXPECT_EQ(server.data[*id], "worldlate reply");
    EXPECT_EQ(client.closed, std::vector<uint32_t>{*id});
    EXPECT_EQ(server.closed, std::vector<uint32_t>{*id});
    // Once both sides have sent a FIN, the stream is removed from both sessions.
    EXPECT_EQ(client.s.stream_count(), 0u);
    EXPECT_EQ(server.s.stream_count(), 0u);
  }
}

TEST(Yamux, WriteHeaderFramesBytesTheCallerSendsItself) {
  Side client(Role::kClient), server(Role::kServer);
  uint32_t id = OpenAccepted(client, server);
  ASSERT_NE(id, 0u);
  // Cut at the largest frame, then held at the window like Write.
  std::string sent, wire;
  while (true) {
    // Asking for three frames' worth grants at most one frame, and never more than the send
    // window. The caller appends the payload after the queued header. A grant of 0 means the
    // window is spent, so the total equals kInitialWindow.
    auto n = server.s.WriteHeader(id, 3 * kMaxFrameData);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    EXPECT_LE(*n, kMaxFrameData);
    std::string payload(*n, static_cast<char>('a' + sent.size() % 26));
    wire += server.s.TakeOutput() + payload;
    sent += payload;
  }
  EXPECT_EQ(sent.size(), kInitialWindow);
  EXPECT_EQ(server.s.SendWindow(id), 0u);
  client.s.Receive(wire);
  EXPECT_FALSE(client.s.closed());
  EXPECT_EQ(client.data[id], sent);
  ASSERT_TRUE(server.s.CloseWrite(id));
  // After CloseWrite, no more data headers can be framed on that stream.
  EXPECT_FALSE(server.s.WriteHeader(id, 1));
}

TEST(Yamux, SeveralFramesInOneChunk) {
  Side client(Role::kClient);
  // Four frames: data with SYN opening stream 2, more data on 2, a window update with SYN opening
  // 4, and data with FIN on 2.
  std::string chunk = Frame(0, 0, kFlagSyn, 2, 3, "abc") + Frame(0, 0, 0, 2, 2, "de") +
                      Frame(0, 1, kFlagSyn, 4, 0) + Frame(0, 0, kFlagFin, 2, 1, "f");
  client.s.Receive(chunk);
  EXPECT_EQ(client.incoming, 2);
  EXPECT_EQ(client.s.Accept(), 2u);
  EXPECT_EQ(client.s.Accept(), 4u);
  EXPECT_EQ(client.data[2], "abcdef");
  EXPECT_EQ(client.fins, std::vector<uint32_t>{2});
  EXPECT_FALSE(client.s.closed());
}

TEST(Yamux, ResetEitherWay) {
  Side client(Role::kClient), server(Role::kServer);
  uint32_t a = *server.s.Open(), b = *server.s.Open();
  Pump(client, server);
  ASSERT_EQ(client.s.Accept(), a);
  ASSERT_EQ(client.s.Accept(), b);
  Pump(client, server);
  // The server resets a and the client resets b. Each side sees only the peer's reset as a close
  // callback, flagged true.
  server.s.Reset(a);
  client.s.Reset(b);
  Pump(client, server);
  EXPECT_EQ(client.closed, std::vector<uint32_t>{a});
  EXPECT_EQ(client.resets, std::vector<bool>{true});
  EXPECT_EQ(server.closed, std::vector<uint32_t>{b});
  EXPECT_EQ(client.s.stream_count(), 0u);
  EXPECT_EQ(server.s.stream_count(), 0u);
  EXPECT_FALSE(client.s.closed());
  // Writing to a stream that was reset fails.
  EXPECT_FALSE(client.s.Write(a, "x"));
}

TEST(Yamux, FlowControlHoldsTheSenderAtTheWindowThenGrowsToTheMaximum) {
  Side client(Role::kClient), server(Role::kServer);
  uint32_t id = OpenAccepted(client, server);
  ASSERT_NE(id, 0u);

  // Write returns how many bytes it took, capped at the send window. The rest stays with the
  // caller.
  std::string big(kInitialWindow + 1000, 'x');
  auto n = server.s.Write(id, big);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, kInitialWindow);  // the rest waits for the window
  EXPECT_EQ(*server.s.Write(id, "more"), 0u);
  Pump(client, server);
  EXPECT_EQ(client.data[id].size(), kInitialWindow);
  // The client's receive window is 0 because the recorder never calls Consumed.
  EXPECT_EQ(client.s.RecvWindow(id), 0u);
  EXPECT_TRUE(server.writable.empty());

  // Passing the bytes on opens the window to the maximum in one update.
  client.s.Consumed(id, kInitialWindow);
  Pump(client, server);
  EXPECT_EQ(server.writable, std::vector<uint32_t>{id});
  // Both ends now agree that the window is kMaxStreamWindow.
  EXPECT_EQ(server.s.SendWindow(id), kMaxStreamWindow);
  EXPECT_EQ(client.s.RecvWindow(id), kMaxStreamWindow);

  // Bulk data well past the initial window flows with few updates, and
  // nothing is lost.
  std::string sent(kMaxStreamWindow + 12345, '\0');
  // The byte pattern changes with the offset, so a dropped or reordered chunk would show in the
  // comparison.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
  size_t off = 0;
  client.data[id].clear();
  size_t consumed = 0;
  int updates = 0;
  // Each round, the server writes what the window allows. The client receives it and consumes
  // every new byte, and each frame the client sends back is counted as an update. The 1000-round
  // cap guards against a stall.
  for (int round = 0; off < sent.size() && round < 1000; ++round) {
    off += *server.s.Write(id, std::string_view(sent).substr(off));
    std::string wire = server.s.TakeOutput();
    client.s.Receive(wire);
    client.s.Consumed(id, client.data[id].size() - consumed);
    consumed = client.data[id].size();
    std::string back = client.s.TakeOutput();
    updates += static_cast<int>(Frames(back).size());
    server.s.Receive(back);
  }
  EXPECT_EQ(client.data[id], sent);
  // About kMaxStreamWindow + 12345 bytes pass with at most four window updates.
  EXPECT_LE(updates, 4);
  EXPECT_FALSE(client.s.closed());
}

TEST(Yamux, MalformedFramesEndTheSessionCleanly) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // A data frame opening stream 2 with one byte more than a new stream's initial window.
  std::string overrun = Frame(0, 0, kFlagSyn, 2, kInitialWindow + 1, std::string(kInitialWindow + 1, 'a'));
  // These cases are rejected for different reasons: some from the header alone (version 1, type 4,
  // a length past kMaxStreamWindow with no payload), data on stream 0, a second SYN for an open
  // id, and odd id 3, the client's own parity.
  std::vector<Case> cases = {
      {"bad version", Frame(1, 2, kFlagSyn, 0, 7)},
      {"unknown type", Frame(0, 4, 0, 0, 0)},
      {"window overrun", overrun},
      {"length past the maximum", Frame(0, 0, 0, 2, kMaxStreamWindow + 1)},
      {"data for stream 0", Frame(0, 0, 0, 0, 1, "x")},
      {"duplicate SYN", Frame(0, 1, kFlagSyn, 2, 0) + Frame(0, 1, kFlagSyn, 2, 0)},
      {"stream of our own side", Frame(0, 1, kFlagSyn, 3, 0)},
  };
  for (const auto& c : cases) {
    Side client(Role::kClient);
    // One stream already open, which must be reset by the end.
    client.s.Receive(Frame(0, 1, kFlagSyn, 10, 0));
    ASSERT_EQ(client.s.Accept(), 10u);
    (void)client.s.TakeOutput();
    client.s.Receive(c.bytes);
    EXPECT_TRUE(client.s.closed()) << c.name;
    EXPECT_EQ(client.ends, 1) << c.name;
    EXPECT_EQ(client.closed, std::vector<uint32_t>{10}) << c.name;
    auto out = Frames(client.s.TakeOutput());
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].type, Type::kGoAway) << c.name;
    // A GoAway carries its reason code in the length field.
    EXPECT_EQ(out[0].length, kGoAwayProtocolError) << c.name;
    // Nothing more happens after the end.
    int incoming = client.incoming;
    // After the end, input is ignored, no output appears, Open fails and the end callback does not
    // fire again.
    client.s.Receive(Frame(0, 1, kFlagSyn, 12, 0));
    EXPECT_EQ(client.incoming, incoming) << c.name;
    EXPECT_EQ(client.s.OutputSize(), 0u) << c.name;
    EXPECT_FALSE(client.s.Open()) << c.name;
    EXPECT_EQ(client.ends, 1) << c.name;
  }
}

TEST(Yamux, TruncatedFrameWaitsWithoutEnding) {
  Side client(Role::kClient);
  // A 12+100 byte data frame opening stream 2, then a 12+3 byte frame with FIN: 127 bytes in all.
  std::string f = Frame(0, 0, kFlagSyn, 2, 100, std::string(100, 'z')) + Frame(0, 0, kFlagFin, 2, 3, "end");
  // A header cut short: nothing happens until it is whole.
  client.s.Receive(std::string_view(f).substr(0, 5));
  EXPECT_FALSE(client.s.closed());
  EXPECT_EQ(client.incoming, 0);
  // The header, then part of the payload: what came is passed on.
  client.s.Receive(std::string_view(f).substr(5, 45));
  EXPECT_FALSE(client.s.closed());
  EXPECT_EQ(client.incoming, 1);
  EXPECT_EQ(client.data[2], std::string(38, 'z'));
  // The rest, ending inside the next frame's header, then the last byte:
  // the FIN applies only once that frame's data is through.
  client.s.Receive(std::string_view(f).substr(50, f.size() - 51));
  EXPECT_EQ(client.data[2], std::string(100, 'z') + "en");
  EXPECT_TRUE(client.fins.empty());
  client.s.Receive(std::string_view(f).substr(f.size() - 1));
  EXPECT_EQ(client.data[2], std::string(100, 'z') + "end");
  EXPECT_EQ(client.fins, std::vector<uint32_t>{2});
}

TEST(Yamux, AcceptBacklogRefusesStreamsPastItsBound) {
  Options o;
  o.accept_backlog = 3;
  Side client(Role::kClient, o);
  // SYNs for ids 2 to 10 arrive. With a backlog of 3, ids 2, 4 and 6 wait, and 8 and 10 are
  // answered with a bare RST.
  for (uint32_t id = 2; id <= 10; id += 2) client.s.Receive(Frame(0, 1, kFlagSyn, id, 0));
  EXPECT_EQ(client.s.backlog(), 3u);
  auto out = Frames(client.s.TakeOutput());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].stream, 8u);
  EXPECT_EQ(out[0].flags, kFlagRst);
  EXPECT_EQ(out[1].stream, 10u);
  EXPECT_FALSE(client.s.closed());
}

TEST(Yamux, PingsAreAnsweredAndKeepAliveEndsASilentSession) {
  auto t0 = Clock::time_point{} + std::chrono::hours(1);
  Options o;
  o.keepalive_interval = std::chrono::milliseconds(100);
  o.write_timeout = std::chrono::milliseconds(500);
  Side client(Role::kClient, o, t0), server(Role::kServer, o, t0);

  // A ping with SYN is answered with ACK, carrying the same value in the length field.
  client.s.Receive(Frame(0, 2, kFlagSyn, 0, 0xDEADBEEF));
  auto pong = Frames(client.s.TakeOutput());
  ASSERT_EQ(pong.size(), 1u);
  EXPECT_EQ(pong[0].type, Type::kPing);
  EXPECT_EQ(pong[0].flags, kFlagAck);
  EXPECT_EQ(pong[0].length, 0xDEADBEEFu);

  // Keep-alive: a ping after the interval; answered, the session lives on.
  client.s.Tick(t0 + std::chrono::milliseconds(150));
  ASSERT_GT(client.s.OutputSize(), 0u);
  server.s.Tick(t0 + std::chrono::milliseconds(50));
  Pump(client, server);
  // The ping was answered, so 900 ms ends nothing.
  client.s.Tick(t0 + std::chrono::milliseconds(900));
  EXPECT_FALSE(client.s.closed());

  // The next ping is never answered: the session ends after the time-out.
  client.s.Tick(t0 + std::chrono::milliseconds(1000));
  (void)client.s.TakeOutput();
  // The ping was sent at 1000 ms. At 1400 ms it is 400 ms unanswered, within the 500 ms write
  // time-out; at 1600 ms it is past, and the session ends with a timeout error.
  client.s.Tick(t0 + std::chrono::milliseconds(1400));
  EXPECT_FALSE(client.s.closed());
  client.s.Tick(t0 + std::chrono::milliseconds(1600));
  EXPECT_TRUE(client.s.closed());
  EXPECT_TRUE(client.end.is(ErrorKind::kTimeout));
}

TEST(Yamux, StreamTimeouts) {
  auto t0 = Clock::time_point{} + std::chrono::hours(1);
  Options o;
  // With a zero interval, Tick sends no pings here, so the output holds only the two resets.
  o.keepalive_interval = std::chrono::milliseconds(0);
  o.open_timeout = std::chrono::milliseconds(100);
  o.close_timeout = std::chrono::milliseconds(200);
  Side client(Role::kClient, o, t0);
  // Our own stream never acknowledged: reset after the open time-out.
  uint32_t mine = *client.s.Open();
  // A peer stream we half-closed whose peer never closes: reset after the
  // close time-out.
  client.s.Receive(Frame(0, 1, kFlagSyn, 2, 0));
  ASSERT_EQ(client.s.Accept(), 2u);
  ASSERT_TRUE(client.s.CloseWrite(2));
  (void)client.s.TakeOutput();
  // At 150 ms only the 100 ms open time-out has passed. At 250 ms the 200 ms close time-out has
  // passed too.
  client.s.Tick(t0 + std::chrono::milliseconds(150));
  EXPECT_EQ(client.closed, std::vector<uint32_t>{mine});
  client.s.Tick(t0 + std::chrono::milliseconds(250));
  EXPECT_EQ(client.closed, (std::vector<uint32_t>{mine, 2}));
  auto out = Frames(client.s.TakeOutput());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].flags, kFlagRst);
  EXPECT_EQ(out[1].flags, kFlagRst);
  // Time-outs reset single streams and leave the session open.
  EXPECT_FALSE(client.s.closed());
}

TEST(Yamux, GoAwayFromThePeerEndsTheSession) {
  Side client(Role::kClient);
  client.s.Receive(Frame(0, 1, kFlagSyn, 2, 0));
  ASSERT_EQ(client.s.Accept(), 2u);
  // A normal GoAway from the peer ends the session and closes the accepted stream 2.
  client.s.Receive(Frame(0, 3, 0, 0, kGoAwayNormal));
  EXPECT_TRUE(client.s.closed());
  EXPECT_EQ(client.ends, 1);
  EXPECT_EQ(client.closed, std::vector<uint32_t>{2});
}

}  // namespace
}  // namespace ferrow::tunnel::yamux
