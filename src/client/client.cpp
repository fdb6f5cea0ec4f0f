#include "client/client.h"

#include <algorithm>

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
    : Config(std::move(cfg)),
      Logger(std::move(logger)),
      SkillRegistry(std::move(registry)),
      tasks_("tool tasks", std::move(tasks)) {}

Client::~Client() {
  StopBrowser();
  missions_.closeAll();
  tasks_.Close();
  tasks_.Wait();
  DetachAskSkill();
  StopMCPServers();
  // The skills go before the mission scopes: a shell's background waiters,
  // whose commands the closed scopes have killed, still release their
  // scope, and a registry this client holds last joins them here. (A
  // release that comes later still, from a registry shared elsewhere, finds
  // the scopes' lock alive: the releases share it.)
  SkillRegistry.reset();
}

void Client::SetConn(std::shared_ptr<connWrapper> conn) {
  std::lock_guard<std::mutex> lk(Mu);
  conn_ = std::move(conn);
}

std::shared_ptr<connWrapper> Client::Conn() const {
  std::lock_guard<std::mutex> lk(Mu);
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
  if (!Logger.enabled(log::Level::kDebug)) return;
  Logger.debug("📦 Processing binary message", {F("message_type", static_cast<uint8_t>(frame[0])),
                                                F("size", frame.size()), F("hex_preview", HexPreview(frame))});
}

void Client::LogToolExecute(std::string_view frame) const {
  Logger.info("🔧 Tool execution request received", {F("size", frame.size())});
}

Status Client::HandleBinaryMessage(const Context& conn_ctx, std::string frame) {
  if (frame.empty()) {
    Logger.debug("📭 Received empty binary message");
    return {};
  }
  auto type = static_cast<uint8_t>(frame[0]);
  LogBinaryMessage(frame);
  switch (type) {
    case FrameSync:
      Logger.debug("🔄 Received SYNC message", {F("size", frame.size())});
      return {};
    case FrameAwareness:
      Logger.debug("👁️ Received AWARENESS message", {F("size", frame.size())});
      return {};
    case FrameToolExecute:
      LogToolExecute(frame);
      return SubmitToolExecute(conn_ctx, std::move(frame));
    case FrameCommand:
      return HandleCommand(conn_ctx, frame);
    case FrameCDPRequest: {
      auto f = std::make_shared<std::string>(std::move(frame));
      if (auto st = tasks_.Submit([this, conn_ctx, f] { HandleCDPRequest(conn_ctx, *f); }); !st) {
        Logger.error("❌ CDP request refused", {F("error", st.error())});
        RefuseCDPRequest(conn_ctx, *f, st.error());
      }
      return {};
    }
    case FrameToolCancel:
      return HandleToolCancel(conn_ctx, frame);
    default:
      Logger.warn("❓ Unknown binary message type",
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
      if (auto skill = SkillRegistry->Resolve(req->SkillName, req->ToolName);
          !skill && skill.error().is(ErrorKind::kSkillNotFound)) {
        LogSkillNotFound(Logger, EffectiveMissionID(*req, Config.MissionID), *req);
        return {};
      }
      tool_id = req->ToolID;
    }
  }
  Logger.error("❌ Tool request refused", {F("error", st.error()), F("tool_id", tool_id)});
  if (tool_id.empty()) return Fail(st.error());
  if (auto sent = SendToolError(conn_ctx, tool_id, st.error().message()); !sent) return sent;
  return {};
}

Status Client::HandleToolExecute(const Context& conn_ctx, std::string_view frame) {
  if (frame.size() < 5) {
    Logger.error("❌ Tool request too short", {F("size", frame.size())});
    return Failf("invalid tool request: too short");
  }
  auto payload = ReadPayload(frame);
  if (!payload) {
    Logger.error("❌ Failed to read payload length varint", {F("error", payload.error())});
    return Fail(Wrap(payload.error(), "failed to read payload length"));
  }
  if (payload->truncated) {
    Logger.error("❌ Tool request payload truncated", {F("data_size", frame.size()), F("expected_size", payload->end)});
    return Failf("invalid tool request: payload truncated");
  }
  Logger.info("📦 Tool request payload", {F("size", payload->bytes.size()), F("payload", payload->bytes)});
  auto req = DecodeToolRequest(payload->bytes);
  if (!req) {
    Logger.error("❌ Failed to parse tool request JSON", {F("error", req.error()), F("payload", payload->bytes)});
    return Fail(Wrap(req.error(), "failed to parse tool request"));
  }
  Logger.info("🔧 Executing", {F("tool_id", req->ToolID), F("skill", req->SkillName), F("tool", req->ToolName),
                               F("mission_id", req->MissionID)});

  std::string mission = EffectiveMissionID(*req, Config.MissionID);
  if (!mission.empty()) req->Arguments["mission_id"] = mission;
  if (!req->ToolID.empty()) req->Arguments["tool_call_id"] = req->ToolID;

  auto scope = missions_.acquire(mission);
  struct ReleaseOnExit {
    std::function<void()> f;
    ~ReleaseOnExit() { f(); }
  } release_guard{scope.release};

  Context ctx = skills::WithMissionScope(scope.ctx, skills::MissionScope{scope.ctx, true, scope.track, scope.cage});
  if (!mission.empty()) ctx = skills::WithMissionID(ctx, mission);
  if (OverlayMgr) {
    if (mission.empty()) {
      Logger.warn("Overlay enabled but mission_id is empty — skipping overlay for this tool call",
                  {F("skill", req->SkillName)});
    } else {
      auto ov = OverlayMgr->GetOrCreate(mission);
      if (!ov) {
        Logger.error("Failed to create overlay for mission", {F("mission_id", mission), F("error", ov.error())});
        return SendToolError(conn_ctx, req->ToolID,
                             fmt::format("overlay setup failed for mission {}: {}", mission, ov.error().message()));
      }
      ctx = skills::WithOverlay(ctx, *ov);
      Logger.info("🗂️ Overlay context injected", {F("mission_id", mission), F("merged", (*ov)->MergedDir),
                                                  F("skill", req->SkillName), F("tool_id", req->ToolID)});
    }
  }
  if (WorktreeMgr && !mission.empty()) {
    auto wt = WorktreeMgr->GetOrCreate(mission);
    if (!wt) {
      Logger.error("Failed to create worktree for mission", {F("mission_id", mission), F("error", wt.error())});
      return SendToolError(conn_ctx, req->ToolID,
                           fmt::format("worktree setup failed for mission {}: {}", mission, wt.error().message()));
    }
    ctx = skills::WithWorktree(ctx, *wt);
    Logger.info("🌿 Worktree context injected", {F("mission_id", mission), F("worktree", (*wt)->WorktreeDir),
                                                F("branch", (*wt)->Branch), F("skill", req->SkillName)});
  }
  if (BrowserContexts && !mission.empty()) {
    auto bc = BrowserContexts->GetOrCreateContext(mission);
    if (!bc) {
      Logger.warn("Failed to create browser context", {F("mission_id", mission), F("error", bc.error())});
    } else {
      ctx = skills::WithBrowserContext(ctx, *bc);
    }
  }

  // The tool's own cancel scope, recorded under its id. Each entry carries a
  // cookie, so a finished request never removes the entry of a newer request
  // that reused its tool id.
  Context tool_ctx = ctx.child();
  uint64_t cookie;
  {
    std::lock_guard<std::mutex> lk(toolCancelsMu_);
    cookie = nextCookie_++;
    toolCancels_[req->ToolID] = ToolCancel{cookie, tool_ctx};
  }
  struct CancelOnExit {
    Client* c;
    const std::string& id;
    uint64_t cookie;
    Context ctx;
    ~CancelOnExit() {
      ctx.cancel();
      std::lock_guard<std::mutex> lk(c->toolCancelsMu_);
      auto it = c->toolCancels_.find(id);
      if (it != c->toolCancels_.end() && it->second.cookie == cookie) c->toolCancels_.erase(it);
    }
  } cancel_guard{this, req->ToolID, cookie, tool_ctx};

  auto result = SkillRegistry->Execute(tool_ctx, req->SkillName, req->ToolName, req->Arguments);
  if (!result) {
    if (result.error().is(ErrorKind::kSkillNotFound)) {
      LogSkillNotFound(Logger, mission, *req);
      return {};
    }
    Logger.error("❌ Tool execution error", {F("error", result.error()), F("mission_id", mission),
                                             F("skill_name", req->SkillName), F("tool_id", req->ToolID)});
    return SendToolError(conn_ctx, req->ToolID, result.error().message());
  }
  Logger.info("✅ Tool execution successful", {F("mission_id", mission), F("skill_name", req->SkillName),
                                               F("tool_id", req->ToolID), F("result_blocks", result->size())});
  return SendToolResponse(conn_ctx, req->ToolID, *result);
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
  Logger.info("🛑 Tool cancel received", {F("tool_id", tool_id)});
  std::optional<Context> target;
  {
    std::lock_guard<std::mutex> lk(toolCancelsMu_);
    if (auto it = toolCancels_.find(tool_id); it != toolCancels_.end()) target = it->second.ctx;
  }
  if (target) {
    target->cancel();
    Logger.info("🛑 Tool context cancelled", {F("tool_id", tool_id)});
  } else {
    Logger.warn("🛑 Tool cancel: no active tool found", {F("tool_id", tool_id)});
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
  Logger.info("📢 Received command", {F("command", command)});
  if (command == "STOP") {
    if (mission.empty()) mission = Config.MissionID;
    if (mission.empty()) {
      Logger.warn("🛑 STOP command without mission_id — ignored");
      return {};
    }
    Logger.info("🛑 STOP command — cancelling mission tool executions", {F("mission_id", mission)});
    missions_.cancel(mission);
    return {};
  }
  Logger.warn("Unknown command", {F("command", command)});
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
  Logger.info("📤 Sending tool response", {F("size", frame.size())});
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
  Logger.debug("📤 Sending tool progress", {F("tool_id", tool_id)});
  return WriteMessage(ctx, MessageKind::kBinary, BuildFrame(FrameToolProgress, payload));
}

}  // namespace ferrow::client
