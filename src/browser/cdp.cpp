/*
 * Runs a DevTools protocol client over one WebSocket connection. Each command gets the next id, is
 * written as a hand-built JSON object and waits on its own Slot in the shared pending map. A
 * reader thread scans only the top-level members of each incoming message, fills the slot whose id
 * matches and queues messages carrying a method for an event thread, which passes them to the
 * current handler. Send writes one command and waits for it; SendAll writes every command first,
 * then waits for each. Close marks the state dead, cancels the lifetime and closes the connection;
 * the reader then closes every pending slot so waiters return.
 */
#include "browser/cdp.h"

#include <atomic>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <re2/re2.h>

#include "base/defer.h"
#include "base/json_scan.h"
#include "base/thread.h"

namespace ferrow::browser {

using log::F;

namespace {

// One reply, delivered once by the reader thread.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> value;
  // Set when the connection ends before a reply; a waiter checks value first, so a reply that
  // already arrived still wins.
  bool closed = false;
};

}  // namespace

// Calls member for each top-level key with its raw value bytes, without decoding escapes in keys;
// returns true only when the whole input is one object followed by nothing but whitespace. On a
// false return some members may already have been reported.
bool ScanMembers(std::string_view s, const std::function<void(std::string_view key, std::string_view value)>& member) {
  using jsonx::SkipSpace, jsonx::SkipString, jsonx::SkipValue;
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return false;
  i = SkipSpace(s, i + 1);
  if (i < s.size() && s[i] == '}') return SkipSpace(s, i + 1) == s.size();
  for (;;) {
    if (i >= s.size() || s[i] != '"') return false;
    size_t kend = SkipString(s, i);
    if (kend == std::string_view::npos) return false;
    // kend lies just past the closing quote: for "id" at i = 0, kend = 4 and the key is
    // s.substr(1, 2).
    std::string_view key = s.substr(i + 1, kend - i - 2);
    i = SkipSpace(s, kend);
    if (i >= s.size() || s[i] != ':') return false;
    i = SkipSpace(s, i + 1);
    // Values nested deeper than kMaxJSONDepth fail the scan.
    size_t vend = SkipValue(s, i, kMaxJSONDepth);
    if (vend == std::string_view::npos) return false;
    member(key, s.substr(i, vend - i));
    i = SkipSpace(s, vend);
    if (i < s.size() && s[i] == ',') {
      i = SkipSpace(s, i + 1);
      continue;
    }
    return i < s.size() && s[i] == '}' && SkipSpace(s, i + 1) == s.size();
  }
}

// The spans point into s, so s must outlive the result; with a repeated key the last one wins.
std::optional<MessageSpans> ScanMessage(std::string_view s) {
  MessageSpans out;
  bool whole = ScanMembers(s, [&](std::string_view key, std::string_view value) {
    if (key == "id") {
      out.id = value;
    } else if (key == "method") {
      out.method = value;
    } else if (key == "result") {
      out.result = value;
    } else if (key == "error") {
      out.error = value;
    }
  });
  if (!whole) return std::nullopt;
  return out;
}

namespace {

// The command id of a reply: an integer literal, else none.
std::optional<int64_t> ReplyID(std::string_view v) {
  if (v.empty()) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole span must be an integer: "1.0", "1e3" or a quoted "1" are not ids, so such a message
  // is handled as an event or dropped.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

// Whether `v` is one JSON number literal.
bool IsNumberLiteral(std::string_view v) {
  // Matches the JSON number grammar in full: "-1.5e3" passes, while "01", "+1" and ".5" do not.
  static const RE2 kNumber(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?)");
  return RE2::FullMatch(v, kNumber);
}

// The value a caller receives for one reply: {"code","message"} of an
// error object, else the result's own bytes (empty when absent). The code is
// copied as the peer wrote it: an endpoint that is not a browser may write a
// fraction or a number beyond any integer, and reading it as one would
// change it (or be undefined).
std::string ReplyValue(const MessageSpans& m) {
  // A non-numeric code becomes 0 and a non-string message an empty string; an error that is not a
  // whole object falls back to the result bytes, which are empty when absent.
  if (!m.error.empty() && m.error.front() == '{') {
    std::string_view code, message;
    bool whole = ScanMembers(m.error, [&](std::string_view key, std::string_view value) {
      if (key == "code") code = value;
      if (key == "message") message = value;
    });
    if (whole) {
      std::string out = "{\"code\":";
      out += IsNumberLiteral(code) ? code : std::string_view("0");
      out += ",\"message\":";
      std::string text;
      if (message.starts_with('"')) {
        // The message is decoded and written again, so the caller gets it in this writer's
        // escaping.
        if (auto v = ParseMessage(message); v && v->is_string()) text = v->get<std::string>();
      }
      jsonx::AppendString(out, text);
      out += '}';
      return out;
    }
  }
  return std::string(m.result);
}

}  // namespace

// Full parse, with nesting bounded by kMaxJSONDepth.
Result<json> ParseMessage(std::string_view text) { return jsonx::Parse(text, kMaxJSONDepth); }

struct CDPClient::State {
  std::shared_ptr<WSConnection> conn;
  log::Logger logger;
  CDPTimeouts t;
  std::atomic<int64_t> nextID{0};
  std::mutex mu;  // guards pending
  std::map<int64_t, std::shared_ptr<Slot>> pending;
  std::mutex handlerMu;
  EventHandler onEvent;
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<std::string> queue;
  size_t queuedBytes = 0;  // of the events in `queue`
  Context lifetime;
  std::atomic<bool> dead{false};
  std::once_flag closeOnce;

  // dead is set under mu, the lock begin registers under: either a registration lands before the
  // swap and is closed here, or begin sees dead and fails.
  void closeAllPending() {
    std::map<int64_t, std::shared_ptr<Slot>> slots;
    {
      std::lock_guard lk(mu);
      dead.store(true);
      slots.swap(pending);
    }
    for (auto& [id, slot] : slots) {
      std::lock_guard lk(slot->mu);
      slot->closed = true;
      slot->cv.notify_all();
    }
  }

  void readLoop() {
    for (;;) {
      auto m = conn->Read(lifetime);
      if (!m) {
        // A read error after the lifetime has ended is the normal shutdown and is not logged.
        if (!lifetime.done()) logger.error("CDP read error", {F("error", m.error())});
        break;
      }
      // Only the top level is read: a reply's result goes to its caller as
      // the browser wrote it, however large.
      auto msg = ScanMessage(m->data);
      if (!msg) {
        logger.warn("CDP unparseable message", {F("error", std::string("not one JSON object"))});
        continue;
      }
      // Any message with an integer id counts as a reply, even if it also has a method.
      if (auto n = ReplyID(msg->id)) {
        std::shared_ptr<Slot> slot;
        {
          std::lock_guard lk(mu);
          auto it = pending.find(*n);
          if (it != pending.end()) slot = it->second;
        }
        if (!slot) {
          logger.debug("CDP response for unknown id", {F("id", *n)});
          continue;
        }
        std::string v = ReplyValue(*msg);
        std::lock_guard lk(slot->mu);
        // Only the first reply to an id is kept; a reply that comes before finish starts waiting
        // is not lost, because the wait checks value first.
        if (!slot->value) slot->value = std::move(v);
        slot->cv.notify_all();
        continue;
      }
      // The method must be a non-empty JSON string; its raw bytes between the quotes serve only
      // for the log.
      if (msg->method.size() <= 2 || msg->method.front() != '"') continue;
      std::string_view method = msg->method.substr(1, msg->method.size() - 2);
      std::lock_guard lk(qmu);
      // An empty queue always takes the event, so a single event larger than kEventQueueBytes
      // still passes; otherwise both the count cap and the byte cap apply, and the incoming event
      // is the one dropped.
      bool fits = queue.empty() ||
                  (queue.size() < kEventQueueCapacity && queuedBytes + m->data.size() <= kEventQueueBytes);
      if (!fits) {
        logger.debug("CDP event dropped (buffer full)", {F("method", method)});
        continue;
      }
      queuedBytes += m->data.size();
      queue.push_back(std::move(m->data));
      qcv.notify_one();
    }
    // After the read loop ends, pending waiters are released and begin refuses new commands.
    closeAllPending();
  }

  void eventLoop() {
    // Cancelling the lifetime wakes this loop; events still queued at that point are discarded.
    auto reg = lifetime.on_cancel([this] {
      std::lock_guard lk(qmu);
      qcv.notify_all();
    });
    for (;;) {
      std::string ev;
      {
        std::unique_lock lk(qmu);
        qcv.wait(lk, [&] { return lifetime.done() || !queue.empty(); });
        if (lifetime.done()) return;
        ev = std::move(queue.front());
        queue.pop_front();
        queuedBytes -= ev.size();
      }
      EventHandler cb;
      {
        std::lock_guard lk(handlerMu);
        // The handler is copied and run outside handlerMu, so it may call SetEventHandler; events
        // reach it one at a time on this thread.
        cb = onEvent;
      }
      if (cb) cb(ev);
    }
  }
};

Result<std::shared_ptr<CDPClient>> CDPClient::Wrap(const Context& ctx, std::shared_ptr<WSConnection> conn,
                                                   log::Logger logger, CDPTimeouts t) {
  auto s = std::make_shared<State>();
  s->conn = std::move(conn);
  s->logger = std::move(logger);
  s->t = t;
  // A child of ctx, so cancelling ctx also ends both loops.
  s->lifetime = ctx.child();
  std::shared_ptr<CDPClient> c(new CDPClient());
  c->s_ = s;
  // Both threads capture the State by shared pointer, so it outlives the client while a detached
  // thread still runs.
  auto reader = StartThread([s] { s->readLoop(); });
  if (reader) c->reader_ = std::move(*reader);
  // The event thread is tried only when the reader started; otherwise the reader's error is passed
  // on.
  auto events = reader ? StartThread([s] { s->eventLoop(); }) : Result<std::thread>(Fail(reader.error()));
  if (!events) {
    c->Close();  // ends and joins a reader that did start
    return Fail(ferrow::Wrap(events.error(), "failed to start CDP client"));
  }
  c->events_ = std::move(*events);
  return c;
}

CDPClient::~CDPClient() { Close(); }

// One command on its way: written, its reply slot registered until finish.
struct CDPClient::Call {
  int64_t id = 0;
  std::string method;
  std::shared_ptr<Slot> slot;
  SteadyClock::time_point deadline;
  std::optional<Error> failed;  // the command never went out
};

CDPClient::Call CDPClient::begin(const Context& ctx, std::string_view method, const json* params,
                                 std::string_view session_id) {
  State& s = *s_;
  Call call;
  call.method = std::string(method);
  // A cheap early check; the second check under mu below is the one that orders against
  // closeAllPending.
  if (s.dead.load()) {
    call.failed = Error(ErrorKind::kClosed, "CDP connection closed");
    return call;
  }
  // Ids start at 1 and increase per client across all threads.
  int64_t id = s.nextID.fetch_add(1) + 1;
  call.id = id;

  std::string out = "{\"id\":" + std::to_string(id);
  if (!method.empty()) {
    out += ",\"method\":";
    jsonx::AppendString(out, method);
  }
  // Null params and an empty object are both left out of the message.
  if (params != nullptr && !params->is_null() && !(params->is_object() && params->empty())) {
    out += ",\"params\":";
    jsonx::Append(out, *params);
  }
  if (!session_id.empty()) {
    out += ",\"sessionId\":";
    jsonx::AppendString(out, session_id);
  }
  out += '}';

  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lk(s.mu);
    if (s.dead.load()) {
      call.failed = Error(ErrorKind::kClosed, "CDP connection closed");
      return call;
    }
    s.pending.emplace(id, slot);
  }
  s.logger.debug("CDP →", {F("method", method), F("id", id)});
  // On a failed write the slot is removed again, so the pending map holds only commands that went
  // out.
  if (auto st = s.conn->Write(ctx, WSMessageKind::kText, out); !st) {
    std::lock_guard lk(s.mu);
    s.pending.erase(id);
    call.failed = ferrow::Wrap(st.error(), "failed to send CDP message");
    return call;
  }
  call.slot = std::move(slot);
  // The deadline counts from after the write.
  call.deadline = SteadyClock::now() + s.t.command;
  return call;
}

Result<std::string> CDPClient::finish(const Context& ctx, Call& call) {
  if (call.failed) return Fail(*call.failed);
  State& s = *s_;
  // The slot leaves pending on every return; a reply arriving later is logged as an unknown id.
  auto unregister = Defer([&s, id = call.id] {
    std::lock_guard lk(s.mu);
    s.pending.erase(id);
  });
  auto slot = call.slot;
  auto reg = ctx.on_cancel([slot] {
    std::lock_guard lk(slot->mu);
    slot->cv.notify_all();
  });
  std::unique_lock lk(slot->mu);
  // woke is false only when the deadline passed with nothing to report. A reply takes precedence
  // over closure, closure over timeout, and timeout over the context's own error.
  bool woke = slot->cv.wait_until(lk, call.deadline, [&] { return slot->value || slot->closed || ctx.done(); });
  if (slot->value) return std::move(*slot->value);
  if (slot->closed) return Failf("CDP connection closed while waiting for {}", call.method);
  if (!woke) {
    return Fail(Error(ErrorKind::kTimeout,
                      fmt::format("CDP timeout waiting for response to {} (id={})", call.method, call.id)));
  }
  return Fail(ctx.err());
}

Result<std::string> CDPClient::Send(const Context& ctx, std::string_view method, const json* params,
                                    std::string_view session_id) {
  Call call = begin(ctx, method, params, session_id);
  return finish(ctx, call);
}

// All commands are written before any wait, and each deadline was fixed at its write, so waiting
// on one does not extend the next. Results keep the order of cmds; a command that failed to go out
// yields its error in its place.
std::vector<Result<std::string>> CDPClient::SendAll(const Context& ctx, const std::vector<Command>& cmds) {
  std::vector<Call> calls;
  calls.reserve(cmds.size());
  for (const auto& c : cmds) calls.push_back(begin(ctx, c.method, c.params.is_null() ? nullptr : &c.params, c.session));
  std::vector<Result<std::string>> out;
  out.reserve(calls.size());
  for (auto& c : calls) out.push_back(finish(ctx, c));
  return out;
}

// Any id in raw is ignored and a fresh one assigned; params that are not an object are dropped,
// and a message that is not an object is refused with Go-style unmarshal text.
Result<std::string> CDPClient::SendRaw(const Context& ctx, std::string_view raw) {
  auto parsed = ParseMessage(raw);
  if (!parsed) return Fail(ferrow::Wrap(parsed.error(), "invalid CDP JSON"));
  if (!parsed->is_object()) {
    return Failf("invalid CDP JSON: json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                 jsonx::KindName(*parsed));
  }
  const std::string* method = jsonx::FindString(*parsed, "method");
  const json* params = jsonx::Find(*parsed, "params");
  if (params != nullptr && !params->is_object()) params = nullptr;
  const std::string* sid = jsonx::FindString(*parsed, "sessionId");
  return Send(ctx, method ? std::string_view(*method) : std::string_view(), params,
              sid ? std::string_view(*sid) : std::string_view());
}

// The new handler applies from the next event the event thread takes.
void CDPClient::SetEventHandler(EventHandler cb) {
  std::lock_guard lk(s_->handlerMu);
  s_->onEvent = std::move(cb);
}

bool CDPClient::IsDead() const { return s_->dead.load(); }

void CDPClient::Close() {
  State& s = *s_;
  // call_once makes repeated or concurrent Close calls cancel and close only once; 1000 is the
  // WebSocket normal-closure code.
  std::call_once(s.closeOnce, [&] {
    s.dead.store(true);
    s.lifetime.cancel();
    (void)s.conn->Close(1000, "");
  });
  // joinMu_ keeps concurrent Close calls from joining the same thread twice.
  std::lock_guard lk(joinMu_);
  for (std::thread* t : {&reader_, &events_}) {
    if (!t->joinable()) continue;
    // A Close running on the reader or event thread itself, such as from the event handler, cannot
    // join its own thread, so it detaches that thread instead.
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();  // it holds the state and returns once the lifetime has ended
    } else {
      t->join();
    }
  }
}

// Dials the DevTools URL, then hands the connection to Wrap with the same context.
Result<std::shared_ptr<CDPClient>> NewCDPClient(const Context& ctx, const std::string& url, const log::Logger& logger,
                                                CDPTimeouts t) {
  auto conn = DialDevTools(ctx, url);
  if (!conn) return Fail(Wrap(conn.error(), "failed to connect to CDP"));
  return CDPClient::Wrap(ctx, std::move(*conn), logger, t);
}

}  // namespace ferrow::browser
