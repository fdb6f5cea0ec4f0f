#pragma once
// The asynchronous WebSocket client of the network loop (loop.h). Links that
// run on the loop itself (the tunnel's session, the DevTools link) use it
// directly; tasks use the blocking facade of conn.h built on top of it.
//
// --- Interface ---
//   WebSocket::Dial(url, opts, events, on_open)
//                       starts connecting to a ws:// or wss:// address;
//                       `on_open` runs once with the handshake's outcome
//   ws.Send(kind, data, done[, wanted])
//                       queues one whole message
//   ws.SendLent(kind, pieces, done)
//                       one whole message made of `pieces` in order, lent
//                       rather than copied: on ws:// they are masked in
//                       place and written with one gather write, so their
//                       bytes are undefined once `done` has run; they must
//                       stay valid and untouched until then. Called on
//                       the network thread, it is queued at once (before
//                       what that thread posted and is still to run)
//   ws.Ping(done)       sends a ping; `done` runs at the next pong
//   ws.Close(code, reason, done)
//                       the close handshake, bounded by `close_timeout`
//   ws.Resume()         reads again after `on_message` asked for a pause
//   ws.Abort()          drops the socket at once
//   ws.Subprotocol()    the subprotocol the server chose, once open
//
// Threading contract:
//   - Every member is safe cross thread: it posts onto the network thread
//     (but `SendLent` called on it, which queues at once).
//   - Every callback (`events`, `on_open`, `done`) runs on the network thread,
//     one at a time, never inside the call that handed it over, and must not
//     block. Each `done` runs exactly once, also when the link fails or is
//     dropped first.
//   - The link reads all the time from the handshake on: messages go to
//     `on_message` in order, pongs are seen whatever else is waiting, so a
//     ping is answered however many messages arrive before its pong. Reading
//     pauses only when `on_message` returns false (the consumer's bound is
//     reached) until `Resume`; pongs are not seen while paused.
//   - Messages are written one after the other, each whole; a message stays
//     queued until its turn. One whose `wanted` says false by then is
//     dropped and its `done` gets an error.
//   - After the first read or write failure the link is broken for good:
//     `on_end` runs once with that error, and later calls fail with it.
//   - Destroying the handle aborts the link; callbacks still pending run with
//     an error, so they must own (or weakly hold) what they touch.
//
// Errors never carry the credentials of the address: texts that name it use
// RedactURL (redact.h). A handshake answered over HTTP carries the status as
// the error's detail; 403 has ErrorKind::kTokenRefused.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/message.h"

namespace ferrow::net {

class Loop;

// Largest message a link accepts from the peer.
inline constexpr uint64_t kReadLimit = 100ull * 1024 * 1024;
// Bound on name resolution, TCP connect, TLS and WebSocket handshakes together.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{30000};
// How long `Close` waits for the peer to answer the close frame.
inline constexpr std::chrono::milliseconds kCloseTimeout{3000};
// TCP keep-alive of every link, so a peer that vanished (a suspended laptop,
// a NAT that forgot the flow) is noticed even on a link that sends nothing:
// the first probe after `kKeepAliveIdle` of silence, then one every
// `kKeepAliveInterval`; the kernel drops the link after `kKeepAliveProbes`
// unanswered ones.
inline constexpr std::chrono::seconds kKeepAliveIdle{15};
inline constexpr std::chrono::seconds kKeepAliveInterval{15};
inline constexpr int kKeepAliveProbes = 9;

struct DialOptions {
  std::string subprotocol;            // "" asks for none
  bool insecure_skip_verify = false;  // wss:// without certificate and host-name checks
  uint64_t read_limit = kReadLimit;
  std::chrono::milliseconds handshake_timeout = kHandshakeTimeout;
  std::chrono::milliseconds close_timeout = kCloseTimeout;
  std::chrono::seconds keepalive_idle = kKeepAliveIdle;
  std::chrono::seconds keepalive_interval = kKeepAliveInterval;
  int keepalive_probes = kKeepAliveProbes;
  // Bytes masked and written per system call (a client masks every byte it
  // sends); 0 keeps the WebSocket layer's own small default. Bulk links
  // raise it.
  size_t write_buffer_bytes = 0;
  // Largest piece handed to `on_chunk`.
  size_t read_chunk_bytes = 256 * 1024;
  // Extra request headers of the handshake.
  std::vector<std::pair<std::string, std::string>> headers;
};

// A piece of a message lent to `SendLent`; writable, as the link masks it in
// place.
struct LentPiece {
  char* data = nullptr;
  size_t size = 0;
};

class WebSocket {
 public:
  using Done = std::function<void(Status)>;
  using Wanted = std::function<bool()>;

  struct Events {
    // Each whole message, in order. Returning false pauses reading until
    // `Resume`.
    std::function<bool(Message)> on_message;
    // Set in place of `on_message`: the payload in pieces as read; `data`
    // is valid during the call only, `last` ends the message (an empty
    // message comes as one empty last piece). Returning false pauses.
    std::function<bool(MessageKind kind, std::string_view data, bool last)> on_chunk;
    // Once, after the last message: the peer closed, a read failed, or the
    // link was aborted. Only for links whose handshake succeeded.
    std::function<void(const Error&)> on_end;
  };

  // Fails at once (nothing is called) when `url` is not an address to dial.
  static Result<std::shared_ptr<WebSocket>> Dial(const std::string& url, DialOptions opts, Events events,
                                                 Done on_open);

  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  void Send(MessageKind kind, std::string data, Done done, Wanted wanted = {});
  void SendLent(MessageKind kind, std::vector<LentPiece> pieces, Done done);
  void Ping(Done done);
  void Close(int code, std::string reason, Done done);
  void Resume();
  void Abort();
  std::string Subprotocol() const;

  struct Session;

 private:
  WebSocket(std::shared_ptr<Loop> loop, std::shared_ptr<Session> s);
  std::shared_ptr<Loop> loop_;
  std::shared_ptr<Session> s_;
};

}  // namespace ferrow::net
