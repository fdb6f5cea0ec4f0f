#pragma once
// The blocking facade of a link, for tasks: each call posts onto the network
// loop (loop.h) and waits on its Context. The platform link's dispatcher sees
// only `Connection`, so tests put an in-memory link in its place.
//
// --- Interface ---
//   Dial(ctx, url, opts)    connects to a ws:// or wss:// address and returns
//                           a `Connection` once the handshake is done
//   conn.Write(ctx, kind, data)
//   conn.Read(ctx) / conn.ReadUntil(ctx, deadline)
//   conn.Ping(ctx) / conn.PingAsync(done)
//   conn.Close(code, reason)
//   conn.SetFastPath(take)  lets the network thread hand a message straight
//                           to its consumer while the reader is idle
//
// Threading contract:
//   - `Write` is safe from any number of threads: messages are queued and
//     written whole, one after the other, never interleaved. A write whose
//     context ends before it reached the wire is dropped from the queue; one
//     already on the wire finishes.
//   - `Read` and `ReadUntil` are for one reader at a time. The link reads all
//     the time into a bounded inbox (`kInboxMessages`, `kInboxBytes`; beyond
//     it the socket is not read until the reader catches up), so a message
//     never waits on a pong and a pong never waits on the reader. A read whose
//     context ends or whose deadline passes leaves the inbox as it was: no
//     message is lost to a time-out.
//   - `Ping` sends a ping and waits for the pong within its context;
//     `PingAsync` returns at once and runs `done` on the network thread (it
//     must not block). Pings are answered whatever the reader does.
//   - `SetFastPath(take)`: a message that arrives while the reader waits in
//     `Read` with nothing queued is first offered to `take`, on the network
//     thread; when `take` returns true it has consumed the message and the
//     reader never sees it. Only then, so every message before it has been
//     read and handled by the reader: the order of handling stays the
//     order of arrival. `take` must not block; `SetFastPath({})` waits for
//     a running call, after which `take` is never called again.
//   - `Close` sends a close frame with the status and waits, bounded by the
//     dial's `close_timeout`, for the peer's answer, then drops the socket.
//     Dropping the last reference drops the socket at once.
// After any read or write failure the link is broken for good: every later
// call fails with that error (the messages read before it are still read
// first).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/message.h"
#include "net/websocket.h"

namespace ferrow::net {

// The inbox of a link: beyond this many messages, or bytes, the socket is not
// read until the reader has taken half of them.
inline constexpr size_t kInboxMessages = 256;
inline constexpr size_t kInboxBytes = kReadLimit;

class Connection {
 public:
  virtual ~Connection() = default;
  // Fails at once when `ctx` is done; otherwise waits for the write within it.
  virtual Status Write(const Context& ctx, MessageKind kind, std::string_view data) = 0;
  // The next message; nullopt when `deadline` passed first.
  virtual std::optional<Result<Message>> ReadUntil(const Context& ctx,
                                                   std::optional<SteadyClock::time_point> deadline) = 0;
  Result<Message> Read(const Context& ctx) { return *ReadUntil(ctx, std::nullopt); }
  virtual void PingAsync(std::function<void(Status)> done) = 0;
  Status Ping(const Context& ctx);
  virtual Status Close(int code, std::string_view reason) = 0;
  using FastPath = std::function<bool(Message&)>;
  // Links without a network thread keep every message for the reader.
  virtual void SetFastPath(FastPath take) { (void)take; }
  // The subprotocol the server chose ("" when none).
  virtual std::string Subprotocol() const { return ""; }
};

Result<std::shared_ptr<Connection>> Dial(const Context& ctx, const std::string& url, const DialOptions& opts = {});

}  // namespace ferrow::net
