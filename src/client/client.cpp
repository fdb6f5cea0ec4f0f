#include "client/client.h"

#include <algorithm>

#include "base/defer.h"
#include "base/text.h"
#include "skills/workdir.h"

namespace ferrow::client {

using log::F;

ExecutorOptions Client::DefaultTaskOptions() {
  ExecutorOptions o;
  o.max_threads = kMaxClientTasks;
  return o;
}

Client::Client(log::Logger logger, config::Config cfg, std::shared_ptr<skills::Registry> registry,
               ExecutorOptions tasks)
    : cfg_(std::move(cfg)),
      logger_(std::move(logger)),
      registry_(std::move(registry)),
      state_(cfg_),
      tasks_("tool tasks", tasks),
      maxTasks_(std::max<size_t>(1, tasks.max_threads)),
      missionShare_(std::max<size_t>(1, maxTasks_ / kMissionShares)) {}

Client::~Client() {
  StopBrowser();
  missions_.closeAll();
  tasks_.Close();
  tasks_.Wait();
  DetachAskSkill();
  runStops();
  // The skills go before the mission scopes: a shell's background waiters,
  // whose commands the closed scopes have killed, still release their
  // scope, and a registry this client holds last joins them here. (A
  // release that comes later still, from a registry shared elsewhere, finds
  // the scopes' lock alive: the releases share it.)
  registry_.reset();
}

void Client::AtClose(std::function<void()> stop) { stops_.push_back(std::move(stop)); }

void Client::runStops() {
  auto stops = std::move(stops_);
  stops_.clear();
  for (auto& stop : stops) stop();
}

void Client::SetConn(std::shared_ptr<connWrapper> conn) {
  std::lock_guard<std::mutex> lk(mu_);
  conn_ = std::move(conn);
}

std::shared_ptr<connWrapper> Client::Conn() const {
  std::lock_guard<std::mutex> lk(mu_);
  return conn_;
}

Status Client::WriteMessage(const Context& ctx, MessageKind kind, std::string_view data) {
  auto c = Conn();
  if (!c) return Fail(Error(ErrorKind::kClosed, "not connected"));
  return c->Write(ctx, kind, data);
}

size_t Client::RunningTools() const {
  std::lock_guard<std::mutex> lk(toolCancelsMu_);
  return toolCancels_.size();
}

namespace {

// The first bytes of a frame, as the logs show them.
std::string HexPreview(std::string_view frame) { return text::HexEncode(frame.substr(0, 16)); }

}  // namespace

void Client::LogBinaryMessage(std::string_view frame) const {
  if (!logger_.enabled(log::Level::kDebug)) return;
  logger_.debug("📦 Processing binary message", {F("message_type", static_cast<uint8_t>(frame[0])),
                                                F("size", frame.size()), F("hex_preview", HexPreview(frame))});
}

void Client::LogToolExecute(std::string_view frame) const {
  logger_.info("🔧 Tool execution request received", {F("size", frame.size())});
}

Status Client::HandleBinaryMessage(const Context& conn_ctx, std::string frame) {
  if (frame.empty()) {
    logger_.debug("📭 Received empty binary message");
    return {};
  }
  auto type = static_cast<uint8_t>(frame[0]);
  LogBinaryMessage(frame);
  switch (type) {
    case FrameSync:
      logger_.debug("🔄 Received SYNC message", {F("size", frame.size())});
      return {};
    case FrameAwareness:
      logger_.debug("👁️ Received AWARENESS message", {F("size", frame.size())});
      return {};
    case FrameToolExecute:
      LogToolExecute(frame);
      return SubmitToolExecute(conn_ctx, std::move(frame));
    case FrameCommand:
      return HandleCommand(conn_ctx, frame);
    case FrameCDPRequest: {
      auto f = std::make_shared<std::string>(std::move(frame));
      if (auto st = tasks_.Submit([this, conn_ctx, f] { HandleCDPRequest(conn_ctx, *f); }); !st) {
        logger_.error("❌ CDP request refused", {F("error", st.error())});
        RefuseCDPRequest(conn_ctx, *f, st.error());
      }
      return {};
    }
    case FrameToolCancel:
      return HandleToolCancel(conn_ctx, frame);
    default:
      logger_.warn("❓ Unknown binary message type",
                  {F("message_type", type), F("size", frame.size()), F("hex_preview", HexPreview(frame))});
      return {};
  }
}

namespace {

struct ToolRequest {
  std::string ToolID, SkillName, ToolName, MissionID;
  json Arguments = json::object();
};

// Decodes a text field the way a typed decoder would: absent or null leaves
// it empty, another type is an error.
Status DecodeText(const json& obj, const char* key, std::string* out, const char* record) {
  const json* v = jsonx::Find(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) {
    return Failf("json: cannot unmarshal {} into Go struct field {}.{} of type string", jsonx::KindName(*v), record, key);
  }
  *out = v->get<std::string>();
  return {};
}

Result<json> DecodeObject(std::string_view payload, const char* record) {
  auto j = jsonx::Parse(payload);
  if (!j) return j;
  if (!j->is_object()) return Failf("json: cannot unmarshal {} into Go value of type client.{}", jsonx::KindName(*j), record);
  return j;
}

Result<ToolRequest> DecodeToolRequest(std::string_view payload) {
  auto j = DecodeObject(payload, "ToolRequest");
  if (!j) return Fail(j.error());
  ToolRequest r;
  for (auto [key, out] : {std::pair{"tool_id", &r.ToolID}, std::pair{"skill_name", &r.SkillName},
                          std::pair{"tool_name", &r.ToolName}, std::pair{"mission_id", &r.MissionID}}) {
    if (auto st = DecodeText(*j, key, out, "ToolRequest"); !st) return Fail(st.error());
  }
  if (const json* a = jsonx::Find(*j, "arguments"); a != nullptr && !a->is_null()) {
    if (!a->is_object()) {
      return Failf("json: cannot unmarshal {} into Go struct field ToolRequest.arguments of type map[string]interface {{}}",
                   jsonx::KindName(*a));
    }
    r.Arguments = std::move((*j)["arguments"]);
  }
  return r;
}

// The mission a request belongs to: its own "mission_id", else the
// configured mission, else an argument "mission_id" that is a non-empty text.
std::string EffectiveMissionID(const ToolRequest& req, const std::string& configured) {
  if (!req.MissionID.empty()) return req.MissionID;
  if (!configured.empty()) return configured;
  if (const std::string* m = jsonx::FindString(req.Arguments, "mission_id"); m && !m->empty()) return *m;
  return "";
}

// A request for a skill this runner lacks is left to the runner that has it.
void LogSkillNotFound(const log::Logger& logger, const std::string& mission, const ToolRequest& req) {
  logger.info("⏭️ Skill not found — ignoring (another runner will handle)",
              {F("mission_id", mission), F("skill_name", req.SkillName), F("tool_id", req.ToolID)});
}

}  // namespace

bool Client::TrySubmitToolExecute(const Context& conn_ctx, std::string& frame) {
  if (frame.empty() || static_cast<uint8_t>(frame[0]) != FrameToolExecute || conn_ctx.done()) return false;
  auto f = std::make_shared<std::string>(std::move(frame));
  // The task writes the lines the read loop writes for a request it hands
  // over, so the network thread never waits on the log.
  auto st = tasks_.Submit([this, conn_ctx, f] {
    LogBinaryMessage(*f);
    LogToolExecute(*f);
    (void)HandleToolExecute(conn_ctx, *f);
  });
  if (st) return true;
  frame = std::move(*f);
  return false;
}

Status Client::SubmitToolExecute(const Context& conn_ctx, std::string frame) {
  auto f = std::make_shared<std::string>(std::move(frame));
  auto st = tasks_.Submit([this, conn_ctx, f] { (void)HandleToolExecute(conn_ctx, *f); });
  if (st) return {};
  // No task for it: the platform hears so at once, when the request names
  // its tool id and a skill of this runner. A malformed request has no id
  // to answer; a skill this runner lacks belongs to another runner of the
  // mission, which answers it, so it is dropped as it is when a task runs.
  std::string tool_id;
  if (auto payload = ReadPayload(*f); payload && !payload->truncated) {
    if (auto req = DecodeToolRequest(payload->bytes)) {
      if (auto skill = registry_->Resolve(req->SkillName, req->ToolName);
          !skill && skill.error().is(ErrorKind::kSkillNotFound)) {
        LogSkillNotFound(logger_, EffectiveMissionID(*req, cfg_.MissionID), *req);
        return {};
      }
      tool_id = req->ToolID;
    }
  }
  logger_.error("❌ Tool request refused", {F("error", st.error()), F("tool_id", tool_id)});
  if (tool_id.empty()) return Fail(st.error());
  if (auto sent = SendToolError(conn_ctx, tool_id, st.error().message()); !sent) return sent;
  return {};
}

// --- The tool request pipeline ---
//
// decode -> mission -> preparers -> run -> reply. Decoding happens before
// there is a tool id to answer; from the mission step on, one ToolReply
// settles the request's answer exactly once.

// What the steps after decoding share: the request, its mission and the
// context the tool will run in, which each preparer extends.
struct Client::ToolCall {
  ToolRequest req;
  std::string mission;
  Context ctx;
};

// The one answer of a tool request. Every path settles it once, with a
// result, an error text, or the deliberate silence for a skill of another
// runner; a path that ends without settling it (a new return that forgets
// its answer, an exception out of a skill) gets kToolDroppedError, so the
// platform never waits for an answer that cannot come.
class Client::ToolReply {
 public:
  ToolReply(Client& c, const Context& conn_ctx, std::string tool_id)
      : c_(c), conn_ctx_(conn_ctx), tool_id_(std::move(tool_id)) {}
  ToolReply(const ToolReply&) = delete;
  ToolReply& operator=(const ToolReply&) = delete;
  ~ToolReply() {
    if (settled_) return;
    // Runs while unwinding too: nothing may escape.
    try {
      c_.logger_.error("❌ Tool request ended without an answer", {F("tool_id", tool_id_)});
      (void)c_.SendToolError(conn_ctx_, tool_id_, std::string(kToolDroppedError));
    } catch (...) {
    }
  }

  Status Answer(const skills::Blocks& blocks) {
    settled_ = true;
    return c_.SendToolResponse(conn_ctx_, tool_id_, blocks);
  }
  Status AnswerError(const std::string& message) {
    settled_ = true;
    return c_.SendToolError(conn_ctx_, tool_id_, message);
  }
  // No answer at all: the skill belongs to another runner, which answers.
  Status LeaveToOtherRunner() {
    settled_ = true;
    return {};
  }

 private:
  Client& c_;
  const Context& conn_ctx_;
  std::string tool_id_;
  bool settled_ = false;
};

// The tool's entry in the table of running tools, which a cancel frame
// looks up; the entry goes, and the tool's context ends, with this object.
// Each entry carries a cookie, so a finished request never removes the
// entry of a newer request that reused its tool id.
class Client::RunningTool {
 public:
  RunningTool(Client& c, std::string tool_id, Context ctx) : c_(c), id_(std::move(tool_id)), ctx_(std::move(ctx)) {
    std::lock_guard<std::mutex> lk(c_.toolCancelsMu_);
    cookie_ = c_.nextCookie_++;
    c_.toolCancels_[id_] = ToolCancel{cookie_, ctx_};
  }
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;
  ~RunningTool() {
    ctx_.cancel();
    std::lock_guard<std::mutex> lk(c_.toolCancelsMu_);
    auto it = c_.toolCancels_.find(id_);
    if (it != c_.toolCancels_.end() && it->second.cookie == cookie_) c_.toolCancels_.erase(it);
  }
  const Context& ctx() const { return ctx_; }

 private:
  Client& c_;
  std::string id_;
  Context ctx_;
  uint64_t cookie_ = 0;
};

namespace {

// The decoding step: a frame that fails here has no tool id to answer, so
// its error goes back to the read loop (and its log) only.
Result<ToolRequest> DecodeToolExecute(const log::Logger& logger, std::string_view frame) {
  if (frame.size() < 5) {
    logger.error("❌ Tool request too short", {F("size", frame.size())});
    return Failf("invalid tool request: too short");
  }
  auto payload = ReadPayload(frame);
  if (!payload) {
    logger.error("❌ Failed to read payload length varint", {F("error", payload.error())});
    return Fail(Wrap(payload.error(), "failed to read payload length"));
  }
  if (payload->truncated) {
    logger.error("❌ Tool request payload truncated", {F("data_size", frame.size()), F("expected_size", payload->end)});
    return Failf("invalid tool request: payload truncated");
  }
  logger.info("📦 Tool request payload", {F("size", payload->bytes.size()), F("payload", payload->bytes)});
  auto req = DecodeToolRequest(payload->bytes);
  if (!req) {
    logger.error("❌ Failed to parse tool request JSON", {F("error", req.error()), F("payload", payload->bytes)});
    return Fail(Wrap(req.error(), "failed to parse tool request"));
  }
  logger.info("🔧 Executing", {F("tool_id", req->ToolID), F("skill", req->SkillName), F("tool", req->ToolName),
                               F("mission_id", req->MissionID)});
  return req;
}

}  // namespace

Status Client::prepareOverlay(ToolCall& call) {
  if (!overlays_) return {};
  if (call.mission.empty()) {
    logger_.warn("Overlay enabled but mission_id is empty — skipping overlay for this tool call",
                {F("skill", call.req.SkillName)});
    return {};
  }
  auto ov = overlays_->GetOrCreate(call.mission);
  if (!ov) {
    logger_.error("Failed to create overlay for mission", {F("mission_id", call.mission), F("error", ov.error())});
    return Failf("overlay setup failed for mission {}: {}", call.mission, ov.error().message());
  }
  call.ctx = skills::WithOverlay(call.ctx, *ov);
  logger_.info("🗂️ Overlay context injected", {F("mission_id", call.mission), F("merged", (*ov)->MergedDir),
                                              F("skill", call.req.SkillName), F("tool_id", call.req.ToolID)});
  return {};
}

Status Client::prepareWorktree(ToolCall& call) {
  if (!worktrees_ || call.mission.empty()) return {};
  auto wt = worktrees_->GetOrCreate(call.mission);
  if (!wt) {
    logger_.error("Failed to create worktree for mission", {F("mission_id", call.mission), F("error", wt.error())});
    return Failf("worktree setup failed for mission {}: {}", call.mission, wt.error().message());
  }
  call.ctx = skills::WithWorktree(call.ctx, *wt);
  logger_.info("🌿 Worktree context injected", {F("mission_id", call.mission), F("worktree", (*wt)->WorktreeDir),
                                              F("branch", (*wt)->Branch), F("skill", call.req.SkillName)});
  return {};
}

// A browser context that cannot be made is logged and the tool runs without
// it: only the browser skills need one, and they say so themselves.
Status Client::prepareBrowserContext(ToolCall& call) {
  if (!browserContexts_ || call.mission.empty()) return {};
  auto bc = browserContexts_->GetOrCreateContext(call.mission);
  if (!bc) {
    logger_.warn("Failed to create browser context", {F("mission_id", call.mission), F("error", bc.error())});
    return {};
  }
  call.ctx = skills::WithBrowserContext(call.ctx, *bc);
  return {};
}

Status Client::HandleToolExecute(const Context& conn_ctx, std::string_view frame) {
  auto req = DecodeToolExecute(logger_, frame);
  if (!req) return Fail(req.error());
  ToolReply reply(*this, conn_ctx, req->ToolID);

  // Mission: the request's scope, which lives as long as the tool runs.
  ToolCall call{std::move(*req), "", Context()};
  call.mission = EffectiveMissionID(call.req, cfg_.MissionID);
  if (!call.mission.empty()) call.req.Arguments["mission_id"] = call.mission;
  if (!call.req.ToolID.empty()) call.req.Arguments["tool_call_id"] = call.req.ToolID;
  auto held = missions_.acquireCall(call.mission, missionShare_);
  if (!held) return refuseOverShare(call, reply);
  auto& scope = *held;
  Defer release_scope([&scope] { scope.release(); });
  call.ctx = skills::WithMissionScope(scope.ctx, skills::MissionScope{scope.ctx, true, scope.track, scope.cage});
  if (!call.mission.empty()) call.ctx = skills::WithMissionID(call.ctx, call.mission);

  // Preparers, in order: each extends the context, or stops the request
  // with the error text its answer carries.
  for (auto prepare : {&Client::prepareOverlay, &Client::prepareWorktree, &Client::prepareBrowserContext}) {
    if (auto st = (this->*prepare)(call); !st) return reply.AnswerError(st.error().message());
  }

  // Run, under the tool's own cancel scope.
  RunningTool running(*this, call.req.ToolID, call.ctx.child());
  auto result = registry_->Execute(running.ctx(), call.req.SkillName, call.req.ToolName, call.req.Arguments);

  // Reply.
  if (!result) {
    if (result.error().is(ErrorKind::kSkillNotFound)) {
      LogSkillNotFound(logger_, call.mission, call.req);
      return reply.LeaveToOtherRunner();
    }
    logger_.error("❌ Tool execution error", {F("error", result.error()), F("mission_id", call.mission),
                                             F("skill_name", call.req.SkillName), F("tool_id", call.req.ToolID)});
    return reply.AnswerError(result.error().message());
  }
  logger_.info("✅ Tool execution successful", {F("mission_id", call.mission), F("skill_name", call.req.SkillName),
                                               F("tool_id", call.req.ToolID), F("result_blocks", result->size())});
  return reply.Answer(*result);
}

// A call of a mission that already runs its share of the tool tasks: a
// skill of this runner's is answered with the reason, one of another
// runner's is left to it, as ever.
Status Client::refuseOverShare(const ToolCall& call, ToolReply& reply) {
  if (auto skill = registry_->Resolve(call.req.SkillName, call.req.ToolName);
      !skill && skill.error().is(ErrorKind::kSkillNotFound)) {
    LogSkillNotFound(logger_, call.mission, call.req);
    return reply.LeaveToOtherRunner();
  }
  std::string why = fmt::format(
      "{} {} tool calls, {} share of the runner's {}: this call did not run; try again when one has ended",
      call.mission.empty() ? "the calls without a mission already run" : "mission " + call.mission + " already runs",
      missionShare_, call.mission.empty() ? "their" : "its", maxTasks_);
  logger_.error("❌ Tool request refused", {F("error", why), F("mission_id", call.mission), F("tool_id", call.req.ToolID)});
  return reply.AnswerError(why);
}

Status Client::HandleToolCancel(const Context& conn_ctx, std::string_view frame) {
  if (frame.size() < 2) return Failf("invalid tool cancel: too short");
  auto payload = ReadPayload(frame);
  if (!payload) return Fail(Wrap(payload.error(), "failed to read payload length"));
  if (payload->truncated) return Failf("invalid tool cancel: payload truncated");
  auto j = DecodeObject(payload->bytes, "ToolCancel");
  if (!j) return Fail(Wrap(j.error(), "failed to parse tool cancel JSON"));
  std::string tool_id;
  if (auto st = DecodeText(*j, "tool_id", &tool_id, "ToolCancel"); !st) {
    return Fail(Wrap(st.error(), "failed to parse tool cancel JSON"));
  }
  logger_.info("🛑 Tool cancel received", {F("tool_id", tool_id)});
  std::optional<Context> target;
  {
    std::lock_guard<std::mutex> lk(toolCancelsMu_);
    if (auto it = toolCancels_.find(tool_id); it != toolCancels_.end()) target = it->second.ctx;
  }
  if (target) {
    target->cancel();
    logger_.info("🛑 Tool context cancelled", {F("tool_id", tool_id)});
  } else {
    logger_.warn("🛑 Tool cancel: no active tool found", {F("tool_id", tool_id)});
  }
  return SendToolError(conn_ctx, tool_id, "tool execution cancelled");
}

Status Client::HandleCommand(const Context&, std::string_view frame) {
  if (frame.size() < 5) return Failf("command message too short: {} bytes", frame.size());
  auto b = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(frame[i])); };
  uint64_t len = (b(1) << 24) | (b(2) << 16) | (b(3) << 8) | b(4);
  if (frame.size() < 5 + len) return Failf("command payload truncated: have {}, need {}", frame.size(), 5 + len);
  auto j = DecodeObject(frame.substr(5, static_cast<size_t>(len)), "Command");
  if (!j) return Fail(Wrap(j.error(), "failed to parse command JSON"));
  std::string command, mission;
  if (auto st = DecodeText(*j, "command", &command, "Command"); !st) return Fail(Wrap(st.error(), "failed to parse command JSON"));
  if (auto st = DecodeText(*j, "mission_id", &mission, "Command"); !st) {
    return Fail(Wrap(st.error(), "failed to parse command JSON"));
  }
  logger_.info("📢 Received command", {F("command", command)});
  if (command == "STOP") {
    if (mission.empty()) mission = cfg_.MissionID;
    if (mission.empty()) {
      logger_.warn("🛑 STOP command without mission_id — ignored");
      return {};
    }
    logger_.info("🛑 STOP command — cancelling mission tool executions", {F("mission_id", mission)});
    missions_.cancel(mission);
    return {};
  }
  logger_.warn("Unknown command", {F("command", command)});
  return {};
}

Status Client::SendToolResponse(const Context& ctx, const std::string& tool_id, const skills::Blocks& blocks) {
  std::string payload;
  size_t hint = 32 + tool_id.size();
  for (const auto& b : blocks) hint += b.Text.size() + b.Data.size() + 64;
  payload.reserve(hint);
  payload += "{\"result\":";
  if (blocks.empty()) {
    payload += "null";
  } else {
    payload += '[';
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (i) payload += ',';
      skills::AppendBlockJSON(payload, blocks[i]);
    }
    payload += ']';
  }
  payload += ",\"tool_id\":";
  jsonx::AppendString(payload, tool_id);
  payload += '}';
  std::string frame = BuildFrame(FrameToolResult, payload);
  logger_.info("📤 Sending tool response", {F("size", frame.size())});
  auto st = WriteMessage(ctx, MessageKind::kBinary, frame);
  if (!st) return Fail(Wrap(st.error(), "failed to send response"));
  return {};
}

Status Client::SendToolError(const Context& ctx, const std::string& tool_id, const std::string& message) {
  std::string payload = "{\"error\":";
  jsonx::AppendString(payload, message);
  payload += ",\"tool_id\":";
  jsonx::AppendString(payload, tool_id);
  payload += '}';
  return WriteMessage(ctx, MessageKind::kBinary, BuildFrame(FrameToolResult, payload));
}

Status Client::SendToolProgress(const Context& ctx, const std::string& tool_id) {
  std::string payload = "{\"tool_id\":";
  jsonx::AppendString(payload, tool_id);
  payload += '}';
  logger_.debug("📤 Sending tool progress", {F("tool_id", tool_id)});
  return WriteMessage(ctx, MessageKind::kBinary, BuildFrame(FrameToolProgress, payload));
}

}  // namespace ferrow::client
