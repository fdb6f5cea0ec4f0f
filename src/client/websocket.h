#pragma once
// The WebSocket client of the platform link.
//
// --- Interface ---
//   Dial(ctx, url, opts)   connects to a ws:// or wss:// address and returns a
//                          `Connection` (conn.h) once the handshake is done.
//
// Each connection owns one network thread running its own io_context; every
// socket operation runs there, on the connection's strand. `Write`, `Read`,
// `Ping` and `Close` are blocking facades that post onto the strand and wait
// on their Context:
//   - `Write` is safe from any number of threads: messages are queued and
//     written whole, one after the other. A write whose context ends before
//     it started is dropped from the queue; one already on the wire finishes.
//   - `Read` is for one reader at a time. When its context ends first, the
//     read stays pending and its message is kept for the next `Read`, so no
//     message is ever lost to a time-out.
//   - `Ping` sends a ping and waits for the pong within its context. Pongs are
//     seen by the pending read, so `Ping` starts one when none is pending.
//   - `Close` sends a close frame with the status and waits (bounded by
//     `kCloseTimeout`) for the peer's answer, then drops the socket.
// After any read or write failure the connection is broken for good: every
// later call fails with that error.
//
// Handshake failures with an HTTP answer carry the status: the error's detail
// is the status number as text, and a 403 has ErrorKind::kTokenRefused.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/conn.h"

namespace ferrow::client {

// Largest message the link accepts from the peer.
inline constexpr uint64_t kReadLimit = 100ull * 1024 * 1024;
// Bound on name resolution, TCP connect, TLS and WebSocket handshakes together.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{30000};
// How long `Close` waits for the peer to answer the close frame.
inline constexpr std::chrono::milliseconds kCloseTimeout{3000};

struct DialOptions {
  std::string subprotocol;            // "" asks for none
  bool insecure_skip_verify = false;  // wss:// without certificate and host-name checks
  uint64_t read_limit = kReadLimit;
  std::chrono::milliseconds handshake_timeout = kHandshakeTimeout;
  std::chrono::milliseconds close_timeout = kCloseTimeout;
  // Extra request headers of the handshake.
  std::vector<std::pair<std::string, std::string>> headers;
};

Result<std::shared_ptr<Connection>> Dial(const Context& ctx, const std::string& url, const DialOptions& opts = {});

}  // namespace ferrow::client
