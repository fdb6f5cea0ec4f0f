#include "client/runner.h"

#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <climits>
#include <map>
#include <optional>
#include <vector>

#include "base/gotext.h"
#include "base/json.h"
#include "base/log.h"
#include "client/link.h"
#include "net/redact.h"

namespace ferrow::client {

using log::F;
using namespace std::chrono_literals;

namespace {

constexpr const char* kArch = gotext::kGoArch;

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}


// The ping in flight: its outcome, set on the network thread, which then
// ends `wake` so that the loop's pending read returns and sees it.
struct PingState {
  explicit PingState(const Context& conn_ctx) : wake(conn_ctx.child()) {}
  std::mutex mu;
  std::optional<Status> result;
  Context wake;
};

}  // namespace

RunnerClient::RunnerClient(std::shared_ptr<Client> client, std::string version, RunnerTimings timings)
    : client_(std::move(client)), version_(std::move(version)), t_(timings) {}

void RunnerClient::SendTunnelURL(const std::string& url) {
  client_->State().SetTunnelURL(url);
  auto conn = client_->Conn();
  if (!conn) return;  // the next hello carries it
  std::string msg = jsonx::Marshal(json{{"type", "runner.tunnel"}, {"url", url}});
  auto ctx = Context::Background().with_timeout(t_.tunnelNoticeTimeout);
  if (auto st = conn->Write(ctx, MessageKind::kText, msg); !st) {
    client_->Logger().warn("Failed to send runner.tunnel", {F("error", st.error())});
  }
}

Result<std::string> RunnerClient::buildURL() const {
  std::string s = client_->Config().ServerURL;
  if (s.rfind("http://", 0) == 0) {
    s = "ws://" + s.substr(7);
  } else if (s.rfind("https://", 0) == 0) {
    s = "wss://" + s.substr(8);
  } else if (s.rfind("ws://", 0) != 0 && s.rfind("wss://", 0) != 0) {
    s = "wss://" + s;
  }
  auto r = boost::urls::parse_uri(s);
  if (!r) return Failf("invalid server URL: parse {}: {}", net::RedactURL(s), r.error().message());
  boost::urls::url u(*r);
  auto q = ReadQuery(u);
  q["token"] = {client_->State().AuthString()};
  SetQuery(u, q);
  return std::string(u.buffer());
}

Status RunnerClient::Run(const Context& ctx) {
  Client::BrowserRun browser(*client_, ctx);
  auto draw = random ? random : ProcessRandom;
  int attempt = 0;
  auto backoff = t_.initialBackoff;
  while (!ctx.done()) {
    if (attempt > 0) client_->Logger().info("Reconnecting to server", {F("attempt", attempt), F("backoff", backoff)});
    auto start = SteadyClock::now();
    auto st = connectAndRun(ctx);
    if (ctx.done()) return Fail(ctx.err());
    if (SteadyClock::now() - start > t_.backoffReset) {
      attempt = 1;
      backoff = t_.initialBackoff;
    } else {
      ++attempt;
    }
    Error err = st ? Error("connection ended") : st.error();
    client_->Logger().warn("Connection lost, will reconnect",
                         {F("error", err), F("attempt", attempt), F("backoff", backoff)});
    auto wait = JitteredWait(backoff, draw());
    if (onWait) onWait(wait);
    if (ctx.wait_for(wait)) return Fail(ctx.err());
    backoff = GrowBackoff(backoff, t_.backoffMultiplier, t_.maxBackoff);
  }
  return Fail(ctx.err());
}

std::string RunnerClient::helloMessage() {
  const RunState& state = client_->State();
  json hello = {
      {"type", "runner.hello"},
      {"api_key", client_->Config().RunnerKey},
      {"hostname", HostName()},
      {"os", "linux"},
      {"arch", kArch},
      {"version", version_},
      {"skills", client_->BuildSkillsMap()},
      {"prompt", state.Prompt()},
      {"tunnel_url", state.TunnelURL()},
  };
  return jsonx::Marshal(hello);
}

Status RunnerClient::connectAndRun(const Context& ctx) {
  const auto& logger = client_->Logger();
  Context conn_ctx = ctx.child();
  ScopedCancel cancel_conn(conn_ctx);

  auto url = buildURL();
  if (!url) return Fail(url.error());
  logger.info("Connecting to runner endpoint", {F("url", net::RedactURL(*url))});

  DialOptions opts;
  if (client_->Config().InsecureSkipVerify) {
    logger.warn("TLS certificate verification disabled");
    opts.insecure_skip_verify = true;
  }
  auto dialed = dial(conn_ctx, *url, opts);
  if (!dialed) {
    if (dialed.error().is(ErrorKind::kTokenRefused)) {
      return Fail(dialed.error().rewrap("authentication failed: invalid API key (403)"));
    }
    return Fail(Wrap(dialed.error(), "dial failed"));
  }
  std::shared_ptr<Connection> conn = *dialed;
  auto wrapper = std::make_shared<connWrapper>(conn);
  client_->SetConn(wrapper);
  logger.info("✅ Connected to runner endpoint");

  // The ask relay's questions go out on this connection from now on; the
  // first connection creates the skill, so its hello already announces it.
  client_->RegisterAskSkill(
      [wrapper](const Context& c, std::string_view msg) { return wrapper->Write(c, MessageKind::kText, msg); });

  // A tool request that arrives while this loop waits for the next message
  // goes from the network thread to a task at once, saving the hand-over to
  // this thread; anything else, or a request no task takes now, comes here.
  conn->SetFastPath([c = client_.get(), w = wrapper.get(), conn_ctx](Message& m) {
    if (m.kind != MessageKind::kBinary || !c->TrySubmitToolExecute(conn_ctx, m.data)) return false;
    w->touch();
    return true;
  });

  // Every way out: stop the fast path (it points at this frame's objects),
  // end the connection's context (tool replies of this connection now
  // fail), then close with 1000.
  struct Closer {
    const Context& ctx;
    Connection& conn;
    ~Closer() {
      conn.SetFastPath({});
      ctx.cancel();
      (void)conn.Close(kCloseNormal, "");
    }
  } closer{conn_ctx, *conn};

  if (auto st = wrapper->Write(conn_ctx, MessageKind::kText, helloMessage()); !st) {
    return Fail(Wrap(st.error(), "failed to send hello"));
  }

  auto next_tick = SteadyClock::now() + t_.pingInterval;
  std::shared_ptr<PingState> ping;  // the ping in flight
  SteadyClock::time_point pong_deadline;
  while (true) {
    auto until = ping ? std::min(next_tick, pong_deadline) : next_tick;
    auto item = wrapper->ReadUntil(ping ? ping->wake : conn_ctx, until);
    if (conn_ctx.done()) return Fail(conn_ctx.err());
    if (ping) {
      // A read that ended because the pong came took no message.
      if (item && !*item && ping->wake.done()) item.reset();
      std::optional<Status> res;
      {
        std::lock_guard<std::mutex> lk(ping->mu);
        res = ping->result;
      }
      if (res && !*res) return Fail(Wrap(res->error(), "ping failed"));
      if (res) {
        logger.debug("↔ ws ping/pong ok");
        ping.reset();
      } else if (SteadyClock::now() >= pong_deadline) {
        return Fail(Wrap(Context::DeadlineExceeded(), "ping failed"));
      }
    }
    if (!item) {
      if (SteadyClock::now() < next_tick) continue;
      next_tick += t_.pingInterval;
      if (ping) continue;  // the last one is still awaited
      if (wrapper->IsIdle(t_.pingInterval)) {
        // The ping goes to the link itself and does not count as activity.
        ping = std::make_shared<PingState>(conn_ctx);
        pong_deadline = SteadyClock::now() + t_.pongTimeout;
        wrapper->conn().PingAsync([p = ping](Status st) {
          {
            std::lock_guard<std::mutex> lk(p->mu);
            if (p->result) return;
            p->result = std::move(st);
          }
          p->wake.cancel();
        });
      } else {
        logger.debug("↔ ws ping skipped — recent activity");
      }
      continue;
    }
    if (!*item) {
      if (conn_ctx.done()) return Fail(conn_ctx.err());
      return Fail(Wrap(item->error(), "read error"));
    }
    Message& m = **item;
    if (m.kind == MessageKind::kText) {
      handleText(m.data);
    } else if (auto st = client_->HandleBinaryMessage(conn_ctx, std::move(m.data)); !st) {
      logger.error("Failed to handle binary message", {F("error", st.error())});
    }
  }
}

void RunnerClient::handleText(const std::string& data) {
  const auto& logger = client_->Logger();
  auto parsed = jsonx::Parse(data);
  if (!parsed || !parsed->is_object()) {
    Error e = parsed ? Error("json: cannot unmarshal into an object") : parsed.error();
    logger.warn("Invalid JSON from server", {F("error", e)});
    return;
  }
  const json& msg = *parsed;
  for (const char* key : {"type", "runner_id", "token"}) {
    if (auto it = msg.find(key); it != msg.end() && !it->is_string() && !it->is_null()) {
      logger.warn("Invalid JSON from server",
                  {F("error", fmt::format("json: cannot unmarshal {} into field {} of type string", it->type_name(), key))});
      return;
    }
  }
  auto text = [&](const char* key) -> std::string {
    const std::string* s = jsonx::FindString(msg, key);
    return s ? *s : "";
  };
  std::string type = text("type");
  const auto& cfg = client_->Config();
  if (type == "runner.ack") {
    std::string runner_id = text("runner_id");
    logger.info("← runner.ack", {F("runner_id", runner_id)});
    // The runner key becomes the credential of every later dial.
    if (client_->State().AdoptRunnerKey(cfg.RunnerKey) && !runner_id.empty()) {
      // The client's configuration stays as the run started; only the key
      // file learns the runner's id.
      config::Config keyed = cfg;
      if (auto st = keyed.PersistRunnerKey(runner_id); !st) {
        logger.warn("Failed to persist runner key — runner will re-register on next restart", {F("error", st.error())});
      }
    }
  } else if (type == "runner.pong") {
    logger.debug("← runner.pong");
  } else if (type == "runner.ask_progress" || type == "runner.ask_response") {
    client_->HandleAskMessage(type, data);
  } else if (type == "runner.token_refresh") {
    std::string token = text("token");
    if (token.empty()) {
      logger.warn("← runner.token_refresh: missing token");
      return;
    }
    if (cfg.RESTAuthTokenHolder) cfg.RESTAuthTokenHolder->Set(token);
    logger.info("← runner.token_refresh: REST auth token updated");
  } else {
    logger.debug("← unknown text message", {F("type", type)});
  }
}

}  // namespace ferrow::client
