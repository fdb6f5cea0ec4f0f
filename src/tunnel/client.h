#pragma once
// The tunnel client: one WebSocket to the tunnel server, the registration,
// then a yamux session (yamux.h) on that WebSocket in which the server opens
// one stream per outside connection. Each stream names a local port in its
// first two bytes and is proxied to a TCP connection on this machine.
//
// --- Interface ---
//   Client(cfg, logger)
//   client.Connect(ctx)   one session from dial to end; returns only with an
//                         error (the context's once it has ended)
//
// Threading contract: `Connect` blocks its task; the WebSocket, the session,
// every stream and every local socket run on the network loop (net/loop.h),
// with no thread per stream. `OnConnect` runs in the task of `Connect`,
// before any stream is served. One `Connect` at a time per client.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "tunnel/ports.h"

namespace ferrow::tunnel {

inline constexpr std::chrono::seconds kLocalDialTimeout{5};
inline constexpr size_t kCopyBuffer = 128 * 1024;
// Room a stream keeps for data waiting on its local connection once that
// has drained; a larger backlog's room is given back.
inline constexpr size_t kLocalWriteKeep = 1024 * 1024;
// Writes to the WebSocket are gathered into one message until this many
// bytes are waiting, or for at most `kFlushDelay`.
inline constexpr size_t kCoalesceBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kFlushDelay{1};
// Bytes of a message masked and written to the WebSocket per system call.
inline constexpr size_t kWebSocketWriteBuffer = 256 * 1024;
// Streams open at once in one session; the server's streams beyond it are
// reset (each holds a local socket).
inline constexpr size_t kMaxOpenStreams = 1024;
// Bytes waiting for the WebSocket beyond which local sockets are not read.
// Kept small enough that what is read is still in the cache when it is
// masked and sent: with 4 MiB waiting, a download through one stream ran
// about 15% slower, through 32 streams about 25%.
inline constexpr size_t kMaxPendingOutput = 512 * 1024;
// Bytes waiting for the WebSocket beyond which the link itself is not read
// until they have gone: what the server sends asks for answers (pings,
// resets of refused streams), and a server that sends but does not read
// would otherwise have them pile up without end. Above the local sockets'
// bound, so bulk data through the streams does not stop the link.
inline constexpr size_t kMaxLinkOutput = 2 * kMaxPendingOutput;

struct Config {
  std::string ServerURL;
  std::string RunnerID;
  std::string Token;
  std::vector<std::string> Ports;
  PortMap Map;
  std::function<void(const std::string& url)> OnConnect;
};

class Client {
 public:
  Client(Config cfg, log::Logger logger);
  ~Client();
  Status Connect(const Context& ctx);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The reconnect loop of runner mode: `Connect` again and again until `ctx`
// ends, after a back-off that starts at `first`, doubles up to `max` and is
// never reset. Returns the context's error, or nothing when a session
// returned without one.
inline constexpr std::chrono::seconds kReconnectFirst{1};
inline constexpr std::chrono::seconds kReconnectMax{30};
Status RunLoop(const Context& ctx, Client& client, const log::Logger& logger,
               std::chrono::milliseconds first = kReconnectFirst, std::chrono::milliseconds max = kReconnectMax);

// Whether dialling `url` would send the credentials in clear over the
// network: a ws:// address whose host is not a loopback name or address.
bool CarriesCredentialsInClear(const std::string& url);

}  // namespace ferrow::tunnel
