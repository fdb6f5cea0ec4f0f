#pragma once
// The ask relay: turns a tool request into a "runner.ask" text message on the
// runner connection, waits for the platform's "runner.ask_response" and
// returns its answer, keeping the asking tool call alive with progress frames
// while it waits.
//
// Thread rule: Execute runs in the task of its tool request; ResolveResponse
// and NotifyProgress are called from the connection loop and never block it.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "skills/skill.h"

namespace ferrow::skills {

// One MCP tool this runner offers, sent with every question.
struct McpToolDef {
  std::string SkillGroup;
  std::string Name;
  std::string Description;
  json InputSchema;
};

// How often a waiting ask sends a progress frame for its tool call, so the
// platform sees the call alive.
inline constexpr std::chrono::milliseconds kAskHeartbeatInterval{30000};
// Bound on one progress frame sent for a platform notice: the send runs in a
// task of its own, and a half-dead connection must not keep it forever.
inline constexpr std::chrono::milliseconds kAskProgressSendTimeout{10000};

class AskSkill : public Skill {
 public:
  using SendTextFn = std::function<Status(const Context&, std::string_view)>;
  using SendProgressFn = std::function<Status(const Context&, const std::string& tool_id)>;
  using McpToolsFn = std::function<std::vector<McpToolDef>()>;
  // Runs a short task off the connection loop (the client's executor); an
  // error when no task can run now.
  using SubmitFn = std::function<Status(std::function<void()>)>;

  AskSkill(log::Logger logger, SendTextFn send_text, McpToolsFn mcp_tools);
  ~AskSkill() override;

  std::string Description() const override;
  Result<Blocks> Execute(const Context& ctx, const Args& args) override;
  std::string Name() const override { return "ask"; }
  json Schema() const override;

  void SetSendText(SendTextFn fn);
  void SetSendProgress(SendProgressFn fn);
  void SetMissionID(std::string id);
  // Where progress frames of platform notices are sent from. Without one,
  // notices only reach the waiting ask and send no frame.
  void SetSubmit(SubmitFn fn);

  // Delivers the platform's answer to the waiting Execute; the first answer
  // wins, later ones and those for asks that ended are logged and dropped.
  void ResolveResponse(const std::string& ask_id, const std::string& answer, int64_t rounds, bool partial,
                       const std::string& error_text);
  // A progress notice of the platform: one progress frame for the asking
  // tool call, sent from a task of the submit function's executor (whose
  // owner joins it); a notice that finds no free task is logged and dropped.
  void NotifyProgress(const std::string& ask_id);

  // For tests.
  void SetHeartbeatInterval(std::chrono::milliseconds d) { heartbeat_ = d; }
  size_t PendingAsks() const;

 private:
  struct Ask;
  std::string newAskID();

  log::Logger logger_;
  mutable std::mutex mu_;  // guards the functions and the default mission id
  SendTextFn sendText_;
  SendProgressFn sendProgressFn_;
  std::string missionID_;
  McpToolsFn mcpToolsFn_;
  SubmitFn submit_;

  mutable std::mutex asksMu_;  // guards asks_ and the id stamp
  std::map<std::string, std::shared_ptr<Ask>> asks_;
  int64_t lastStamp_ = 0;

  std::chrono::milliseconds heartbeat_ = kAskHeartbeatInterval;
};

// The answer text of a "runner.ask_response": {"error":...} when the
// platform reports an error, else {"answer":...,"partial":...,"rounds":...}.
std::string AskAnswerText(const std::string& answer, int64_t rounds, bool partial, const std::string& error_text);

}  // namespace ferrow::skills
