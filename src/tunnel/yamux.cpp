/*
 * Runs one yamux session over a byte stream with no I/O of its own. Receive cuts incoming bytes
 * into headers and payload pieces, and HandleFrame checks each frame and hands stream frames to
 * BeginStreamFrame, DeliverData and EndStreamFrame in that order. Every outgoing frame goes
 * through Emit into one buffer that the owner drains with TakeOutput or AppendOutput. Each
 * stream's recv_window shrinks as data arrives and grows again in Consumed; its send_window
 * shrinks in Write or WriteHeader and grows on window updates. Every way the session ends goes
 * through End, so callers check closed_ after any event handler, because handlers may call back
 * in.
 */
#include "tunnel/yamux.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace ferrow::tunnel::yamux {

// Writes the 12 header bytes big-endian: version, type, two flag bytes, then the stream id and the
// length, most significant byte first, so stream 5 becomes 00 00 00 05.
void EncodeHeader(const Header& h, std::string& out) {
  char b[kHeaderSize];
  b[0] = static_cast<char>(h.version);
  b[1] = static_cast<char>(h.type);
  b[2] = static_cast<char>(h.flags >> 8);
  b[3] = static_cast<char>(h.flags);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<char>(h.stream >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<char>(h.length >> (24 - 8 * i));
  out.append(b, kHeaderSize);
}

// `b` must hold at least kHeaderSize bytes. The type is cast unchecked here; HandleFrame rejects
// values past kGoAway.
Header DecodeHeader(std::string_view b) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[i])); };
  Header h;
  h.version = static_cast<uint8_t>(u(0));
  h.type = static_cast<Type>(u(1));
  h.flags = static_cast<uint16_t>(u(2) << 8 | u(3));
  h.stream = u(4) << 24 | u(5) << 16 | u(6) << 8 | u(7);
  h.length = u(8) << 24 | u(9) << 16 | u(10) << 8 | u(11);
  return h;
}

Session::Session(Role role, Options opts, Events events, Clock::time_point now)
    : role_(role), opts_(opts), ev_(std::move(events)), now_(now), next_id_(role == Role::kClient ? 1 : 2) {
  // A maximum below the initial window would make HandleFrame reject data frames that fill the
  // peer's first window, so the floor keeps it at least kInitialWindow.
  opts_.max_stream_window = std::max(opts_.max_stream_window, kInitialWindow);
  // The first keep-alive ping therefore comes one interval after construction.
  last_ping_ = now;
}

// out_since_ is stamped and on_output fires only when the buffer goes from empty to non-empty, so
// Tick's write timeout measures the oldest untaken byte and on_output fires once per batch, not
// once per frame.
void Session::Emit(Type type, uint16_t flags, uint32_t stream, uint32_t length, std::string_view payload) {
  bool was_empty = out_.empty();
  if (was_empty) out_since_ = now_;
  EncodeHeader(Header{kVersion, type, flags, stream, length}, out_);
  out_.append(payload);
  if (was_empty && ev_.on_output) ev_.on_output();
}

// The swap leaves out_ empty, so the next Emit restarts out_since_ and fires on_output again.
std::string Session::TakeOutput() {
  std::string o;
  o.swap(out_);
  return o;
}

void Session::AppendOutput(std::string& to) {
  to.append(out_);
  // clear() keeps the capacity, so the buffer is reused.
  out_.clear();
}

// The ACK for a stream the peer opened rides on the first frame we send for it. Moving
// kSynReceived to kOpen here makes sure it is sent only once.
uint16_t Session::TakeFlags(uint32_t, Stream& s) {
  uint16_t f = 0;
  if (s.state == State::kSynReceived || s.ack_pending) {
    f |= kFlagAck;
    s.ack_pending = false;
    if (s.state == State::kSynReceived) s.state = State::kOpen;
  }
  return f;
}

void Session::Receive(std::string_view bytes) {
  // Only a header split across chunks is kept (at most 11 bytes); a data
  // frame's payload goes to `on_data` piece by piece as it arrives, so bulk
  // data is never copied here, however the transport cuts it.
  while (!closed_ && !bytes.empty()) {
    // Mid-payload, at most what remains of the current frame is passed on, and the rest of the
    // chunk is parsed as the next header. For example, with 100 bytes left and 300 arriving, 100
    // are delivered and 200 go on to the next frames.
    if (payload_left_ > 0) {
      size_t n = std::min<size_t>(payload_left_, bytes.size());
      payload_left_ -= static_cast<uint32_t>(n);
      DeliverData(payload_.stream, bytes.substr(0, n));
      bytes.remove_prefix(n);
      // on_data may have ended the session, which resets payload_left_.
      if (payload_left_ == 0 && !closed_) EndStreamFrame(payload_);
      continue;
    }
    Header h;
    // With 5 header bytes already buffered, 7 more are taken from this chunk; a header wholly
    // inside the chunk is decoded in place.
    if (head_len_ > 0 || bytes.size() < kHeaderSize) {
      size_t take = std::min(kHeaderSize - head_len_, bytes.size());
      std::copy_n(bytes.data(), take, head_ + head_len_);
      head_len_ += take;
      bytes.remove_prefix(take);
      // The whole chunk went into the header, which is still incomplete.
      if (head_len_ < kHeaderSize) return;
      head_len_ = 0;
      h = DecodeHeader(std::string_view(head_, kHeaderSize));
    } else {
      h = DecodeHeader(bytes.substr(0, kHeaderSize));
      bytes.remove_prefix(kHeaderSize);
    }
    HandleFrame(h);
  }
}

void Session::HandleFrame(const Header& h) {
  // The version, type and data length are checked before any stream state is touched.
  if (h.version != kVersion) {
    Fail(kGoAwayProtocolError, Errorf("yamux: invalid protocol version {}", h.version));
    return;
  }
  if (h.type > Type::kGoAway) {
    Fail(kGoAwayProtocolError, Errorf("yamux: invalid frame type {}", static_cast<int>(h.type)));
    return;
  }
  if (h.type == Type::kData && h.length > opts_.max_stream_window) {
    Fail(kGoAwayProtocolError, Errorf("yamux: data frame of {} bytes exceeds the maximum window", h.length));
    return;
  }
  switch (h.type) {
    case Type::kPing:
      if (h.flags & kFlagSyn) {
        // The peer's ping is answered by echoing its length value, which serves as an opaque id.
        if (!local_goaway_) Emit(Type::kPing, kFlagAck, 0, h.length);
      } else if ((h.flags & kFlagAck) && ping_outstanding_ && h.length == ping_id_) {
        ping_outstanding_ = false;
      }
      return;
    case Type::kGoAway:
      // This makes Open refuse new streams.
      remote_goaway_ = true;
      End(h.length == kGoAwayNormal ? Error(ErrorKind::kClosed, "yamux: remote end sent go away")
                                    : Errorf("yamux: remote end sent go away with code {}", h.length));
      return;
    default:
      // A true result can still mean the frame is skipped (a refused or unknown stream). Its
      // payload is then consumed through payload_ anyway, and DeliverData and EndStreamFrame
      // ignore the missing stream.
      if (!BeginStreamFrame(h) || closed_) return;
      if (h.type == Type::kData && h.length > 0) {
        // The payload follows, in this chunk or later ones; the flags that
        // end the stream apply once it has all been passed on.
        payload_ = h;
        payload_left_ = h.length;
        return;
      }
      EndStreamFrame(h);
  }
}

bool Session::BeginStreamFrame(const Header& h) {
  if (h.stream == 0) {
    Fail(kGoAwayProtocolError, Error("yamux: stream frame for stream 0"));
    return false;
  }
  auto it = streams_.find(h.stream);
  if (h.flags & kFlagSyn) {
    if (it != streams_.end()) {
      Fail(kGoAwayProtocolError, Errorf("yamux: duplicate stream {}", h.stream));
      return false;
    }
    // As server we expect odd ids from the client, and as client even ones.
    bool peer_parity_ok = (h.stream % 2 == 1) == (role_ == Role::kServer);
    if (!peer_parity_ok) {
      Fail(kGoAwayProtocolError, Errorf("yamux: stream id {} of the wrong side", h.stream));
      return false;
    }
    if (local_goaway_ || backlog_.size() >= opts_.accept_backlog) {
      // Refuse without taking it in: the peer sees a reset, and whatever
      // data the frame carries is skipped.
      Emit(Type::kWindowUpdate, kFlagRst, h.stream, 0);
      return true;
    }
    Stream s;
    s.state = State::kSynReceived;
    s.opened = now_;
    it = streams_.emplace(h.stream, s).first;
    backlog_.push_back(h.stream);
    // on_incoming may Accept, Reset or end the session, so closed_ is checked and the stream is
    // looked up again in case it was erased.
    if (ev_.on_incoming) ev_.on_incoming();
    if (closed_) return false;
    it = streams_.find(h.stream);
  }
  // A stream we already dropped: data in flight is skipped; the window it
  // would take is never ours to give back. Keep the session going.
  if (it == streams_.end()) return true;
  Stream& s = it->second;
  // The peer's ACK on our SYN opens the stream.
  if ((h.flags & kFlagAck) && s.state == State::kSynSent) s.state = State::kOpen;
  if (h.type == Type::kWindowUpdate) {
    // The sum is taken in 64 bits and clamped to UINT32_MAX, so a huge update cannot wrap the
    // window to a small value.
    uint64_t w = static_cast<uint64_t>(s.send_window) + h.length;
    // on_writable fires only when the window leaves zero, the one point where Write stops short.
    bool grew = s.send_window == 0 && h.length > 0;
    s.send_window = static_cast<uint32_t>(std::min<uint64_t>(w, UINT32_MAX));
    if (grew && !s.local_fin && ev_.on_writable) ev_.on_writable(h.stream);
    return true;
  }
  if (h.length > 0) {
    // The whole frame is checked against the window here, so DeliverData can subtract each piece
    // without underflow.
    if (h.length > s.recv_window) {
      Fail(kGoAwayProtocolError,
           Errorf("yamux: stream {} received {} bytes past a window of {}", h.stream, h.length, s.recv_window));
      return false;
    }
    if (s.remote_fin) {
      Fail(kGoAwayProtocolError, Errorf("yamux: data on stream {} after its FIN", h.stream));
      return false;
    }
  }
  return true;
}

void Session::DeliverData(uint32_t id, std::string_view piece) {
  auto it = streams_.find(id);
  // Data for a refused or dropped stream is discarded.
  if (it == streams_.end()) return;
  Stream& s = it->second;
  // Within the window checked at the frame's header: Consumed only grows it.
  s.recv_window -= static_cast<uint32_t>(piece.size());
  s.unconsumed += piece.size();
  if (ev_.on_data) ev_.on_data(id, piece);
}

void Session::EndStreamFrame(const Header& h) {
  auto it = streams_.find(h.stream);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  // RST drops the stream at once and reports it as a reset.
  if (h.flags & kFlagRst) {
    Drop(h.stream, true);
    return;
  }
  // FIN is acted on only once per stream.
  if ((h.flags & kFlagFin) && !s.remote_fin) {
    s.remote_fin = true;
    if (ev_.on_fin) ev_.on_fin(h.stream);
    // on_fin may end the session; otherwise the stream is dropped if our side is already closed
    // too.
    if (closed_) return;
    MaybeDone(h.stream);
  }
}

void Session::MaybeDone(uint32_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second.local_fin && it->second.remote_fin) Drop(id, false);
}

void Session::Drop(uint32_t id, bool reset) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // Only streams the owner knows about get on_closed: ones we opened, accepted ones, or open ones.
  // A backlog stream not yet accepted vanishes silently.
  bool accepted = it->second.accepted || it->second.state == State::kSynSent || it->second.state == State::kOpen;
  streams_.erase(it);
  auto b = std::find(backlog_.begin(), backlog_.end(), id);
  if (b != backlog_.end()) backlog_.erase(b);
  if (accepted && ev_.on_closed) ev_.on_closed(id, reset);
}

Result<uint32_t> Session::Open() {
  if (closed_) return ferrow::Fail(Wrap(end_error_, "yamux: session closed"));
  if (local_goaway_ || remote_goaway_) return ferrow::Fail(Error(ErrorKind::kClosed, "yamux: session going away"));
  // Ids step by 2, and this check stops the counter from wrapping: a client may take 4294967293,
  // but 4294967295 is refused because the step after it would wrap to 1.
  if (next_id_ > UINT32_MAX - 2) return ferrow::Fail(Error("yamux: stream ids exhausted"));
  uint32_t id = next_id_;
  next_id_ += 2;
  Stream s;
  s.state = State::kSynSent;
  s.opened = now_;
  s.accepted = true;
  streams_.emplace(id, s);
  // The SYN travels as an empty window update. Tick resets the stream if no ACK arrives within
  // open_timeout.
  Emit(Type::kWindowUpdate, kFlagSyn, id, 0);
  return id;
}

uint32_t Session::Accept() {
  while (!backlog_.empty()) {
    uint32_t id = backlog_.front();
    backlog_.pop_front();
    auto it = streams_.find(id);
    // Ids whose stream is already gone are skipped.
    if (it == streams_.end()) continue;
    it->second.accepted = true;
    // The ACK goes out now, with the window growth the consumer will earn.
    uint16_t f = TakeFlags(id, it->second);
    Emit(Type::kWindowUpdate, f, id, 0);
    return id;
  }
  return 0;
}

// Returns a pointer into streams_ that is valid only until that stream is erased.
Result<Session::Stream*> Session::Writable(uint32_t id) {
  if (closed_) return ferrow::Fail(Wrap(end_error_, "yamux: session closed"));
  auto it = streams_.find(id);
  if (it == streams_.end()) return ferrow::Fail(Error(ErrorKind::kClosed, "yamux: stream closed"));
  if (it->second.local_fin) return ferrow::Fail(Error(ErrorKind::kClosed, "yamux: write after close"));
  return &it->second;
}

Result<size_t> Session::Write(uint32_t id, std::string_view data) {
  auto s = Writable(id);
  if (!s) return ferrow::Fail(s.error());
  size_t done = 0;
  // Data is cut into frames of min(rest, window, kMaxFrameData). With 150 KiB to send and a 256
  // KiB window, that gives frames of 64, 64 and 22 KiB. When the window is zero, 0 is returned.
  while (done < data.size() && (*s)->send_window > 0) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>({data.size() - done, (*s)->send_window, kMaxFrameData}));
    Emit(Type::kData, TakeFlags(id, **s), id, n, data.substr(done, n));
    (*s)->send_window -= n;
    done += n;
  }
  return done;
}

Result<size_t> Session::WriteHeader(uint32_t id, size_t n) {
  auto s = Writable(id);
  if (!s) return ferrow::Fail(s.error());
  uint32_t len = static_cast<uint32_t>(std::min<size_t>({n, (*s)->send_window, kMaxFrameData}));
  if (len == 0) return size_t{0};
  // The window is charged now for bytes the caller must send itself, exactly `len` of them, right
  // after this header.
  Emit(Type::kData, TakeFlags(id, **s), id, len);
  (*s)->send_window -= len;
  return size_t{len};
}

void Session::Consumed(uint32_t id, size_t n) {
  if (closed_) return;
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  // The subtraction is clamped, so over-reporting cannot underflow.
  s.unconsumed -= std::min<uint64_t>(n, s.unconsumed);
  // After the peer's FIN no more data can come, so no update is sent.
  if (s.remote_fin) return;
  // Give back what has been passed on, and grow toward the maximum: an update
  // goes out once it adds at least half the maximum, so a bulk stream gets
  // few updates and the window opens to the maximum on the first one.
  uint64_t max = opts_.max_stream_window;
  // Take a 16 MiB maximum, 200 KiB of window left and nothing unconsumed. Held is 200 KiB and the
  // delta is about 15.8 MiB, which is at least 8 MiB, so the update opens the window to the full
  // 16 MiB. A later 1 MiB that is received and consumed leaves a delta of 1 MiB, and nothing is
  // sent.
  uint64_t held = s.unconsumed + s.recv_window;
  if (held >= max) return;
  uint64_t delta = max - held;
  if (delta < max / 2 && !s.ack_pending) return;
  s.recv_window += static_cast<uint32_t>(delta);
  Emit(Type::kWindowUpdate, TakeFlags(id, s), id, static_cast<uint32_t>(delta));
}

Status Session::CloseWrite(uint32_t id) {
  if (closed_) return ferrow::Fail(Wrap(end_error_, "yamux: session closed"));
  auto it = streams_.find(id);
  if (it == streams_.end()) return ferrow::Fail(Error(ErrorKind::kClosed, "yamux: stream closed"));
  Stream& s = it->second;
  // Calling CloseWrite twice is a no-op.
  if (s.local_fin) return {};
  s.local_fin = true;
  // fin_sent starts the close timeout that Tick enforces while the peer's FIN is outstanding.
  s.fin_sent = now_;
  Emit(Type::kWindowUpdate, static_cast<uint16_t>(TakeFlags(id, s) | kFlagFin), id, 0);
  MaybeDone(id);
  return {};
}

void Session::Reset(uint32_t id) {
  if (closed_) return;
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // The caller reset the stream, so no on_closed runs for it.
  Emit(Type::kWindowUpdate, kFlagRst, id, 0);
  streams_.erase(it);
  auto b = std::find(backlog_.begin(), backlog_.end(), id);
  if (b != backlog_.end()) backlog_.erase(b);
}

void Session::Ping() {
  // Only one ping is in flight at a time. Tick ends the session if no answer comes within
  // write_timeout.
  if (closed_ || ping_outstanding_) return;
  ping_outstanding_ = true;
  ++ping_id_;
  ping_sent_ = now_;
  last_ping_ = now_;
  Emit(Type::kPing, kFlagSyn, 0, ping_id_);
}

void Session::GoAway(uint32_t code) {
  if (closed_) return;
  // GoAway is sent once, even if both GoAway and Fail run.
  if (!local_goaway_) {
    local_goaway_ = true;
    Emit(Type::kGoAway, 0, 0, code);
  }
  End(code == kGoAwayNormal ? Error(ErrorKind::kClosed, "yamux: session shut down")
                            : Errorf("yamux: session ended with code {}", code));
}

void Session::Fail(uint32_t code, Error e) {
  if (closed_) return;
  if (!local_goaway_) {
    local_goaway_ = true;
    Emit(Type::kGoAway, 0, 0, code);
  }
  End(std::move(e));
}

// Only the first end counts; later ends keep the first error.
void Session::End(Error e) {
  if (closed_) return;
  closed_ = true;
  end_error_ = e;
  // Clearing the parse state stops Receive's loop and any payload in progress.
  head_len_ = 0;
  payload_left_ = 0;
  backlog_.clear();
  std::vector<uint32_t> ids;
  for (auto& [id, s] : streams_)
    if (s.accepted || s.state != State::kSynReceived) ids.push_back(id);
  // The ids are collected first and the map cleared before on_closed runs, so handlers that call
  // back find no streams and get session-closed errors.
  streams_.clear();
  for (uint32_t id : ids)
    if (ev_.on_closed) ev_.on_closed(id, true);
  if (ev_.on_end) ev_.on_end(end_error_);
}

void Session::Tick(Clock::time_point now) {
  if (closed_) return;
  now_ = now;
  // The write timeout fires when output has waited untaken longer than write_timeout.
  if (!out_.empty() && now - out_since_ > opts_.write_timeout) {
    End(Error(ErrorKind::kTimeout, "yamux: connection write timeout"));
    return;
  }
  if (ping_outstanding_ && now - ping_sent_ > opts_.write_timeout) {
    End(Error(ErrorKind::kTimeout, "yamux: keepalive failed: no answer to ping"));
    return;
  }
  if (opts_.keepalive_interval.count() > 0 && !ping_outstanding_ && now - last_ping_ >= opts_.keepalive_interval)
    Ping();
  // The ids are gathered first because Drop erases from streams_ and would invalidate the loop.
  std::vector<uint32_t> open_expired, close_expired;
  for (auto& [id, s] : streams_) {
    if (s.state == State::kSynSent && now - s.opened > opts_.open_timeout) open_expired.push_back(id);
    else if (s.local_fin && !s.remote_fin && now - s.fin_sent > opts_.close_timeout) close_expired.push_back(id);
  }
  for (uint32_t id : open_expired) {
    Emit(Type::kWindowUpdate, kFlagRst, id, 0);
    Drop(id, true);
    // on_closed may end the session, which clears streams_.
    if (closed_) return;
  }
  for (uint32_t id : close_expired) {
    Emit(Type::kWindowUpdate, kFlagRst, id, 0);
    Drop(id, true);
    if (closed_) return;
  }
}

uint32_t Session::RecvWindow(uint32_t id) const {
  auto it = streams_.find(id);
  // Returns 0 for an unknown stream.
  return it == streams_.end() ? 0 : it->second.recv_window;
}

uint32_t Session::SendWindow(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.send_window;
}

}  // namespace ferrow::tunnel::yamux
