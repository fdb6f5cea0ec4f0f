#pragma once
// Runner mode's connection: one WebSocket to the platform's runner endpoint.
// Each connection starts with "runner.hello" (credential, host facts, skills,
// prompt, tunnel address); text messages of the platform are handled in the
// connection loop, binary frames go to `Client::HandleBinaryMessage`. An idle
// link is pinged; a failed one is dialled again after a growing back-off.
//
// --- Interface ---
//   RunnerClient(client, version)  the runner connection of one run
//   SendTunnelURL(url)             stores the tunnel address, tells the platform
//   Run(ctx)                       serves until `ctx` ends, returns its error
//   buildURL()                     the address to dial (carries the credential;
//                                  the log shows it through net::RedactURL)
// The hello's prompt, tunnel address and credential are the client's run
// state (Client::State), read afresh for every connection.
//
// Tasks: `Run` runs the connection loop on the caller's thread; SendTunnelURL
// may be called from any thread (the tunnel's task), during Run or not. The loop reads
// the link itself: the network loop reads the socket all the time into the
// link's inbox, so the loop needs no reader task of its own, and a ping never
// holds up the messages. A ping runs asynchronously: while its pong is
// awaited the loop goes on handling messages, and it fails the connection
// when the pong has not come within `pongTimeout`.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "client/client.h"
#include "client/conn.h"
#include "net/conn.h"

namespace ferrow::client {

// Every duration of the runner link; tests shrink them.
struct RunnerTimings {
  std::chrono::nanoseconds initialBackoff = std::chrono::seconds(1);
  std::chrono::nanoseconds maxBackoff = std::chrono::seconds(10);
  double backoffMultiplier = 1.5;
  // Also the idle time that makes a ping due.
  std::chrono::nanoseconds pingInterval = std::chrono::seconds(30);
  std::chrono::nanoseconds pongTimeout = std::chrono::seconds(10);
  // A connection that lived longer than this resets the back-off.
  std::chrono::nanoseconds backoffReset = std::chrono::seconds(30);
  std::chrono::nanoseconds tunnelNoticeTimeout = std::chrono::seconds(5);
};

class RunnerClient {
 public:
  using Dialer = std::function<Result<std::shared_ptr<Connection>>(const Context&, const std::string& url,
                                                                   const DialOptions&)>;

  RunnerClient(std::shared_ptr<Client> client, std::string version, RunnerTimings timings = {});

  void SendTunnelURL(const std::string& url);
  Status Run(const Context& ctx);
  Result<std::string> buildURL() const;

  // Test seams: the dialler (default `Dial`), the source of r in [0, 1) for
  // the jitter, and a hook that sees every reconnect wait before it starts.
  Dialer dial = [](const Context& ctx, const std::string& url, const DialOptions& o) { return Dial(ctx, url, o); };
  std::function<double()> random;
  std::function<void(std::chrono::nanoseconds wait)> onWait;

 private:
  Status connectAndRun(const Context& ctx);
  std::string helloMessage();
  void handleText(const std::string& data);

  std::shared_ptr<Client> client_;
  std::string version_;
  RunnerTimings t_;
};

}  // namespace ferrow::client
