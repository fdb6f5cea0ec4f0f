#pragma once
// CDPClient: one connection to a browser's DevTools endpoint.
//
// --- Interface ---
//   NewCDPClient(ctx, url, logger)  dials and starts the reader and event threads;
//                                   the client lives at most as long as `ctx`
//   Send(ctx, method, params, sid)  one command; waits for its reply (by id)
//   SendRaw(ctx, text)              the same from the raw JSON of one command
//   SetEventHandler(cb)             the one callback that receives every event
//   IsDead() / Close()
//
// Replies are delivered by the reader thread straight to the waiting caller;
// events go through a queue of at most `kEventQueueCapacity` events and
// `kEventQueueBytes` to one event thread that calls the handler serially. A
// full queue drops the new event: the reader never waits, so replies never
// queue behind events.
//
// A DevTools error reply is not a failure: `Send` returns the bytes of
// {"code":...,"message":"..."} as its result, and callers that care test the
// shape of the result.
//
// Thread rules: `Send`, `SendRaw`, `IsDead` and `Close` are safe from any
// thread. The handler runs on the event thread, one event at a time; it may
// call `Send` (a reply is never held back by the event thread). `Close`
// joins both threads, so no handler runs after it returns (called on the
// event thread itself, that thread is left to end by itself; it owns what it
// touches). The destructor closes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "browser/devtools_ws.h"

namespace ferrow::browser {

// How long a command waits for its reply.
inline constexpr std::chrono::milliseconds kCommandTimeout{30000};
// The queue holds a page's burst: one load of a hundred requests is some
// 700 events, which Chromium writes faster than a sanitized or loaded event
// thread takes them, and each event dropped is capture lost. The bytes bound
// what a flood of large events (screencast frames) may keep; one event on
// its own is always taken.
inline constexpr size_t kEventQueueCapacity = 4096;
inline constexpr size_t kEventQueueBytes = 32 << 20;
// Nesting bound for every DevTools message the runner parses and writes again.
inline constexpr size_t kMaxJSONDepth = 1000;

using EventHandler = std::function<void(const std::string& raw)>;

struct CDPTimeouts {
  std::chrono::milliseconds command = kCommandTimeout;
};

class CDPClient {
 public:
  // Builds a client on an open connection (the dial is NewCDPClient's job;
  // tests hand in a connection of their own). Fails, closing the connection,
  // when its reader threads cannot start.
  static Result<std::shared_ptr<CDPClient>> Wrap(const Context& ctx, std::shared_ptr<WSConnection> conn, log::Logger logger,
                                                 CDPTimeouts t = {});
  ~CDPClient();
  CDPClient(const CDPClient&) = delete;
  CDPClient& operator=(const CDPClient&) = delete;

  // `params` null (or an empty object) sends no "params".
  Result<std::string> Send(const Context& ctx, std::string_view method, const json* params,
                           std::string_view session_id);
  Result<std::string> Send(const Context& ctx, std::string_view method, const json& params,
                           std::string_view session_id) {
    return Send(ctx, method, &params, session_id);
  }
  Result<std::string> SendRaw(const Context& ctx, std::string_view raw);
  // Writes every command, in order, before waiting for any reply (the
  // browser handles one session's commands in the order they arrive), then
  // collects the replies, one result per command: a batch costs one round
  // trip, not one per command.
  struct Command {
    std::string method;
    json params;  // null: none
    std::string session;
  };
  std::vector<Result<std::string>> SendAll(const Context& ctx, const std::vector<Command>& cmds);
  void SetEventHandler(EventHandler cb);
  bool IsDead() const;
  void Close();

  struct State;

 private:
  CDPClient() = default;
  struct Call;
  Call begin(const Context& ctx, std::string_view method, const json* params, std::string_view session_id);
  Result<std::string> finish(const Context& ctx, Call& call);
  std::shared_ptr<State> s_;
  std::mutex joinMu_;
  std::thread reader_, events_;
};

Result<std::shared_ptr<CDPClient>> NewCDPClient(const Context& ctx, const std::string& url, const log::Logger& logger,
                                                CDPTimeouts t = {});

// The top-level members of one DevTools message that the reader routes by,
// as raw JSON text (empty when absent), read without decoding the rest.
struct MessageSpans {
  std::string_view id, method, result, error;
};
// nullopt unless `text` is one JSON object whose members' strings end and
// whose brackets match, nested at most kMaxJSONDepth deep.
std::optional<MessageSpans> ScanMessage(std::string_view text);
// Hands each top-level member of the JSON object `text` to `member` (its key
// as written between the quotes, its value's raw text); false unless `text`
// is one whole object, as for ScanMessage.
bool ScanMembers(std::string_view text, const std::function<void(std::string_view key, std::string_view value)>& member);

// Parses a DevTools message with the package's nesting bound.
Result<json> ParseMessage(std::string_view text);
// A command's "sessionId" member names no session when it is absent, null
// or empty: such a command goes to the tab the runner chooses.
inline bool NoSessionID(const json* sid) {
  return sid == nullptr || sid->is_null() || (sid->is_string() && sid->get_ref<const std::string&>().empty());
}
// The text under `key`, or "" when absent or not a text.
inline std::string StringField(const json& obj, std::string_view key) {
  const std::string* s = jsonx::FindString(obj, key);
  return s != nullptr ? *s : std::string();
}

}  // namespace ferrow::browser
