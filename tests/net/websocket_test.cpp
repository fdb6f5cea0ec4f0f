#include "net/conn.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <optional>
#include <thread>
#include <vector>

#include "hub/server.h"
#include "net/loop.h"
#include "net/websocket.h"
#include "support/child_test.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/tls_front.h"

namespace ferrow::net {
namespace {

using namespace std::chrono_literals;

// Members are destroyed in reverse order, so the peer and the connection go before the hub whose
// server they use.
struct Linked {
  std::unique_ptr<hub::Hub> hub;
  std::shared_ptr<Connection> conn;
  std::shared_ptr<hub::HubConn> peer;
};

// Starts a fresh hub, dials it with a 5 s bound and takes the server side of that dial. Failures
// are reported with EXPECT only, so each caller's ASSERT_TRUE(l.conn && l.peer) is what stops a
// test.
Linked Link(const std::string& path = "/ws/runner?token=abc", DialOptions opts = {}) {
  Linked l;
  auto h = hub::Hub::Start();
  EXPECT_TRUE(h) << h.error().message();
  l.hub = std::move(*h);
  auto c = Dial(Context::Background().with_timeout(5s), l.hub->URL(path), opts);
  EXPECT_TRUE(c) << c.error().message();
  // conn stays null when the dial failed, which is what callers test for.
  if (c) l.conn = *c;
  l.peer = l.hub->Accept(5s);
  EXPECT_NE(l.peer, nullptr);
  return l;
}

// "t%2B1" must reach the hub decoded as "t+1", and the path must arrive without its query. The 3
// MiB binary message must follow the text one as a single message.
TEST(WebSocketTest, WholeMessagesBothWaysWithKindsAndQuery) {
  auto l = Link("/ws/runner?a=1&token=t%2B1");
  ASSERT_TRUE(l.conn && l.peer);
  EXPECT_EQ(l.peer->Path(), "/ws/runner");
  EXPECT_EQ(l.peer->Query().at("token"), "t+1");
  auto ctx = Context::Background().with_timeout(5s);
  ASSERT_TRUE(l.conn->Write(ctx, MessageKind::kText, "{\"type\":\"x\"}"));
  // 3 * 1024 * 1024 = 3145728 bytes, far more than one socket read carries, yet the peer must hand
  // it over whole with that exact size.
  std::string big(3 * 1024 * 1024, 'z');
  ASSERT_TRUE(l.conn->Write(ctx, MessageKind::kBinary, big));
  auto m1 = l.peer->Next(5s);
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->kind, MessageKind::kText);
  EXPECT_EQ(m1->data, "{\"type\":\"x\"}");
  auto m2 = l.peer->Next(5s);
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->kind, MessageKind::kBinary);
  EXPECT_EQ(m2->data.size(), big.size());

  // Bytes 0x00 0x01 0x02 with an explicit length of 3, so the data holds a zero byte and its size
  // cannot come from C-string length.
  ASSERT_TRUE(l.peer->SendBinary(std::string("\x00\x01\x02", 3)));
  ASSERT_TRUE(l.peer->SendText("hi"));
  auto r1 = l.conn->Read(ctx);
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(r1->kind, MessageKind::kBinary);
  EXPECT_EQ(r1->data, std::string("\x00\x01\x02", 3));
  auto r2 = l.conn->Read(ctx);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->kind, MessageKind::kText);
  EXPECT_EQ(r2->data, "hi");
}

// Each thread sends messages of varying size while the others write on the same connection; a
// frame of one cut into another's would corrupt a body.
TEST(WebSocketTest, ConcurrentWritersNeverInterleave) {
  auto l = Link();
  ASSERT_TRUE(l.conn && l.peer);
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // For example thread 2, i = 3 sends "2:3:" followed by 1000 + 37*3 = 1111 letters 'c'. The
        // length and the letter both depend on the sender and the step.
        std::string msg = std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(1000 + 37 * i, 'a' + t);
        ASSERT_TRUE(l.conn->Write(Context::Background(), MessageKind::kBinary, msg));
      }
    });
  }
  for (auto& th : ts) th.join();
  std::set<std::string> seen;
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto m = l.peer->Next(5s);
    ASSERT_TRUE(m);
    // The two colons split the "t:i:" prefix. The body must then be exactly the one thread t wrote
    // at step i.
    auto a = m->data.find(':');
    auto b = m->data.find(':', a + 1);
    int t = std::stoi(m->data.substr(0, a));
    int i = std::stoi(m->data.substr(a + 1, b - a - 1));
    EXPECT_EQ(m->data.substr(b + 1), std::string(1000 + 37 * i, 'a' + t));
    // The set keeps each "t:i" prefix once, so 8 * 50 = 400 distinct entries mean nothing was lost
    // or delivered twice.
    seen.insert(m->data.substr(0, b));
  }
  EXPECT_EQ(seen.size(), size_t(kThreads * kEach));
}

// A Read that times out must report kDeadlineExceeded and must not consume anything. The message
// sent afterwards is what the next Read returns.
TEST(WebSocketTest, ReadTimeoutKeepsTheMessageForTheNextRead) {
  auto l = Link();
  ASSERT_TRUE(l.conn && l.peer);
  auto r = l.conn->Read(Context::Background().with_timeout(50ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kDeadlineExceeded));
  ASSERT_TRUE(l.peer->SendText("late"));
  auto r2 = l.conn->Read(Context::Background().with_timeout(5s));
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(r2->data, "late");
}

// Both pings must complete within 5 s. After Close(1000) the hub must see that code, and a Write
// on the closed connection must fail.
TEST(WebSocketTest, PingGetsPongAndCloseSendsStatus) {
  auto l = Link();
  ASSERT_TRUE(l.conn && l.peer);
  ASSERT_TRUE(l.conn->Ping(Context::Background().with_timeout(5s)));
  ASSERT_TRUE(l.conn->Ping(Context::Background().with_timeout(5s)));
  ASSERT_TRUE(l.conn->Close(1000, ""));
  EXPECT_EQ(l.peer->WaitClosed(5s), 1000);
  auto w = l.conn->Write(Context::Background(), MessageKind::kText, "x");
  EXPECT_FALSE(w);
}

// Ten messages wait unread ahead of the pong, yet Ping must still complete; the ten then read back
// in the order sent.
TEST(WebSocketTest, PingIsAnsweredWhileMessagesWaitUnread) {
  auto l = Link();
  ASSERT_TRUE(l.conn && l.peer);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(l.peer->SendBinary("m" + std::to_string(i)));
  ASSERT_TRUE(l.conn->Ping(Context::Background().with_timeout(5s)));
  for (int i = 0; i < 10; ++i) {
    auto m = l.conn->Read(Context::Background().with_timeout(5s));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->data, "m" + std::to_string(i));
  }
}

TEST(WebSocketTest, FullInboxPausesTheSocketAndLosesNothing) {
  auto l = Link();
  ASSERT_TRUE(l.conn && l.peer);
  // n is three times the inbox bound, so the sender keeps going well past what the inbox holds
  // before any Read begins.
  const int n = static_cast<int>(3 * kInboxMessages);
  std::thread sender([&] {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(l.peer->SendBinary(std::to_string(i)));
  });
  // Let the inbox fill up to its bound before the reader starts.
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < n; ++i) {
    auto m = l.conn->Read(Context::Background().with_timeout(5s));
    ASSERT_TRUE(m) << i << ": " << m.error().message();
    ASSERT_EQ(m->data, std::to_string(i));
  }
  sender.join();
  // With all n read, ReadUntil must come back without a message by its deadline, so a message
  // duplicated while the socket was paused would fail here.
  EXPECT_FALSE(l.conn->ReadUntil(Context::Background(), SteadyClock::now() + 50ms));
}

// ReadUntil must not return before its deadline on the steady clock. A message sent after it
// returned must be delivered by the next call.
TEST(WebSocketTest, ReadUntilReturnsAtTheDeadlineAndKeepsTheMessage) {
  auto l = Link();
  ASSERT_TRUE(l.conn && l.peer);
  auto t0 = SteadyClock::now();
  EXPECT_FALSE(l.conn->ReadUntil(Context::Background(), t0 + 50ms));
  EXPECT_GE(SteadyClock::now() - t0, 50ms);
  ASSERT_TRUE(l.peer->SendText("x"));
  auto m = l.conn->ReadUntil(Context::Background(), SteadyClock::now() + 5s);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->data, "x");
}

// The fast path takes a message only while the reader waits with nothing
// queued, so what it declines, what arrives while the reader is busy, and
// everything after SetFastPath({}) reaches Read in the order sent.
TEST(WebSocketTest, FastPathTakesOnlyWhileTheReaderWaits) {
  // The time a reader thread is given to enter Read before the peer sends. Rounds where the reader
  // was not yet waiting are tolerated below.
  constexpr auto kSettle = 20ms;
  auto l = Link();
  ASSERT_TRUE(l.conn && l.peer);
  std::mutex mu;
  std::vector<std::string> taken;
  // Takes only messages whose data starts with "t", moving the data out under the lock. Returning
  // false leaves the message for Read.
  l.conn->SetFastPath([&](Message& m) {
    if (m.data.rfind("t", 0) != 0) return false;
    std::lock_guard<std::mutex> lk(mu);
    taken.push_back(std::move(m.data));
    return true;
  });
  // Returns a copy made under the lock, because the fast path may push from another thread while
  // the test looks.
  auto taken_now = [&] {
    std::lock_guard<std::mutex> lk(mu);
    return taken;
  };
  auto read = [&] {
    auto m = l.conn->Read(Context::Background().with_timeout(5s));
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->data : std::string("<none>");
  };

  // Nobody reads: both wait in the inbox, in order.
  ASSERT_TRUE(l.peer->SendBinary("t0"));
  ASSERT_TRUE(l.peer->SendBinary("x0"));
  // With no Read pending for 100 ms (five times kSettle), the fast path had every chance to take
  // "t0" wrongly and must not have.
  std::this_thread::sleep_for(kSettle * 5);
  EXPECT_EQ(read(), "t0");
  EXPECT_EQ(read(), "x0");
  EXPECT_TRUE(taken_now().empty());

  // A reader waits: a taken message never reaches it, a declined one does,
  // and the reader sees what is left in the order sent.
  int rounds_taken = 0;
  // Up to 20 rounds, stopping after 3 in which the fast path took the "t" message. Whether the
  // reader was already waiting when it arrived depends on timing, so a single round cannot be
  // relied on.
  for (int i = 1; i <= 20 && rounds_taken < 3; ++i) {
    std::vector<std::string> got;
    std::thread reader([&] {
      got.push_back(read());
      // A reader that got a "t" message knows it was not taken, so the matching "x" is still owed
      // and a second Read collects it.
      if (got.back().rfind("t", 0) == 0) got.push_back(read());
    });
    std::this_thread::sleep_for(kSettle);
    ASSERT_TRUE(l.peer->SendBinary("t" + std::to_string(i)));
    ASSERT_TRUE(l.peer->SendBinary("x" + std::to_string(i)));
    reader.join();
    auto t = taken_now();
    // Whether this round's "t" ended up in taken decides which of the two outcomes the reader must
    // have seen.
    bool was_taken = std::find(t.begin(), t.end(), "t" + std::to_string(i)) != t.end();
    if (was_taken) {
      ++rounds_taken;
      // Taken: the reader saw only the "x" message of this round.
      EXPECT_EQ(got, std::vector<std::string>{"x" + std::to_string(i)});
    } else {
      // Declined: both messages reached Read, "t" before "x".
      EXPECT_EQ(got, (std::vector<std::string>{"t" + std::to_string(i), "x" + std::to_string(i)}));
    }
  }
  // At least one round must show the fast path taking a message, or the test proves nothing about
  // it.
  EXPECT_GE(rounds_taken, 1);

  // Cleared: every message is the reader's again.
  l.conn->SetFastPath({});
  // Counted after the fast path was cleared, so any later take of "t99" would raise the count.
  size_t before = taken_now().size();
  std::thread reader([&] { EXPECT_EQ(read(), "t99"); });
  std::this_thread::sleep_for(kSettle);
  ASSERT_TRUE(l.peer->SendBinary("t99"));
  reader.join();
  EXPECT_EQ(taken_now().size(), before);
}

// The asynchronous API: callbacks on the network thread, each `done`
// exactly once, `on_end` once after the last message.
TEST(WebSocketTest, AsyncLinkDeliversInOrderAndEndsOnce) {
  auto h = hub::Hub::Start();
  ASSERT_TRUE(h);
  // Reached through a shared_ptr that the callbacks capture by copy, so it stays alive as long as
  // the WebSocket holds any of them.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> got;
    int ends = 0, opened = 0, done_ok = 0, done_err = 0;
    // Starts true and is ANDed with OnLoop() at every callback, so a single callback on another
    // thread leaves it false.
    bool on_loop = true;
  };
  auto st = std::make_shared<State>();
  auto loop = Loop::Shared().value();
  // Every callback goes through note: it checks the thread, applies the change under the lock and
  // wakes the waiters.
  auto note = [st, loop](auto f) {
    std::lock_guard<std::mutex> lk(st->mu);
    st->on_loop = st->on_loop && loop->OnLoop();
    f(*st);
    st->cv.notify_all();
  };
  WebSocket::Events ev;
  ev.on_message = [note](Message m) {
    note([&](State& s) { s.got.push_back(m.data); });
    return true;
  };
  ev.on_end = [note](const Error&) { note([](State& s) { ++s.ends; }); };
  // Adds 1 on success and subtracts 1 on failure, so a failed open can never read as opened == 1.
  auto ws = WebSocket::Dial((*h)->URL(), {}, ev, [note](Status s) { note([&](State& x) { x.opened += s ? 1 : -1; }); });
  ASSERT_TRUE(ws);
  auto peer = (*h)->Accept(5s);
  ASSERT_NE(peer, nullptr);
  // Waits up to 5 s for pred under the lock; false means the wait timed out.
  auto wait = [&](auto pred) {
    std::unique_lock<std::mutex> lk(st->mu);
    return st->cv.wait_for(lk, 5s, [&] { return pred(*st); });
  };
  ASSERT_TRUE(wait([](State& s) { return s.opened == 1; }));
  for (int i = 0; i < 5; ++i) {
    (*ws)->Send(MessageKind::kBinary, "w" + std::to_string(i),
                [note](Status s) { note([&](State& x) { ++(s ? x.done_ok : x.done_err); }); });
  }
  // The five sends must reach the peer in the order they were queued.
  for (int i = 0; i < 5; ++i) {
    auto m = peer->Next(5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "w" + std::to_string(i));
  }
  ASSERT_TRUE(peer->SendText("a"));
  ASSERT_TRUE(peer->SendText("b"));
  ASSERT_TRUE(wait([](State& s) { return s.got.size() == 2; }));
  // The peer's close ends the stream, and on_end must follow exactly once.
  peer->Close(1000);
  ASSERT_TRUE(wait([](State& s) { return s.ends == 1; }));
  // Writes after the end fail, each once.
  (*ws)->Send(MessageKind::kText, "late", [note](Status s) { note([&](State& x) { ++(s ? x.done_ok : x.done_err); }); });
  // 6 is the five earlier sends plus the late one; each done callback counts once.
  ASSERT_TRUE(wait([](State& s) { return s.done_ok + s.done_err == 6; }));
  // After the handle is dropped, the 50 ms sleep gives any extra callback time to arrive before
  // the counts are checked.
  ws->reset();
  std::this_thread::sleep_for(50ms);
  std::lock_guard<std::mutex> lk(st->mu);
  EXPECT_EQ(st->got, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(st->done_ok, 5);
  EXPECT_EQ(st->done_err, 1);
  EXPECT_EQ(st->ends, 1);
  // No callback ran off the shared loop's thread.
  EXPECT_TRUE(st->on_loop);
}

// Chunk mode: each message comes in pieces no larger than asked, `last` on
// its final piece only, an empty message as one empty last piece; a pause
// holds the next message back until `Resume`. A large send goes out byte for
// byte, masked in large writes.
TEST(WebSocketTest, ChunksReassembleEveryMessageAndLargeSendsArriveWhole) {
  auto h = hub::Hub::Start();
  ASSERT_TRUE(h);
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<MessageKind, std::string>> msgs;
    std::string cur;
    size_t largest = 0;
    int opened = 0, sent = 0;
    bool pause_after_first = true;
  };
  auto st = std::make_shared<State>();
  WebSocket::Events ev;
  // Appends each piece to cur and files the whole message on the last piece. The return value says
  // whether to keep reading; false after the first message pauses the socket.
  ev.on_chunk = [st](MessageKind kind, std::string_view d, bool last) {
    std::lock_guard lk(st->mu);
    // The largest piece seen, later checked against read_chunk_bytes.
    st->largest = std::max(st->largest, d.size());
    st->cur.append(d);
    if (!last) return true;
    st->msgs.emplace_back(kind, std::move(st->cur));
    st->cur.clear();
    st->cv.notify_all();
    // False only for the first message, while pause_after_first is still set.
    bool more = !(st->pause_after_first && st->msgs.size() == 1);
    return more;
  };
  DialOptions opts;
  // 64 KiB pieces, so the 1 MiB message arrives as at least 1048576 / 65536 = 16 pieces.
  opts.read_chunk_bytes = 64 * 1024;
  // 256 KiB, a quarter of the 1 MiB message sent back to the peer later.
  opts.write_buffer_bytes = 256 * 1024;
  auto ws = WebSocket::Dial((*h)->URL(), opts, ev, [st](Status s) {
    std::lock_guard lk(st->mu);
    st->opened = s ? 1 : -1;
    st->cv.notify_all();
  });
  ASSERT_TRUE(ws);
  auto peer = (*h)->Accept(5s);
  ASSERT_NE(peer, nullptr);
  auto wait = [&](auto pred) {
    std::unique_lock lk(st->mu);
    return st->cv.wait_for(lk, 5s, [&] { return pred(*st); });
  };
  ASSERT_TRUE(wait([](State& s) { return s.opened == 1; }));
  std::string big(1 << 20, '\0');
  // The bytes vary with position and with each 512-byte block, so a dropped, doubled or misplaced
  // piece changes them. For example i = 512 gives 512*131 + 1 = 67073, whose low byte 1 is stored.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 9));
  ASSERT_TRUE(peer->SendText("first"));
  ASSERT_TRUE(peer->SendBinary(big));
  // An empty message must still come as one empty piece marked last.
  ASSERT_TRUE(peer->SendBinary(""));
  ASSERT_TRUE(wait([](State& s) { return s.msgs.size() == 1; }));
  // For 50 ms after the first message, while paused, the 1 MiB and empty messages must not be
  // delivered.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lk(st->mu);
    EXPECT_EQ(st->msgs.size(), 1u) << "read on while paused";
    st->pause_after_first = false;
  }
  (*ws)->Resume();
  // Resume releases the held messages, and both must follow in order.
  ASSERT_TRUE(wait([](State& s) { return s.msgs.size() == 3; }));
  {
    std::lock_guard lk(st->mu);
    EXPECT_EQ(st->msgs[0], std::make_pair(MessageKind::kText, std::string("first")));
    EXPECT_EQ(st->msgs[1].first, MessageKind::kBinary);
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print a megabyte.
    EXPECT_TRUE(st->msgs[1].second == big);
    EXPECT_EQ(st->msgs[2], std::make_pair(MessageKind::kBinary, std::string()));
    // No piece was larger than the size asked for.
    EXPECT_LE(st->largest, opts.read_chunk_bytes);
  }
  (*ws)->Send(MessageKind::kBinary, big, [st](Status s) {
    std::lock_guard lk(st->mu);
    st->sent = s ? 1 : -1;
    st->cv.notify_all();
  });
  auto m = peer->Next(5s);
  ASSERT_TRUE(m);
  // The 1 MiB send must reach the peer byte for byte.
  EXPECT_TRUE(m->data == big);
  ASSERT_TRUE(wait([](State& s) { return s.sent != 0; }));
  // sent is 1 only if the done callback reported success.
  EXPECT_EQ(st->sent, 1);
}

// A strict server on its own thread: every frame is checked as a server
// does (masked, well formed, whole messages), and after each message it
// reads it pings the client, whose layer answers by itself while the
// client's own messages are being written.
class PingingPeer {
 public:
  // Port 0 binds an ephemeral port in the constructor, so URL() is valid before the serving thread
  // has accepted.
  PingingPeer() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { Serve(); });
  }
  // Closing the acceptor and the stream's socket makes a blocked accept or read in Serve fail, so
  // the thread returns and join can finish.
  ~PingingPeer() {
    boost::system::error_code ig;
    acceptor_.close(ig);
    if (ws_) boost::beast::get_lowest_layer(*ws_).close(ig);
    thread_.join();
  }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

  // What the server has seen. WaitFor hands out copies taken under the lock.
  struct Seen {
    std::vector<std::pair<MessageKind, std::string>> messages;
    int pongs = 0;
    int close_code = 0;
    std::string error;
    bool ended = false;
  };
  // Waits until `pred` holds on what was seen (or 30 s).
  template <class Pred>
  Seen WaitFor(Pred pred) {
    // Returns the snapshot even when the 30 s wait timed out, so callers judge by its fields.
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 30s, [&] { return pred(seen_); });
    return seen_;
  }

 private:
  void Serve() {
    namespace websocket = boost::beast::websocket;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket sock(ioc_);
    acceptor_.accept(sock, ec);
    if (ec) return End(ec.message(), 0);
    // A small window and a slow reader, so the client's writes stop half
    // way and the pongs it owes come while a message is only partly out.
    sock.set_option(boost::asio::socket_base::receive_buffer_size(16 * 1024), ec);
    ws_.emplace(std::move(sock));
    // 64 MiB, far above the largest test message of (1 << 20) + 7 bytes.
    ws_->read_message_max(64u << 20);
    // Counts pongs as they pass through the stream's reads; other control frames only wake the
    // waiters.
    ws_->control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
      std::lock_guard lk(mu_);
      if (kind == websocket::frame_type::pong) ++seen_.pongs;
      cv_.notify_all();
    });
    ws_->accept(ec);
    if (ec) return End(ec.message(), 0);
    for (;;) {
      boost::beast::flat_buffer b;
      ws_->read(b, ec);
      // A close frame ends serving with its code and an empty error. Any other failure records its
      // text with code 0.
      if (ec == websocket::error::closed) return End("", ws_->reason().code);
      if (ec) return End(ec.message(), 0);
      {
        std::lock_guard lk(mu_);
        seen_.messages.emplace_back(ws_->got_text() ? MessageKind::kText : MessageKind::kBinary,
                                    boost::beast::buffers_to_string(b.data()));
        cv_.notify_all();
      }
      // One ping per message read. Its pong is counted by the control callback during a later
      // read.
      ws_->ping({}, ec);
      if (ec) return End(ec.message(), 0);
      // A 3 ms pause after each message keeps this reader slow.
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  }
  // Records how serving ended and sets ended, which predicates use to stop waiting early.
  void End(std::string error, int code) {
    std::lock_guard lk(mu_);
    seen_.error = std::move(error);
    seen_.close_code = code;
    seen_.ended = true;
    cv_.notify_all();
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // Empty until a connection is accepted; the destructor closes the socket only when it is set.
  std::optional<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  Seen seen_;
};

// Lent messages (masked in place, written beside the layer's own frames)
// reach a strict server whole and in order among copied messages, the
// client's pings and the pongs its layer sends by itself, with every
// length form of the header and pieces of any size; after the close frame
// no lent message goes out.
TEST(WebSocketTest, LentMessagesArriveWholeAmongTheLayersOwnFrames) {
  PingingPeer peer;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int opened = 0, ok = 0, failed = 0, pinged = 0;
  };
  auto st = std::make_shared<State>();
  auto note = [st](auto f) {
    std::lock_guard lk(st->mu);
    f(*st);
    st->cv.notify_all();
  };
  WebSocket::Events ev;
  ev.on_message = [](Message) { return true; };
  auto ws = WebSocket::Dial(peer.URL(), {}, ev, [note](Status s) { note([&](State& x) { x.opened = s ? 1 : -1; }); });
  ASSERT_TRUE(ws);
  auto wait = [&](auto pred) {
    std::unique_lock lk(st->mu);
    return st->cv.wait_for(lk, 10s, [&] { return pred(*st); });
  };
  ASSERT_TRUE(wait([](State& s) { return s.opened != 0; }));
  ASSERT_EQ(st->opened, 1);

  // Sizes on each side of the header's length forms: up to 125 fits the 7-bit field, 126 to 65535
  // take the 16-bit form, and 65536 and up take the 64-bit form.
  const std::vector<size_t> sizes = {0, 1, 3, 125, 126, 127, 65535, 65536, 65537, 300001, (1u << 20) + 7};
  std::vector<std::pair<MessageKind, std::string>> want;
  // SendLent is given only pointers into these strings, so the strings themselves must stay here.
  std::vector<std::shared_ptr<std::vector<std::string>>> lent;  // alive until the end
  auto done = [note](Status s) { note([&](State& x) { ++(s ? x.ok : x.failed); }); };
  int sends = 0;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      // Text whenever (i + round) is a multiple of 5, binary otherwise; for example round 1, i = 4
      // gives 5 % 5 == 0, so text.
      MessageKind kind = (i + round) % 5 == 0 ? MessageKind::kText : MessageKind::kBinary;
      std::string msg(sizes[i], '\0');
      for (size_t k = 0; k < msg.size(); ++k) {
        // For example k = 2048, i = 1, round 0 gives 14336 + 13 + 0 + 1 = 14350. 14350 % 26 = 24,
        // so a text byte 'y'.
        size_t v = k * 7 + i * 13 + round + (k >> 11);
        msg[k] = kind == MessageKind::kText ? static_cast<char>('a' + v % 26) : static_cast<char>(v);  // text is UTF-8
      }
      want.emplace_back(kind, msg);
      ++sends;
      // One message in four, where (i + round) % 4 == 3, goes through the copying Send, so copied
      // messages sit between lent ones.
      if ((i + round) % 4 == 3) {
        (*ws)->Send(kind, msg, done);  // copied by the layer, between lent ones
        continue;
      }
      // Pieces of uneven sizes (empty ones among them), so the mask's phase
      // runs on across them.
      auto pieces = std::make_shared<std::vector<std::string>>();
      // cut grows as cut*3 + 1, capped by % 70001, and the loop runs at least once. For example i
      // = 3, round 0 on 125 bytes gives pieces of 4, 13, 40 and the remaining 68. An empty message
      // gets one empty piece.
      for (size_t off = 0, cut = 1 + i + round; off < msg.size() || pieces->empty(); cut = cut * 3 + 1) {
        size_t n = std::min(msg.size() - off, cut % 70001);
        pieces->push_back(msg.substr(off, n));
        off += n;
      }
      std::vector<LentPiece> view;
      for (auto& p : *pieces) view.push_back({p.data(), p.size()});
      lent.push_back(pieces);
      (*ws)->SendLent(kind, std::move(view), done);
      // The client also pings after every third size, mixing its own pings in among the sends.
      if (i % 3 == 0) (*ws)->Ping([note](Status s) { note([&](State& x) { x.pinged += s ? 1 : 0; }); });
    }
  }
  // Every done callback has run, and none may report failure.
  ASSERT_TRUE(wait([&](State& s) { return s.ok + s.failed == sends; }));
  EXPECT_EQ(st->failed, 0);
  // Stops at the full count or when the server has ended, whichever comes first.
  auto seen = peer.WaitFor([&](const PingingPeer::Seen& s) { return s.messages.size() >= want.size() || s.ended; });
  EXPECT_EQ(seen.error, "");
  ASSERT_EQ(seen.messages.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen.messages[i].first, want[i].first) << "message " << i;
    EXPECT_TRUE(seen.messages[i].second == want[i].second) << "message " << i << " of " << want[i].second.size()
                                                           << " bytes differs";
  }
  seen = peer.WaitFor([&](const PingingPeer::Seen& s) { return s.pongs >= static_cast<int>(want.size()); });
  // The server pings once per message, so it must have counted exactly that many pongs.
  EXPECT_EQ(seen.pongs, static_cast<int>(want.size())) << "a ping of the server went unanswered";
  EXPECT_TRUE(wait([](State& s) { return s.pinged > 0; }));

  // Queued behind the close frame, a lent message fails rather than follow it.
  std::string after = "after the close";
  (*ws)->Close(1000, "", [](Status) {});
  (*ws)->SendLent(MessageKind::kBinary, {{after.data(), after.size()}}, done);
  // The extra callback belongs to the lent message queued after the close frame, and it must be
  // the only failure.
  ASSERT_TRUE(wait([&](State& s) { return s.ok + s.failed == sends + 1; }));
  EXPECT_EQ(st->failed, 1);
  seen = peer.WaitFor([](const PingingPeer::Seen& s) { return s.ended; });
  EXPECT_EQ(seen.close_code, 1000);
  EXPECT_EQ(seen.error, "");
  // No message reached the server after the close.
  EXPECT_EQ(seen.messages.size(), want.size());
}

TEST(WebSocketTest, DroppingTheHandleFailsEveryPendingCallback) {
  auto h = hub::Hub::Start();
  ASSERT_TRUE(h);
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto ends = std::make_shared<std::atomic<int>>(0);
  WebSocket::Events ev;
  ev.on_end = [ends](const Error&) { ++*ends; };
  auto opened = std::make_shared<std::atomic<int>>(0);
  auto ws = WebSocket::Dial((*h)->URL(), {}, ev, [opened](Status s) { *opened = s ? 1 : -1; });
  ASSERT_TRUE(ws);
  testing::Eventually([&] { return *opened != 0; });
  ASSERT_EQ(*opened, 1);
  // Four sends of 8 MiB each are still in flight when the handle is dropped.
  std::string big(8 << 20, 'x');  // stays on the wire long enough to be cut
  for (int i = 0; i < 4; ++i) (*ws)->Send(MessageKind::kBinary, big, [calls](Status) { ++*calls; });
  (*ws)->Ping([calls](Status) { ++*calls; });
  // Dropping the handle with the sends and the ping pending must still run each of the five
  // callbacks, and on_end, once.
  ws->reset();
  testing::Eventually([&] { return *calls >= 5 && *ends >= 1; });
  // Checked once the counts are reached, to catch a callback that ran twice.
  EXPECT_EQ(*calls, 5);
  EXPECT_EQ(*ends, 1);
}

TEST(WebSocketTest, PeerCloseEndsTheReadWithItsStatus) {
  auto l = Link();
  ASSERT_TRUE(l.conn && l.peer);
  // The close comes from another thread while Read is blocked waiting.
  std::thread closer([&] { l.peer->Close(4001, "bye"); });
  auto r = l.conn->Read(Context::Background().with_timeout(5s));
  closer.join();
  ASSERT_FALSE(r);
  // The code and the reason of the peer's close appear in the error, and a later Read fails too.
  EXPECT_EQ(r.error().message(), "websocket: close 4001: bye");
  EXPECT_FALSE(l.conn->Read(Context::Background().with_timeout(1s)));
}

TEST(WebSocketTest, DroppedPeerFailsReadAndPing) {
  auto l = Link();
  ASSERT_TRUE(l.conn && l.peer);
  // Stopping the hub drops the peer. Read must fail with something other than a timeout, and Ping
  // must fail.
  l.hub->Stop();
  auto r = l.conn->Read(Context::Background().with_timeout(5s));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(ErrorKind::kDeadlineExceeded));
  EXPECT_FALSE(l.conn->Ping(Context::Background().with_timeout(2s)));
}

TEST(WebSocketTest, ReadLimitRefusesLargerMessages) {
  DialOptions o;
  // The limit is inclusive: 1024 bytes pass and 1025 are refused.
  o.read_limit = 1024;
  auto l = Link("/ws/runner", o);
  ASSERT_TRUE(l.conn && l.peer);
  ASSERT_TRUE(l.peer->SendBinary(std::string(1024, 'x')));
  auto ok = l.conn->Read(Context::Background().with_timeout(5s));
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_TRUE(l.peer->SendBinary(std::string(1025, 'x')));
  auto r = l.conn->Read(Context::Background().with_timeout(5s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "websocket: read limit exceeded");
}

TEST(WebSocketTest, RefusedHandshakeTellsTheStatus) {
  // Only the token "good" is accepted. The refused dial must carry kTokenRefused with detail
  // "403".
  auto h = hub::Hub::Start({.accept_token = [](const std::string& t) { return t == "good"; }});
  ASSERT_TRUE(h);
  auto bad = Dial(Context::Background().with_timeout(5s), (*h)->URL("/ws/runner?token=bad"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrorKind::kTokenRefused)) << bad.error().message();
  EXPECT_EQ(bad.error().detail(), "403");
  auto good = Dial(Context::Background().with_timeout(5s), (*h)->URL("/ws/runner?token=good"));
  EXPECT_TRUE(good) << good.error().message();
  // The hub counted both handshakes, including the refused one.
  EXPECT_EQ((*h)->Handshakes(), 2);
}

TEST(WebSocketTest, SubprotocolIsNegotiated) {
  DialOptions o;
  o.subprotocol = "binary";
  auto l = Link("/ws/missions/m1", o);
  ASSERT_TRUE(l.conn && l.peer);
  // The hub saw the requested subprotocol, and the connection reports the one that was agreed.
  EXPECT_EQ(l.peer->RequestedSubprotocol(), "binary");
  EXPECT_EQ(l.conn->Subprotocol(), "binary");
}

TEST(WebSocketTest, DialFailures) {
  struct Case {
    std::string url;
    std::string want_substr;
  } cases[] = {
      {"http://127.0.0.1:1/x", "unsupported address scheme"},
      {"ws://", "no host"},
      {"ws://127.0.0.1:1/ws", "dial tcp 127.0.0.1:1"},
      {"ws://[::1", "invalid address"},
  };
  // Each bad address must fail, with a message containing that case's substring.
  for (const auto& c : cases) {
    auto r = Dial(Context::Background().with_timeout(5s), c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_NE(r.error().message().find(c.want_substr), std::string::npos) << c.url << ": " << r.error().message();
  }
}

TEST(WebSocketTest, DialEndsWithItsContext) {
  auto h = hub::Hub::Start();
  ASSERT_TRUE(h);
  auto done = Context::Background().child();
  // Cancelled before the call, so Dial must fail with kCanceled.
  done.cancel();
  auto r = Dial(done, (*h)->URL());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kCanceled));
}

TEST(WebSocketTest, TlsHandshakeAgainstPlainServerFails) {
  auto h = hub::Hub::Start();
  ASSERT_TRUE(h);
  std::string url = "wss://127.0.0.1:" + std::to_string((*h)->Port()) + "/ws/runner";
  DialOptions o;
  o.insecure_skip_verify = true;
  // The plain server's refusal ends the handshake; the bound only keeps a
  // broken one from hanging the test, and a loaded machine is slow.
  auto r = Dial(Context::Background().with_timeout(testing::kEventuallyLimit), url, o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("tls handshake"), std::string::npos) << r.error().message();
}

// A wss:// link to the hub behind a TLS front, under the trust store the
// environment names (the variables are restored afterwards).
class TlsLinkTest : public testing::TempDirTest {
 protected:
  // Saves and unsets both trust-store variables so that each test starts from neither. TearDown
  // puts back only the ones that were set.
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* v : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      if (const char* was = std::getenv(v)) saved_.emplace_back(v, was);
      ::unsetenv(v);
    }
    auto h = hub::Hub::Start();
    ASSERT_TRUE(h) << h.error().message();
    hub_ = std::move(*h);
    front_ = testing::TlsFront::Start(hub_->Port(), dir_);
    ASSERT_NE(front_, nullptr);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    // The front is destroyed before the hub it forwards to.
    front_.reset();
    hub_.reset();
    TempDirTest::TearDown();
  }

  // Dials through the front with `host` as the address's host; on success a
  // message goes each way.
  Status DialThrough(const std::string& host, DialOptions opts = {}) {
    // The port is the front's, so the link passes through TLS to reach the hub.
    std::string url = "wss://" + host + ":" + std::to_string(front_->port()) + "/ws/runner";
    auto c = Dial(Context::Background().with_timeout(10s), url, opts);
    if (!c) return Fail(c.error());
    auto peer = hub_->Accept(5s);
    if (peer == nullptr) return Fail(Error("the hub saw no link"));
    if (auto s = (*c)->Write(Context::Background().with_timeout(5s), MessageKind::kText, "up"); !s) return s;
    auto up = peer->Next(5s);
    if (!up || up->data != "up") return Fail(Error("the hub did not get the message"));
    if (auto s = peer->SendText("down"); !s) return s;
    auto down = (*c)->Read(Context::Background().with_timeout(5s));
    if (!down) return Fail(down.error());
    if (down->data != "down") return Fail(Error("wrong message back: " + down->data));
    return {};
  }

  // A certificate directory holding the front's certificate under its
  // hashed name, made by `openssl rehash`; "" when that failed.
  std::string HashedDirectoryWithTheFront() {
    // Copies the certificate as front.pem and runs openssl rehash, which adds the hashed names.
    // system() returns 0 only if both steps succeeded.
    std::string certs = dir_ + "/certs";
    if (!fs::MkdirAll(certs, 0755)) return "";
    std::string cmd = "cp '" + front_->cert_file() + "' '" + certs + "/front.pem' && openssl rehash '" + certs +
                      "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 ? certs : "";
  }

  std::unique_ptr<hub::Hub> hub_;
  std::unique_ptr<testing::TlsFront> front_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(TlsLinkTest, PeerVerifiedAgainstTheTrustStoreTheEnvironmentNames) {
  // A certificate file, as OpenSSL reads SSL_CERT_FILE.
  ::setenv("SSL_CERT_FILE", front_->cert_file().c_str(), 1);
  EXPECT_TRUE(DialThrough("127.0.0.1")) << "SSL_CERT_FILE";
  // The certificate is for 127.0.0.1 alone: another name of the same
  // address is refused.
  auto other = DialThrough("localhost");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message().find("certificate verify failed"), std::string::npos) << other.error().message();
  ::unsetenv("SSL_CERT_FILE");

  // A hashed directory (made by `openssl rehash`), as SSL_CERT_DIR names it.
  std::string certs = HashedDirectoryWithTheFront();
  // An empty path means the copy or the rehash failed.
  ASSERT_FALSE(certs.empty());
  ::setenv("SSL_CERT_DIR", certs.c_str(), 1);
  EXPECT_TRUE(DialThrough("127.0.0.1")) << "SSL_CERT_DIR";
}

TEST_F(TlsLinkTest, SystemStoreRefusesAnUnknownCertificateUnlessVerificationIsOff) {
  // Neither variable: the system's store, which does not know the front.
  auto r = DialThrough("127.0.0.1");
  // With no variable set, the handshake must fail on verification, and the message must name the
  // address.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("tls handshake with 127.0.0.1:"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("certificate verify failed"), std::string::npos) << r.error().message();

  DialOptions off;
  off.insecure_skip_verify = true;
  // With verification off, the same front is accepted.
  EXPECT_TRUE(DialThrough("127.0.0.1", off));
}

// Run only as the child of the test below, in a mount namespace whose
// system certificate directory holds the front's certificate alone.
TEST(TlsLinkChild, DISABLED_SystemDirectory) {
  // Set by the parent command in CertificateInTheSystemDirectoryIsTrusted.
  const char* url = std::getenv("FERROW_TEST_WSS_URL");
  ASSERT_NE(url, nullptr);
  auto c = Dial(Context::Background().with_timeout(10s), url);
  ASSERT_TRUE(c) << c.error().message();
}

TEST_F(TlsLinkTest, CertificateInTheSystemDirectoryIsTrusted) {
  // Root and a working unshare are both required, otherwise the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  if (std::system("unshare --mount true >/dev/null 2>&1") != 0) GTEST_SKIP() << "the kernel refuses a mount namespace";
  std::string certs = HashedDirectoryWithTheFront();
  ASSERT_FALSE(certs.empty());
  std::string url = "wss://127.0.0.1:" + std::to_string(front_->port()) + "/ws/runner";
  // In a private mount namespace the hashed directory is bound over /etc/ssl/certs, both variables
  // are removed and the child test is run against the front's URL.
  std::string cmd = "unshare --mount --propagation private sh -c \"mount --bind '" + certs +
                    "' /etc/ssl/certs && exec env -u SSL_CERT_FILE -u SSL_CERT_DIR FERROW_TEST_WSS_URL='" + url + "' " +
                    testing::ChildTestCommand("TlsLinkChild.DISABLED_SystemDirectory") + "\"";
  // An exit status of 0 means the child dialed successfully through the system directory.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace
}  // namespace ferrow::net
