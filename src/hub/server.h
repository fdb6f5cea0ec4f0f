#pragma once
// A small stand-in for the platform: a WebSocket server on loopback that
// accepts runner connections, records what they send, and lets its owner
// send frames and read the answers. The tests use it as the fake platform;
// the `ferrow-hub` program uses it to show a runner at work.
//
// --- Interface ---
//   Hub::Start(opts)        binds 127.0.0.1 on a free port (or opts.port)
//   hub.URL(path)           "ws://127.0.0.1:<port><path>"
//   hub.Accept(timeout)     the next WebSocket connection, or null
//   conn.Next(timeout)      the next message the peer sent, or nullopt
//   conn.SendText/Binary    queue a whole message and wait until written
//   conn.Close(code)        a close frame with the status
//   hub.Stop()              drops the listener and every connection at once
//
// Handshakes whose `token` query parameter the `accept_token` predicate
// refuses are answered with HTTP 403, those that `refuse` picks with its
// answer. The hub runs its own network thread: it stands for the far side
// of the link, so it stays apart from the runner's network loop.
// A `HubConn` must not outlive the `Hub` that accepted it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "net/message.h"

namespace ferrow::hub {

using net::Message;
using net::MessageKind;
using Millis = std::chrono::milliseconds;

class HubConn {
 public:
  virtual ~HubConn() = default;
  // The request target of the handshake (path and query, as sent).
  virtual std::string Target() const = 0;
  virtual std::string Path() const = 0;
  // The decoded query parameters of the handshake.
  virtual std::map<std::string, std::string> Query() const = 0;
  // The subprotocols the client asked for ("" when none).
  virtual std::string RequestedSubprotocol() const = 0;

  virtual std::optional<Message> Next(Millis timeout) = 0;
  virtual Status SendText(std::string data) = 0;
  virtual Status SendBinary(std::string data) = 0;
  virtual void Close(int code, std::string reason = "") = 0;
  // Waits until the connection ended; the close status the peer sent, or
  // 1006 when it went away without one. nullopt when still open at timeout.
  virtual std::optional<int> WaitClosed(Millis timeout) = 0;
};

struct HubOptions {
  uint16_t port = 0;  // 0: any free port
  std::string address = "127.0.0.1";
  // Decides on the handshake's `token`; null accepts every token.
  std::function<bool(const std::string& token)> accept_token;
  // An HTTP answer in place of the upgrade (a redirect, a server error) for
  // the handshake's request target; null or nullopt upgrades as usual.
  struct Refusal {
    int status = 0;
    std::string location;  // sent as the Location header when not empty
  };
  std::function<std::optional<Refusal>(const std::string& target)> refuse;
};

class Hub {
 public:
  virtual ~Hub() = default;
  static Result<std::unique_ptr<Hub>> Start(HubOptions opts = {});

  virtual uint16_t Port() const = 0;
  std::string URL(const std::string& path = "/ws/runner") const {
    return "ws://127.0.0.1:" + std::to_string(Port()) + path;
  }
  virtual std::shared_ptr<HubConn> Accept(Millis timeout) = 0;
  // Handshakes seen so far, refused ones included.
  virtual int Handshakes() const = 0;
  virtual void SetAcceptToken(std::function<bool(const std::string&)> f) = 0;
  virtual void Stop() = 0;
};

// --- Tool calls, as the platform sends them ---

// A frame 100 with the given fields; `arguments` is left out when null.
std::string ToolFrame(const std::string& tool_id, const std::string& skill, const std::string& tool,
                      const std::string& mission_id, const json& arguments);
std::string CancelFrame(const std::string& tool_id);
// A frame 102 with its 4-byte big-endian length.
std::string CommandFrame(const std::string& command, const std::string& mission_id);

// Reads the payload of a frame 101/106; fails on other frames.
struct ToolReply {
  uint8_t type = 0;
  json payload;
};
Result<ToolReply> ParseReply(std::string_view frame);

// Sends one tool request and waits for its frame 101. Text messages and
// other frames that arrive meanwhile go to `others` when given.
Result<json> CallTool(HubConn& conn, const std::string& tool_id, const std::string& skill, const json& arguments,
                      Millis timeout, std::vector<Message>* others = nullptr);

}  // namespace ferrow::hub
