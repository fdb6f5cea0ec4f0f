#include "tunnel/client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/defer.h"
#include "base/json.h"
#include "net/asio.h"
#include "net/loop.h"
#include "net/redact.h"
#include "net/websocket.h"
#include "tunnel/yamux.h"

namespace ferrow::tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What lives for the whole run, beside the sessions: the per-target dial
// gates and failure states. Touched on the network loop only.
struct Client::Shared {
  Config cfg;
  log::Logger logger;
  DialGate gate;
  DialFailureLog dial_failures;
  Shared(Config c, log::Logger l) : cfg(std::move(c)), logger(l), dial_failures(l) {}
};

namespace {

struct Stream {
  uint32_t id = 0;
  std::string header;  // the port's two bytes, as they arrive
  int port = 0;
  std::string target;
  bool routed = false;
  bool discarding = false;  // refused or failed: incoming data is dropped
  std::unique_ptr<tcp::socket> sock;
  std::unique_ptr<tcp::resolver> resolver;
  std::unique_ptr<asio::steady_timer> dial_timer;
  bool connected = false;
  bool closed = false;
  bool session_gone = false;  // the session has dropped it; only draining is left
  // stream -> local: what the socket did not take at once waits in `next`
  // while `wire` is being written; the two swap, so their room is reused
  // rather than allocated per piece.
  std::string down_wire, down_next;
  bool writing = false;
  bool remote_fin = false;
  bool down_done = false;
  uint64_t down_bytes = 0;
  // local -> stream: what is read is framed in place and lent to the link's
  // messages, so the buffer is read into again only once every message
  // holding a piece of it has been written (`lent` counts them).
  std::vector<char> buf;
  size_t up_pos = 0, up_end = 0;  // buf[up_pos, up_end): read, not yet taken by the session
  int lent = 0;
  bool reading = false;
  bool local_eof = false;
  uint64_t up_bytes = 0;
};

// A message to the link as it is gathered: the session's own bytes (frame
// headers, window updates, pings) copied into `own`, and stream data lent
// from the streams' buffers, in wire order.
struct Batch {
  struct Part {
    char* lent;  // nullptr: own[off, off + len)
    size_t off, len;
  };
  std::string own;
  std::vector<Part> parts;
  std::vector<std::shared_ptr<Stream>> lenders;
  size_t bytes = 0;

  // Own bytes are only ever appended, so an own part follows on from the
  // one before it.
  void AddOwn(size_t off, size_t len) {
    if (!parts.empty() && parts.back().lent == nullptr) {
      parts.back().len += len;
    } else {
      parts.push_back({nullptr, off, len});
    }
    bytes += len;
  }
  void AddLent(const std::shared_ptr<Stream>& st, char* p, size_t len) {
    parts.push_back({p, 0, len});
    if (lenders.empty() || lenders.back() != st) {
      lenders.push_back(st);
      ++st->lent;
    }
    bytes += len;
  }
  bool Lends() const { return !lenders.empty(); }
  std::vector<net::LentPiece> Pieces() {
    std::vector<net::LentPiece> v;
    v.reserve(parts.size());
    for (const auto& p : parts) v.push_back({p.lent ? p.lent : own.data() + p.off, p.len});
    return v;
  }
  void Clear() {
    own.clear();
    parts.clear();
    lenders.clear();
    bytes = 0;
  }
};

// One session: the WebSocket, the yamux session on it and its streams.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(std::shared_ptr<Client::Shared> shared, std::shared_ptr<net::Loop> loop)
      : sh_(std::move(shared)),
        loop_(std::move(loop)),
        ioc_(net::IoContext(*loop_)),
        flush_timer_(ioc_),
        tick_timer_(ioc_) {}

  // Waits for the first message (the registration's answer).
  struct Handshake {
    std::mutex mu;
    std::condition_variable cv;
    bool opened = false, answered = false, ended = false;
    Status open_status;
    std::optional<Error> end_error;
    std::string answer;
  };
  Handshake hs;

  Status Dial() {
    std::weak_ptr<Link> weak = weak_from_this();
    net::WebSocket::Events ev;
    ev.on_chunk = [weak](net::MessageKind kind, std::string_view data, bool last) {
      auto self = weak.lock();
      return self ? self->OnChunk(kind, data, last) : true;
    };
    ev.on_end = [weak](const Error& e) {
      if (auto self = weak.lock()) self->End(Wrap(e, "tunnel link"));
    };
    net::DialOptions opts;
    opts.write_buffer_bytes = kWebSocketWriteBuffer;
    auto ws = net::WebSocket::Dial(sh_->cfg.ServerURL, opts, std::move(ev), [weak](Status s) {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lk(self->hs.mu);
      self->hs.opened = true;
      self->hs.open_status = s;
      self->hs.cv.notify_all();
    });
    if (!ws) return Fail(ws.error());
    ws_ = *ws;
    return {};
  }

  std::shared_ptr<net::WebSocket> ws() { return ws_; }

  // Starts the session once the task has announced the address; the socket
  // has been paused since the answer arrived.
  void Start() {
    loop_->Post([self = shared_from_this()] { self->StartOnLoop(); });
  }

  // Ends the session from outside (the context ended).
  void Stop(Error e) {
    loop_->Post([self = shared_from_this(), e] {
      if (self->session_ && !self->session_->closed()) self->session_->GoAway();
      self->FlushNow();
      self->End(e);
    });
  }

  // The session's end, once.
  void End(Error e) {
    if (ended_) return;
    ended_ = true;
    flush_timer_.cancel();
    tick_timer_.cancel();
    for (auto& [id, st] : streams_) CloseSocket(*st);
    streams_.clear();
    if (ws_) {
      // Let a GoAway already queued leave, then drop the link.
      if (!out_pending_) ws_->Abort();
      else ws_->Close(1000, "", [ws = ws_](Status) { ws->Abort(); });
    }
    std::lock_guard lk(hs.mu);
    hs.ended = true;
    hs.end_error = std::move(e);
    hs.cv.notify_all();
  }

  size_t accepted() const { return accepted_.load(); }
  bool session_closed() const { return session_closed_.load(); }

 private:
  // The link's messages as they are read: the first whole message is the
  // registration's answer, every later one a piece of the session's bytes.
  bool OnChunk(net::MessageKind kind, std::string_view data, bool last) {
    if (ended_) return true;
    if (!answered_) {
      answer_.append(data);  // bounded by the link's read limit
      if (!last) return true;
      answered_ = true;
      std::lock_guard lk(hs.mu);
      hs.answered = true;
      hs.answer = std::move(answer_);
      hs.cv.notify_all();
      return false;  // paused until the task has announced the address
    }
    if (kind != net::MessageKind::kBinary) {
      End(Error("tunnel link: text message in the byte stream"));
      return true;
    }
    session_->Receive(data);
    if (Pending() >= kMaxLinkOutput) {
      // Read on once the output has gone (the send's completion resumes).
      link_paused_ = true;
      return false;
    }
    return true;
  }

  void ResumeLink() {
    if (!link_paused_ || ended_ || Pending() >= kMaxLinkOutput) return;
    link_paused_ = false;
    ws_->Resume();
  }

  void StartOnLoop() {
    if (ended_) return;
    std::weak_ptr<Link> weak = weak_from_this();
    auto with = [weak](auto fn) {
      return [weak, fn](auto... args) {
        if (auto self = weak.lock()) fn(*self, args...);
      };
    };
    yamux::Events ev;
    ev.on_incoming = with([](Link& l) { l.AcceptAll(); });
    ev.on_data = with([](Link& l, uint32_t id, std::string_view d) { l.OnData(id, d); });
    ev.on_fin = with([](Link& l, uint32_t id) { l.OnFin(id); });
    ev.on_closed = with([](Link& l, uint32_t id, bool reset) { l.OnStreamClosed(id, reset); });
    ev.on_writable = with([](Link& l, uint32_t id) { l.OnWritable(id); });
    ev.on_output = with([](Link& l) { l.ScheduleFlush(); });
    ev.on_end = with([](Link& l, const Error& e) {
      l.session_closed_ = true;
      l.FlushNow();
      l.End(e);
    });
    session_ = std::make_unique<yamux::Session>(yamux::Role::kClient, yamux::Options{}, std::move(ev));
    sh_->logger.info("yamux session established, accepting streams");
    Tick();
    ws_->Resume();
  }

  void Tick() {
    if (ended_) return;
    tick_timer_.expires_after(yamux::kTickInterval);
    tick_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->ended_) return;
      self->session_->Tick(yamux::Clock::now());
      self->Tick();
    });
  }

  // --- the coalescing writer ---
  // Bytes waiting for the link: the message being gathered and the
  // session's output not yet taken into it.
  size_t Pending() const { return next_.bytes + session_->OutputSize(); }

  // Moves the session's output to the end of the message being gathered.
  void TakeOwn() {
    size_t n = session_->OutputSize();
    if (n == 0) return;
    size_t off = next_.own.size();
    session_->AppendOutput(next_.own);
    next_.AddOwn(off, n);
  }

  // Stream data goes out at once when no message is on the wire (its buffer
  // is read into again only after), else with the next message; the
  // session's own small frames wait up to `kFlushDelay` to travel together.
  void ScheduleFlush() {
    if (ended_ || out_pending_ || framing_ || Pending() == 0) return;  // the send's completion flushes again
    if (next_.Lends() || Pending() >= kCoalesceBytes) {
      FlushNow();
      return;
    }
    if (flush_armed_) return;
    flush_armed_ = true;
    flush_timer_.expires_after(kFlushDelay);
    flush_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self) return;
      self->flush_armed_ = false;
      if (!ec) self->FlushNow();
    });
  }

  void FlushNow() {
    if (out_pending_ || !session_ || !ws_ || write_failed_) return;
    if (flush_armed_) {
      flush_timer_.cancel();
      flush_armed_ = false;
    }
    TakeOwn();
    if (next_.bytes == 0) return;
    std::swap(wire_, next_);
    out_pending_ = true;
    // `wire_` and the stream buffers it lends stay untouched until the write
    // is done (no flush while one is pending; the lenders do not read). The
    // completion holds the link and `wire_` the lenders, so the lent bytes
    // outlive the write (it runs once, also when the link fails).
    ws_->SendLent(net::MessageKind::kBinary, wire_.Pieces(), [self = shared_from_this()](Status s) {
      self->out_pending_ = false;
      self->ReleaseWire();
      if (!s) {
        // Sticky: nothing more is written in this session.
        self->write_failed_ = true;
        self->End(Wrap(s.error(), "tunnel write"));
        return;
      }
      if (self->ended_) return;
      self->ScheduleFlush();
      self->ResumeReaders();
      self->ResumeLink();
    });
  }

  // The message is written: its lenders read again (once no other message
  // holds their buffers).
  // A stream read again may send the next message at once, so `wire_` is
  // cleared first.
  void ReleaseWire() {
    auto lenders = std::move(wire_.lenders);
    wire_.Clear();
    for (auto& st : lenders) {
      if (--st->lent == 0 && !ended_) ReadLocal(st);
    }
  }

  bool OutputFull() const { return Pending() >= kMaxPendingOutput; }

  void ResumeReaders() {
    auto blocked = std::move(blocked_);
    blocked_.clear();
    for (uint32_t id : blocked) {
      if (OutputFull()) {
        blocked_.insert(id);
        continue;
      }
      if (auto st = Find(id)) ReadLocal(st);
    }
  }

  // --- streams ---
  std::shared_ptr<Stream> Find(uint32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  void AcceptAll() {
    while (uint32_t id = session_->Accept()) {
      if (streams_.size() >= kMaxOpenStreams) {
        sh_->logger.warn("tunnel: too many open streams, resetting", {log::F("open_streams", streams_.size())});
        session_->Reset(id);
        continue;
      }
      auto st = std::make_shared<Stream>();
      st->id = id;
      streams_[id] = st;
      ++accepted_;
      sh_->logger.debug("tunnel: new stream", {log::F("stream_count", accepted_.load())});
    }
  }

  void OnData(uint32_t id, std::string_view d) {
    auto st = Find(id);
    if (!st) return;
    if (st->discarding) {
      session_->Consumed(id, d.size());
      return;
    }
    if (!st->routed) {
      size_t take = std::min(d.size(), 2 - st->header.size());
      st->header.append(d.substr(0, take));
      session_->Consumed(id, take);
      d.remove_prefix(take);
      if (st->header.size() < 2) return;
      Route(st);
      if (st->discarding) {
        session_->Consumed(id, d.size());
        return;
      }
    }
    if (d.empty()) return;
    if (st->connected && !st->writing && !st->closed && st->down_next.empty()) {
      // Straight from the link's buffer when the socket takes it now; only
      // what it does not take is copied and waits.
      boost::system::error_code ec;
      size_t n = st->sock->write_some(asio::buffer(d.data(), d.size()), ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        Abort(st);
        return;
      }
      if (ec) n = 0;
      st->down_bytes += n;
      session_->Consumed(id, n);
      d.remove_prefix(n);
      if (d.empty()) return;
    }
    st->down_next.append(d);
    WriteLocal(st);
  }

  void OnFin(uint32_t id) {
    auto st = Find(id);
    if (!st) return;
    st->remote_fin = true;
    if (!st->routed) {
      sh_->logger.warn("tunnel stream: failed to read port", {log::F("error", "EOF")});
      Discard(st);
      return;
    }
    WriteLocal(st);
  }

  void OnStreamClosed(uint32_t id, bool reset) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    Stream& st = *it->second;
    if (!reset && st.connected && !st.closed && !st.down_done) {
      // Closed both ways in the session, but the local server has not had
      // all of it yet: the socket stays until it has.
      st.session_gone = true;
      return;
    }
    CloseSocket(*it->second);
    streams_.erase(it);
    blocked_.erase(id);
  }

  void OnWritable(uint32_t id) {
    if (auto st = Find(id)) PushUp(st);
  }

  // Refused or failed: our side ends, whatever the peer still sends is
  // dropped until its FIN (or the close time-out) ends the stream.
  void Discard(const std::shared_ptr<Stream>& st) {
    st->discarding = true;
    st->down_wire.clear();
    st->down_next.clear();
    CloseSocket(*st);
    (void)session_->CloseWrite(st->id);
  }

  void Route(const std::shared_ptr<Stream>& st) {
    st->routed = true;
    st->port = ReadStreamPort(st->header);
    auto target = RouteStream(sh_->cfg.Ports, sh_->cfg.Map, st->port);
    if (!target) {
      sh_->logger.warn("tunnel stream: port not exposed, refusing", {log::F("port", st->port)});
      Discard(st);
      return;
    }
    st->target = *target;
    std::weak_ptr<Link> weak = weak_from_this();
    sh_->gate.Acquire(st->target, [weak, st] {
      if (auto self = weak.lock()) self->DialLocal(st);
    });
  }

  void DialLocal(const std::shared_ptr<Stream>& st) {
    if (ended_ || st->closed) {
      sh_->gate.Release(st->target);
      return;
    }
    std::string host = st->target, service;
    if (size_t c = host.rfind(':'); c != std::string::npos) {
      service = host.substr(c + 1);
      host.resize(c);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    st->resolver = std::make_unique<tcp::resolver>(ioc_);
    st->sock = std::make_unique<tcp::socket>(ioc_);
    st->dial_timer = std::make_unique<asio::steady_timer>(ioc_);
    st->dial_timer->expires_after(kLocalDialTimeout);
    auto self = shared_from_this();
    auto done = std::make_shared<bool>(false);
    auto finish = [self, st, done](const boost::system::error_code& ec) {
      if (*done) return;
      *done = true;
      self->sh_->gate.Release(st->target);
      if (st->dial_timer) st->dial_timer->cancel();
      self->Dialled(st, ec);
    };
    st->dial_timer->async_wait([st, finish](const boost::system::error_code& ec) {
      if (ec) return;
      if (st->resolver) st->resolver->cancel();
      if (st->sock) {
        boost::system::error_code ig;
        st->sock->close(ig);
      }
      finish(asio::error::timed_out);
    });
    st->resolver->async_resolve(host, service, [st, finish](const boost::system::error_code& ec,
                                                            tcp::resolver::results_type res) {
      if (ec || !st->sock) return finish(ec ? ec : asio::error::operation_aborted);
      asio::async_connect(*st->sock, res,
                          [finish](const boost::system::error_code& ec2, const tcp::endpoint&) { finish(ec2); });
    });
  }

  void Dialled(const std::shared_ptr<Stream>& st, const boost::system::error_code& ec) {
    if (ended_ || st->closed) return;
    if (ec) {
      Error err = ec == asio::error::timed_out ? Error(ErrorKind::kTimeout, "dial tcp " + st->target + ": i/o timeout")
                                               : Error("dial tcp " + st->target + ": " + ec.message());
      sh_->dial_failures.Record(st->target, st->port, err);
      Discard(st);
      return;
    }
    boost::system::error_code ig;
    st->sock->set_option(tcp::no_delay(true), ig);
    st->sock->non_blocking(true, ig);  // for the direct writes of OnData
    st->connected = true;
    st->buf.resize(kCopyBuffer);
    sh_->logger.debug("tunnel stream: proxying", {log::F("port", st->port), log::F("target", st->target)});
    WriteLocal(st);
    ReadLocal(st);
  }

  // stream -> local
  void WriteLocal(const std::shared_ptr<Stream>& st) {
    if (!st->connected || st->writing || st->closed || st->down_done) return;
    if (st->down_next.empty()) {
      if (st->down_wire.capacity() > kLocalWriteKeep) {
        st->down_wire = std::string();
        st->down_next = std::string();
      }
      if (st->remote_fin) {
        // The outside client has half-closed: the local server still gets
        // to answer, so only our sending side of the connection ends.
        st->down_done = true;
        boost::system::error_code ig;
        st->sock->shutdown(tcp::socket::shutdown_send, ig);
        sh_->logger.debug("tunnel stream: stream→local done",
                          {log::F("bytes", st->down_bytes), log::F("port", st->port)});
        if (st->session_gone) {
          CloseSocket(*st);
          streams_.erase(st->id);
        }
      }
      return;
    }
    st->writing = true;
    st->down_wire.swap(st->down_next);
    asio::async_write(*st->sock, asio::buffer(st->down_wire),
                      [self = shared_from_this(), st](const boost::system::error_code& ec, size_t n) {
                        st->writing = false;
                        if (st->closed || self->ended_) return;
                        if (ec) {
                          self->Abort(st);
                          return;
                        }
                        st->down_wire.clear();
                        st->down_bytes += n;
                        self->session_->Consumed(st->id, n);
                        self->WriteLocal(st);
                      });
  }

  // local -> stream
  void ReadLocal(const std::shared_ptr<Stream>& st) {
    if (!st->connected || st->reading || st->closed || st->local_eof || st->up_pos < st->up_end || st->lent > 0) return;
    if (OutputFull()) {
      blocked_.insert(st->id);
      return;
    }
    // What the socket holds now is taken at once (it does not block); only
    // an empty one is left to the reactor.
    boost::system::error_code ec;
    size_t n = st->sock->read_some(asio::buffer(st->buf), ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) return LocalRead(st, ec, n);
    st->reading = true;
    st->sock->async_read_some(asio::buffer(st->buf),
                              [self = shared_from_this(), st](const boost::system::error_code& ec2, size_t n2) {
                                st->reading = false;
                                if (st->closed || self->ended_) return;
                                self->LocalRead(st, ec2, n2);
                              });
  }

  void LocalRead(const std::shared_ptr<Stream>& st, const boost::system::error_code& ec, size_t n) {
    st->up_pos = 0;
    st->up_end = n;
    st->up_bytes += n;
    if (ec == asio::error::eof) {
      st->local_eof = true;
    } else if (ec) {
      Abort(st);
      return;
    }
    PushUp(st);
  }

  void PushUp(const std::shared_ptr<Stream>& st) {
    if (st->closed) return;
    bool added = false;
    while (st->up_pos < st->up_end) {
      // Only the frame's header goes to the session's output; the data is
      // lent right behind it, before anything else can be emitted.
      framing_ = true;
      auto n = session_->WriteHeader(st->id, st->up_end - st->up_pos);
      framing_ = false;
      if (!n) return;  // the stream or session is gone; its end is on the way
      if (*n == 0) break;
      TakeOwn();
      next_.AddLent(st, st->buf.data() + st->up_pos, *n);
      st->up_pos += *n;
      added = true;
    }
    if (added) ScheduleFlush();
    if (st->up_pos < st->up_end) return;  // waits for on_writable
    if (st->local_eof) {
      sh_->logger.debug("tunnel stream: local→stream done", {log::F("bytes", st->up_bytes), log::F("port", st->port)});
      (void)session_->CloseWrite(st->id);
      return;
    }
    ReadLocal(st);
  }

  void Abort(const std::shared_ptr<Stream>& st) {
    CloseSocket(*st);
    session_->Reset(st->id);
    streams_.erase(st->id);
    blocked_.erase(st->id);
  }

  void CloseSocket(Stream& st) {
    st.closed = true;
    boost::system::error_code ig;
    if (st.resolver) st.resolver->cancel();
    if (st.dial_timer) st.dial_timer->cancel();
    if (st.sock) st.sock->close(ig);
  }

  std::shared_ptr<Client::Shared> sh_;
  std::shared_ptr<net::Loop> loop_;
  asio::io_context& ioc_;
  std::shared_ptr<net::WebSocket> ws_;
  std::unique_ptr<yamux::Session> session_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  std::set<uint32_t> blocked_;
  asio::steady_timer flush_timer_;
  asio::steady_timer tick_timer_;
  bool flush_armed_ = false;
  bool out_pending_ = false;
  bool write_failed_ = false;
  bool link_paused_ = false;  // the link is not read until the output has gone
  Batch next_;  // the message being gathered
  Batch wire_;  // the message on the wire
  bool framing_ = false;  // a data frame's header is out, its data not yet behind it
  bool answered_ = false;
  std::string answer_;  // the first message, until its last piece
  bool ended_ = false;
  std::atomic<size_t> accepted_{0};
  std::atomic<bool> session_closed_{false};
};

struct Answer {
  std::string url, ipv6;
};

// The registration's answer: a JSON object whose "url" and "ipv6" are texts
// (absent or null: empty). Anything else, valid JSON or not, is no answer.
Result<Answer> ParseAnswer(std::string_view text) {
  auto j = jsonx::Parse(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) {
    return Failf("json: cannot unmarshal {} into Go value of type tunnel.TunnelResponse", jsonx::KindName(*j));
  }
  Answer a;
  for (auto [key, out] : {std::pair{"url", &a.url}, std::pair{"ipv6", &a.ipv6}}) {
    const json* v = jsonx::Find(*j, key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) {
      return Failf("json: cannot unmarshal {} into Go struct field TunnelResponse.{} of type string", jsonx::KindName(*v),
                   key);
    }
    *out = v->get<std::string>();
  }
  return a;
}

}  // namespace

Client::Client(Config cfg, log::Logger logger) : shared_(std::make_shared<Shared>(std::move(cfg), logger)) {}
Client::~Client() = default;

Status Client::Connect(const Context& ctx) {
  const Config& cfg = shared_->cfg;
  const log::Logger& logger = shared_->logger;
  logger.info("connecting to tunnel server", {log::F("server", net::RedactURL(cfg.ServerURL)), log::F("ports", cfg.Ports)});
  if (ctx.done()) return Fail(ctx.err());

  auto loop = net::Loop::Shared();
  if (!loop) return Fail(loop.error());
  auto link = std::make_shared<Link>(shared_, *loop);
  auto& hs = link->hs;
  auto wake = ctx.on_cancel([&hs] {
    std::lock_guard lk(hs.mu);
    hs.cv.notify_all();
  });
  // Drops the link on every way out of the handshake.
  auto dropper = Defer([link] { link->Stop(Error(ErrorKind::kClosed, "tunnel session abandoned")); });

  if (auto s = link->Dial(); !s) return Fail(Wrap(s.error(), "tunnel dial failed"));
  {
    std::unique_lock lk(hs.mu);
    hs.cv.wait(lk, [&] { return hs.opened || ctx.done(); });
    if (!hs.opened) return Fail(ctx.err());
    if (!hs.open_status) return Fail(Wrap(hs.open_status.error(), "tunnel dial failed"));
  }

  ordered_json reg;
  reg["runner_id"] = cfg.RunnerID;
  reg["token"] = cfg.Token;
  reg["ports"] = cfg.Ports;
  auto sent = std::make_shared<std::optional<Status>>();
  link->ws()->Send(net::MessageKind::kText, jsonx::Marshal(reg), [link, sent](Status s) {
    std::lock_guard lk(link->hs.mu);
    *sent = s;
    link->hs.cv.notify_all();
  });
  {
    std::unique_lock lk(hs.mu);
    hs.cv.wait(lk, [&] { return sent->has_value() || ctx.done(); });
    if (!sent->has_value()) return Fail(ctx.err());
    if (!**sent) return Fail(Wrap((*sent)->error(), "tunnel registration failed"));
    hs.cv.wait(lk, [&] { return hs.answered || hs.ended || ctx.done(); });
    if (!hs.answered) {
      if (hs.ended && hs.end_error) return Fail(Wrap(*hs.end_error, "tunnel response failed"));
      return Fail(ctx.err());
    }
  }
  auto answer = ParseAnswer(hs.answer);
  if (!answer) return Fail(Wrap(answer.error(), "tunnel response parse failed"));
  const auto& [url, ipv6] = *answer;
  logger.info("tunnel established", {log::F("url", url), log::F("ipv6", ipv6)});
  if (cfg.OnConnect) cfg.OnConnect(url);

  link->Start();
  std::unique_lock lk(hs.mu);
  hs.cv.wait(lk, [&] { return hs.ended || ctx.done(); });
  bool ended = hs.ended;
  Error end = hs.end_error.value_or(Error("tunnel session ended"));
  lk.unlock();
  if (!ended) {
    dropper.dismiss();
    link->Stop(ctx.err());
  }
  logger.warn("yamux accept error", {log::F("error", ended ? end : ctx.err()),
                                     log::F("total_streams_accepted", link->accepted()),
                                     log::F("session_closed", link->session_closed())});
  if (ctx.done()) return Fail(ctx.err());
  return Fail(Wrap(end, "yamux accept"));
}

Status RunLoop(const Context& ctx, Client& client, const log::Logger& logger, std::chrono::milliseconds first,
               std::chrono::milliseconds max) {
  auto backoff = first;
  while (!ctx.done()) {
    auto s = client.Connect(ctx);
    if (s) return {};
    if (ctx.done()) break;
    logger.warn("Tunnel connection lost, reconnecting...", {log::F("error", s.error()), log::F("backoff", backoff)});
    if (ctx.wait_for(backoff)) break;
    backoff = std::min(backoff * 2, max);
  }
  return Fail(ctx.err());
}

bool CarriesCredentialsInClear(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  if (u->scheme() != "ws") return false;
  std::string host(u->encoded_host());
  if (host == "localhost" || host.ends_with(".localhost")) return false;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host, ec);
  if (!ec && addr.is_loopback()) return false;
  return true;
}

}  // namespace ferrow::tunnel
