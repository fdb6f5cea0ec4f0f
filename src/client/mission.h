#pragma once
// Mission mode's connection: the runner joins one mission's room over a
// WebSocket with the subprotocol "binary", announces itself and its skills
// through presence (awareness) frames, keeps that presence fresh, hands every
// binary message to `Client::HandleBinaryMessage`, and reconnects with a
// growing back-off until the run ends or the platform refuses the token.
//
// --- Interface ---
//   MissionClient(client)    the room connection of one run; draws the presence id
//   Run(ctx)                 serves until `ctx` ends (its error) or a 403
//                            (kTokenRefused, "authentication failed: ...")
//   buildWebSocketURL()      the address to dial (carries the credential)
//   tick()                   one presence check of the connection loop
//
// Presence: every `presenceCheck` the loop looks at the time of the last
// presence frame and sends one only when at least `presenceInterval` has
// passed: a full update when the skill set changed since the last one, else a
// heartbeat repeating the last full state. The presence id and the clock live
// for the whole run, across reconnects; every frame carries a clock one
// higher than the one before, starting at 2.
//
// Locks: `mu_` guards the presence fields. A full update and the disconnect
// frame hold it across their write so frames leave in clock order; that
// write is bounded by `presenceWriteTimeout`. Tool replies never take it.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "client/client.h"
#include "net/conn.h"

namespace ferrow::client {

// Every duration of the room link; tests shrink them.
struct MissionTimings {
  std::chrono::nanoseconds initialBackoff = std::chrono::seconds(1);
  std::chrono::nanoseconds maxBackoff = std::chrono::seconds(60);
  double backoffMultiplier = 2.0;
  // How often the loop checks the presence, and the least time between two
  // presence frames.
  std::chrono::nanoseconds presenceCheck = std::chrono::seconds(5);
  std::chrono::nanoseconds presenceInterval = std::chrono::seconds(5);
  // Bound on one presence write (taken under the client lock).
  std::chrono::nanoseconds presenceWriteTimeout = std::chrono::seconds(5);
  // Bound on the disconnect frame at the end of a connection.
  std::chrono::nanoseconds disconnectTimeout = std::chrono::milliseconds(500);
};

// The one token error of the room: a handshake answered with 403.
Error MissionTokenError();

class MissionClient {
 public:
  using Dialer = std::function<Result<std::shared_ptr<Connection>>(const Context&, const std::string& url,
                                                                   const DialOptions&)>;
  using Clock = std::function<SteadyClock::time_point()>;

  explicit MissionClient(std::shared_ptr<Client> client, MissionTimings timings = {});

  Status Run(const Context& ctx);
  Result<std::string> buildWebSocketURL() const;
  // One presence check: sends a frame when one is due. Run's loop calls it.
  void tick(const Context& conn_ctx);

  int64_t clientID() const { return clientID_; }

  // Test seams: the dialler (default `Dial`), the source of r in [0, 1) for
  // the jitter, the clock of the presence checks, and a hook that sees every
  // reconnect wait before it starts.
  Dialer dial = [](const Context& ctx, const std::string& url, const DialOptions& o) { return Dial(ctx, url, o); };
  std::function<double()> random;
  Clock now = [] { return SteadyClock::now(); };
  std::function<void(std::chrono::nanoseconds wait)> onWait;

 private:
  Status connectAndRun(const Context& ctx);
  Status processMessages(const Context& conn_ctx, const std::shared_ptr<connWrapper>& conn);
  Status handleMessage(const Context& conn_ctx, Message m);
  Status sendPeriodicAwareness(const Context& ctx);
  std::string currentSkillsSignature() const;
  bool skillsChanged() const;
  Status sendHeartbeat(const Context& ctx);
  Status sendAwarenessUpdate(const Context& ctx);
  Status sendDisconnectAwareness(const Context& ctx);
  json presenceState() const;

  std::shared_ptr<Client> client_;
  MissionTimings t_;
  int64_t clientID_;
  mutable std::mutex mu_;
  // Under mu_:
  SteadyClock::time_point lastAwareness_;
  uint64_t awarenessClock_ = 1;
  std::string lastSkillsSignature_;
  std::optional<json> lastSentState_;
};

}  // namespace ferrow::client
