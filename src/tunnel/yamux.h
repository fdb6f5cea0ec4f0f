#pragma once
// A sans-IO yamux session: the multiplexer that the tunnel runs over its one
// WebSocket byte stream. It does no I/O and keeps no clock of its own.
//
// --- Interface ---
//   Session(role, opts, events)
//   s.Receive(bytes)      feeds bytes read from the transport, any split:
//                         several frames in one chunk are all handled; a
//                         frame cut across chunks goes on in the next one
//                         (its data reaches `on_data` in the pieces that
//                         arrive, never copied)
//   s.TakeOutput()        the bytes to write to the transport, in order
//   s.AppendOutput(to)    the same appended to `to`; the session keeps its
//                         own room
//   s.Tick(now)           keep-alive pings and the time-outs; call it at
//                         least every `kTickInterval`
//   s.Open()              opens a stream of our own (SYN)
//   s.Accept()            takes the oldest stream the peer opened
//   s.Write(id, bytes)    sends as much as the peer's window allows;
//                         returns the count taken (the rest waits for
//                         `on_writable`)
//   s.WriteHeader(id, n)  the same without the copy: only the header of a
//                         data frame of up to `n` bytes goes to the output;
//                         the caller sends the bytes it returns right after
//                         the output, which it takes before anything else
//                         can be emitted
//   s.Consumed(id, n)     the consumer has passed on `n` received bytes: the
//                         receive window is given back (and grown)
//   s.CloseWrite(id)      our half-close (FIN)
//   s.Reset(id)           drops the stream at once (RST)
//   s.Ping()              a ping of our own
//   s.GoAway()            ends the session normally
//
// Threading contract: none of its own. One owner calls everything on one
// thread (the tunnel calls it on the network loop); events run inside the
// call that caused them and may call back into the session, except
// `Receive` (the data handed to `on_data` points into the chunk being read)
// and the destructor.
//
// A malformed frame (a version other than 0, an unknown type, data past the
// receive window, a length past `max_stream_window`, a stream frame for
// stream 0, a SYN for a stream in use) ends the session: a GoAway with the
// protocol-error code goes out, every stream is reset and `on_end` runs once.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrow::tunnel::yamux {

using Clock = std::chrono::steady_clock;

inline constexpr uint8_t kVersion = 0;
inline constexpr size_t kHeaderSize = 12;

enum class Type : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

inline constexpr uint16_t kFlagSyn = 1;
inline constexpr uint16_t kFlagAck = 2;
inline constexpr uint16_t kFlagFin = 4;
inline constexpr uint16_t kFlagRst = 8;

inline constexpr uint32_t kGoAwayNormal = 0;
inline constexpr uint32_t kGoAwayProtocolError = 1;
inline constexpr uint32_t kGoAwayInternalError = 2;

inline constexpr uint32_t kInitialWindow = 256 * 1024;
inline constexpr uint32_t kMaxStreamWindow = 16 * 1024 * 1024;
inline constexpr size_t kAcceptBacklog = 256;
inline constexpr std::chrono::seconds kKeepAliveInterval{15};
inline constexpr std::chrono::seconds kConnectionWriteTimeout{60};
inline constexpr std::chrono::seconds kStreamOpenTimeout{75};
inline constexpr std::chrono::seconds kStreamCloseTimeout{300};
// How often the owner should call `Tick`.
inline constexpr std::chrono::seconds kTickInterval{1};
// Largest data frame we send; bigger writes are cut.
inline constexpr uint32_t kMaxFrameData = 64 * 1024;

enum class Role { kClient, kServer };

struct Options {
  size_t accept_backlog = kAcceptBacklog;
  uint32_t max_stream_window = kMaxStreamWindow;
  std::chrono::milliseconds keepalive_interval = kKeepAliveInterval;  // 0: no keep-alive
  std::chrono::milliseconds write_timeout = kConnectionWriteTimeout;
  std::chrono::milliseconds open_timeout = kStreamOpenTimeout;
  std::chrono::milliseconds close_timeout = kStreamCloseTimeout;
};

struct Header {
  uint8_t version = kVersion;
  Type type = Type::kData;
  uint16_t flags = 0;
  uint32_t stream = 0;
  uint32_t length = 0;
};
void EncodeHeader(const Header& h, std::string& out);
Header DecodeHeader(std::string_view twelve);

struct Events {
  // A stream the peer opened waits in the backlog for `Accept`.
  std::function<void()> on_incoming;
  // Data of a stream, in order; the session keeps none of it. Give the
  // window back with `Consumed` once it is passed on.
  std::function<void(uint32_t id, std::string_view data)> on_data;
  // The peer half-closed the stream: no more data will come.
  std::function<void(uint32_t id)> on_fin;
  // The stream is gone: reset by the peer or by a time-out, or fully closed
  // both ways. No event names it afterwards.
  std::function<void(uint32_t id, bool reset)> on_closed;
  // The peer's window has grown: `Write` takes bytes again.
  std::function<void(uint32_t id)> on_writable;
  // Output waits in `TakeOutput`.
  std::function<void()> on_output;
  // The session is over (GoAway either way, protocol error, time-out).
  std::function<void(const Error&)> on_end;
};

class Session {
 public:
  Session(Role role, Options opts, Events events, Clock::time_point now = Clock::now());
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Receive(std::string_view bytes);
  std::string TakeOutput();
  void AppendOutput(std::string& to);
  size_t OutputSize() const { return out_.size(); }
  void Tick(Clock::time_point now);

  Result<uint32_t> Open();
  // 0 when the backlog is empty.
  uint32_t Accept();
  Result<size_t> Write(uint32_t id, std::string_view data);
  Result<size_t> WriteHeader(uint32_t id, size_t n);
  void Consumed(uint32_t id, size_t n);
  Status CloseWrite(uint32_t id);
  void Reset(uint32_t id);
  void Ping();
  void GoAway(uint32_t code = kGoAwayNormal);

  bool closed() const { return closed_; }
  const Error& end_error() const { return end_error_; }
  size_t stream_count() const { return streams_.size(); }
  size_t backlog() const { return backlog_.size(); }
  // Bytes the peer may still send on the stream; 0 for an unknown one.
  uint32_t RecvWindow(uint32_t id) const;
  uint32_t SendWindow(uint32_t id) const;

 private:
  enum class State { kSynSent, kSynReceived, kOpen };
  struct Stream {
    State state = State::kOpen;
    uint32_t send_window = kInitialWindow;
    uint32_t recv_window = kInitialWindow;  // what the peer may still send
    uint64_t unconsumed = 0;                // delivered, not yet `Consumed`
    bool local_fin = false;
    bool remote_fin = false;
    bool ack_pending = false;  // the ACK rides on our next frame
    bool accepted = false;
    Clock::time_point opened{};
    Clock::time_point fin_sent{};
  };

  Result<Stream*> Writable(uint32_t id);
  void HandleFrame(const Header& h);
  // A stream frame's header; false when the session failed.
  bool BeginStreamFrame(const Header& h);
  void DeliverData(uint32_t id, std::string_view piece);
  // What applies once a stream frame's payload is through: RST, FIN.
  void EndStreamFrame(const Header& h);
  void Emit(Type type, uint16_t flags, uint32_t stream, uint32_t length, std::string_view payload = {});
  uint16_t TakeFlags(uint32_t id, Stream& s);
  void Fail(uint32_t code, Error e);
  void End(Error e);
  void Drop(uint32_t id, bool reset);
  void MaybeDone(uint32_t id);

  Role role_;
  Options opts_;
  Events ev_;
  Clock::time_point now_;
  char head_[kHeaderSize];  // a header split across chunks, so far
  size_t head_len_ = 0;
  Header payload_;  // the data frame whose payload is being read
  uint32_t payload_left_ = 0;
  std::string out_;
  std::map<uint32_t, Stream> streams_;
  std::deque<uint32_t> backlog_;
  uint32_t next_id_;
  uint32_t ping_id_ = 0;
  bool ping_outstanding_ = false;
  Clock::time_point ping_sent_{};
  Clock::time_point last_ping_{};
  Clock::time_point out_since_{};  // when the oldest untaken output was queued
  bool local_goaway_ = false;
  bool remote_goaway_ = false;
  bool closed_ = false;
  Error end_error_;
};

}  // namespace ferrow::tunnel::yamux
