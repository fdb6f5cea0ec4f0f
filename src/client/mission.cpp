/*
 * Joins one mission's room and keeps the runner's presence there. Run loops over connectAndRun.
 * connectAndRun dials the built URL and publishes the connection to the Client. It then sends a
 * full presence update and lets processMessages read until the link fails or its context ends.
 * Last, it sends a disconnect frame and closes. processMessages wakes every presenceCheck to call
 * tick, which chooses between a full update and a heartbeat. The presence fields share mu_ and one
 * clock that every frame increments, so both outlive reconnects of the same MissionClient.
 */
#include "client/mission.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <algorithm>
#include <random>

#include "base/log.h"
#include "client/link.h"
#include "client/modes.h"
#include "net/redact.h"
#include "ydoc/awareness.h"

namespace ferrow::client {

using log::F;

namespace {

constexpr const char* kTokenErrorText = "authentication failed: token expired or invalid (403 Forbidden)";

// The fixed user block of every presence state; a heartbeat puts a fresh copy over the stored
// state's user field before sending.
json PresenceUser() {
  return json{{"color", "#ff6b35"}, {"cursor", nullptr}, {"name", "Ferrow Runner"}, {"status", "idle"}};
}

// 1,000,000 plus a draw from [0, 8,999,999): ids of 7 digits, one per run.
int64_t DrawClientID() {
  // Seeded from the wall clock in nanoseconds, XORed with a random_device draw.
  std::mt19937_64 gen(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count()) ^
                      std::random_device{}());
  // Both bounds of uniform_int_distribution are inclusive, so ids run from 1,000,000 to 9,999,998.
  return 1000000 + static_cast<int64_t>(std::uniform_int_distribution<int64_t>(0, 8999998)(gen));
}

}  // namespace

// Run stops reconnecting on the kTokenRefused kind, so a dial refused with that kind is turned
// into this error.
Error MissionTokenError() { return Error(ErrorKind::kTokenRefused, kTokenErrorText); }

// lastAwareness_ starts at construction time, so tick sends nothing until presenceInterval has
// passed since then.
MissionClient::MissionClient(std::shared_ptr<Client> client, MissionTimings timings)
    : client_(std::move(client)), t_(timings), clientID_(DrawClientID()), lastAwareness_(SteadyClock::now()) {}

Result<std::string> MissionClient::buildWebSocketURL() const {
  const auto& cfg = client_->Config();
  std::string s = cfg.ServerURL;
  if (s.rfind("ws://", 0) == 0 || s.rfind("wss://", 0) == 0) {
    // as is
  } else if (s.rfind("http://", 0) == 0) {
    s = "ws://" + s.substr(7);
  } else if (s.rfind("https://", 0) == 0) {
    s = "wss://" + s.substr(8);
  } else {
    s = "ws://" + s;
  }
  auto r = boost::urls::parse_uri(s);
  if (!r) return Failf("invalid server URL: parse {}: {}", net::RedactURL(s), r.error().message());
  boost::urls::url u(*r);
  // Any configured path is replaced. Existing query parameters are kept, token, client_type and
  // client_id overwrite any of the same name, and the query is rewritten with keys sorted.
  u.set_path("/ws/missions/" + cfg.MissionID);
  auto q = ReadQuery(u);
  q["token"] = {client_->State().AuthString()};
  q["client_type"] = {"runner"};
  q["client_id"] = {std::to_string(clientID_)};
  SetQuery(u, q);
  return std::string(u.buffer());
}

Status MissionClient::Run(const Context& ctx) {
  const auto& logger = client_->Logger();
  Client::BrowserRun browser(*client_, ctx);
  // The random seam lets tests fix r; otherwise the process-wide source is used.
  auto draw = random ? random : ProcessRandom;
  int attempt = 0;
  auto backoff = t_.initialBackoff;
  while (!ctx.done()) {
    if (attempt == 0) {
      logger.info("Connecting to mission room", {F("mission_id", client_->Config().MissionID), F("client_id", clientID_)});
    } else {
      logger.info("Reconnecting to mission room", {F("attempt", attempt), F("backoff", backoff)});
    }
    auto st = connectAndRun(ctx);
    // Cancellation of the run wins over whatever connectAndRun returned, so shutdown never leads
    // to another attempt.
    if (ctx.done()) return Fail(ctx.err());
    // A connection that ended without an error still counts as lost and is retried.
    Error err = st ? Error("connection ended") : st.error();
    if (err.is(ErrorKind::kTokenRefused)) {
      logger.error("🔒 Token expired or invalid, stopping reconnection", {F("error", err)});
      return Fail(err);
    }
    ++attempt;
    logger.warn("Connection lost, will reconnect", {F("error", err), F("attempt", attempt), F("backoff", backoff)});
    // With the default timings the base waits run 1s, 2s, 4s and so on up to 32s, then stay at
    // 60s; r = 0.5 turns a 4s back-off into 4.2s.
    auto wait = JitteredWait(backoff, draw());
    if (onWait) onWait(wait);
    if (ctx.wait_for(wait)) return Fail(ctx.err());
    // Never reset: a room that keeps dropping the runner is not hammered.
    backoff = GrowBackoff(backoff, t_.backoffMultiplier, t_.maxBackoff);
  }
  return Fail(ctx.err());
}

Status MissionClient::connectAndRun(const Context& ctx) {
  const auto& logger = client_->Logger();
  // Reads and writes of this connection use a child context, so ending it leaves the run's context
  // alive for the next attempt.
  Context conn_ctx = ctx.child();
  ScopedCancel cancel_conn(conn_ctx);

  auto url = buildWebSocketURL();
  if (!url) return Fail(Wrap(url.error(), "failed to build WebSocket URL"));
  logger.info("Connecting to WebSocket",
              {F("url", net::RedactURL(*url)), F("insecure_skip_verify", client_->Config().InsecureSkipVerify)});
  DialOptions opts;
  opts.subprotocol = "binary";
  if (client_->Config().InsecureSkipVerify) {
    logger.warn("TLS certificate verification is disabled - use with caution!");
    opts.insecure_skip_verify = true;
  }
  auto dialed = dial(conn_ctx, *url, opts);
  if (!dialed) {
    // A refused token becomes MissionTokenError so Run stops instead of retrying.
    if (dialed.error().is(ErrorKind::kTokenRefused)) return Fail(MissionTokenError());
    return Fail(Wrap(dialed.error(), "failed to connect to WebSocket"));
  }
  std::shared_ptr<Connection> conn = *dialed;
  auto wrapper = std::make_shared<connWrapper>(conn);
  // Published on the Client so the presence senders, which look the connection up through
  // client_->Conn(), write to this one.
  client_->SetConn(wrapper);
  logger.info("✅ Connected to mission room");

  // A failed first announcement is only logged; the next tick retries once presenceInterval has
  // passed.
  if (auto st = sendAwarenessUpdate(conn_ctx); !st) {
    logger.warn("Failed to send initial awareness update", {F("error", st.error())});
  }
  auto result = processMessages(conn_ctx, wrapper);

  // Not tied to the run, so the room hears of the departure during shutdown too.
  Context dctx = Context::Background().with_timeout(t_.disconnectTimeout);
  if (auto st = sendDisconnectAwareness(dctx); !st) {
    logger.debug("Could not send disconnect awareness", {F("error", st.error())});
  }
  (void)conn->Close(kCloseNormal, "");
  logger.info("🔌 Connection closed");
  // The loop's status is returned unchanged, after the disconnect frame and the close.
  return result;
}

Status MissionClient::processMessages(const Context& conn_ctx, const std::shared_ptr<connWrapper>& conn) {
  const auto& logger = client_->Logger();
  logger.info("📡 Listening for messages (with periodic awareness updates)...");
  // The first presence check comes one presenceCheck after the loop starts.
  auto next_tick = SteadyClock::now() + t_.presenceCheck;
  while (true) {
    // The network loop reads the socket all the time; the loop takes the
    // messages from the link's inbox. Ending the context ends a pending read,
    // and the socket stays open for the disconnect frame.
    auto item = conn->ReadUntil(conn_ctx, next_tick);
    // Checked before the item, so a read cut short by cancellation is reported as the context's
    // error and not as a read failure.
    if (conn_ctx.done()) {
      logger.info("Context cancelled, stopping message processing");
      return Fail(conn_ctx.err());
    }
    if (!item) {
      // A nullopt that comes before next_tick is not a tick; the read is simply repeated.
      if (SteadyClock::now() < next_tick) continue;
      // Advancing from the previous deadline, not from now, keeps the checks on a fixed cadence.
      next_tick += t_.presenceCheck;
      tick(conn_ctx);
      continue;
    }
    if (!*item) {
      if (conn_ctx.done()) return Fail(conn_ctx.err());
      logger.error("Failed to read message", {F("error", item->error())});
      return Fail(Wrap(item->error(), "failed to read message"));
    }
    // A message that fails to be handled is logged and skipped; only read errors end the
    // connection.
    if (auto st = handleMessage(conn_ctx, std::move(**item)); !st) {
      logger.error("Failed to handle message", {F("error", st.error())});
    }
  }
}

void MissionClient::tick(const Context& conn_ctx) {
  SteadyClock::time_point last;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Only the timestamp is read under mu_, because the senders take mu_ themselves and a
    // std::mutex cannot be locked twice by one thread.
    last = lastAwareness_;
  }
  // Uses the now seam. With presenceInterval 5s and the last frame 3s ago nothing is sent; at 5s
  // or more a frame goes out.
  if (now() - last < t_.presenceInterval) return;
  if (auto st = sendPeriodicAwareness(conn_ctx); !st) {
    client_->Logger().warn("Failed to send periodic awareness update", {F("error", st.error())});
  }
}

Status MissionClient::handleMessage(const Context& conn_ctx, Message m) {
  // Text messages are only logged and count as handled.
  if (m.kind == MessageKind::kText) {
    client_->Logger().info("📨 Received text message", {F("data", m.data), F("size", m.data.size())});
    return {};
  }
  return client_->HandleBinaryMessage(conn_ctx, std::move(m.data));
}

std::string MissionClient::currentSkillsSignature() const {
  std::vector<std::string> names;
  for (const auto& s : client_->SkillRegistry()->List()) names.push_back(s->Name());
  // Sorting makes the signature independent of registry order: skills b and a give "a,b".
  std::sort(names.begin(), names.end());
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += names[i];
  }
  return out;
}

bool MissionClient::skillsChanged() const {
  // The registry is read before mu_ is taken; only the comparison needs the lock.
  std::string sig = currentSkillsSignature();
  std::lock_guard<std::mutex> lk(mu_);
  return sig != lastSkillsSignature_;
}

Status MissionClient::sendPeriodicAwareness(const Context& ctx) {
  if (skillsChanged()) {
    client_->Logger().info("🔄 Skill set changed since last full awareness update, resending skills map");
    return sendAwarenessUpdate(ctx);
  }
  return sendHeartbeat(ctx);
}

json MissionClient::presenceState() const {
  // The skills map and prompt are read fresh on every call.
  return json{{"prompt", client_->State().Prompt()},
              {"skills", client_->BuildSkillsMap()},
              {"tunnel_url", client_->State().TunnelURL()},
              {"user", PresenceUser()}};
}

Status MissionClient::sendAwarenessUpdate(const Context& ctx) {
  auto conn = client_->Conn();
  if (!conn) return Failf("no active connection");
  // The skills map reads the registry, whose lock comes after mu_.
  std::lock_guard<std::mutex> lk(mu_);
  std::string signature = currentSkillsSignature();
  json state = presenceState();
  // The clock number is taken before the write. A failed write uses up that number and leaves
  // lastAwareness_ and the signature as they were, so the next tick tries again.
  uint64_t clock = ++awarenessClock_;
  std::string frame = ydoc::EncodeAwarenessMessage(static_cast<uint64_t>(clientID_), state, clock);
  Context wctx = ctx.with_timeout(t_.presenceWriteTimeout);
  if (auto st = conn->Write(wctx, MessageKind::kBinary, frame); !st) {
    return Fail(Wrap(st.error(), "failed to send awareness"));
  }
  // Recorded only after a successful write; lastSentState_ then becomes the base of later
  // heartbeats, so they repeat what the room last received.
  lastAwareness_ = now();
  lastSkillsSignature_ = signature;
  size_t skills = client_->SkillRegistry()->size();
  size_t prompt_len = state["prompt"].get_ref<const std::string&>().size();
  lastSentState_ = std::move(state);
  client_->Logger().info("✅ Skills registered via awareness",
                       {F("skill_count", skills), F("client_id", clientID_), F("prompt_length", prompt_len)});
  return {};
}

Status MissionClient::sendHeartbeat(const Context& ctx) {
  auto conn = client_->Conn();
  if (!conn) return Failf("no active connection");
  json state;
  uint64_t clock = 0;
  bool have_state = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (lastSentState_) {
      have_state = true;
      // The state is copied, its user block refreshed and the clock taken while mu_ is held; the
      // write below runs without mu_.
      state = *lastSentState_;
      state["user"] = PresenceUser();
      clock = ++awarenessClock_;
    }
  }
  // Nothing announced yet on any connection: a full update instead.
  if (!have_state) return sendAwarenessUpdate(ctx);
  std::string frame = ydoc::EncodeAwarenessMessage(static_cast<uint64_t>(clientID_), state, clock);
  Context wctx = ctx.with_timeout(t_.presenceWriteTimeout);
  if (auto st = conn->Write(wctx, MessageKind::kBinary, frame); !st) {
    return Fail(Wrap(st.error(), "failed to send heartbeat awareness"));
  }
  // mu_ is taken again only to stamp lastAwareness_ after a successful write.
  std::lock_guard<std::mutex> lk(mu_);
  lastAwareness_ = now();
  return {};
}

Status MissionClient::sendDisconnectAwareness(const Context& ctx) {
  auto conn = client_->Conn();
  if (!conn) return Failf("no active connection");
  std::lock_guard<std::mutex> lk(mu_);
  // The disconnect frame continues the same clock sequence, one above the last frame sent.
  uint64_t clock = ++awarenessClock_;
  std::string frame = ydoc::EncodeDisconnectAwarenessMessage(static_cast<uint64_t>(clientID_), clock);
  // Bounded by the caller's context, which connectAndRun limits to disconnectTimeout instead of
  // presenceWriteTimeout.
  if (auto st = conn->Write(ctx, MessageKind::kBinary, frame); !st) {
    return Fail(Wrap(st.error(), "failed to send disconnect awareness"));
  }
  client_->Logger().info("✅ Disconnect awareness sent", {F("client_id", clientID_)});
  return {};
}

Status RunMission(const Context& ctx, const std::shared_ptr<Client>& c) {
  // Uses the default timings. Each call builds a new MissionClient, so each run draws its own
  // client id and restarts the clock.
  MissionClient m(c);
  return m.Run(ctx);
}

}  // namespace ferrow::client
