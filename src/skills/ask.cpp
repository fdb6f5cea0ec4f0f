/*
 * Relays an ask: Execute registers an Ask record under a fresh id, sends a "runner.ask" JSON
 * message through the send-text function, and then waits on the record's condition variable until
 * ResolveResponse stores an answer, the context is cancelled, or a heartbeat is due.
 * ResolveResponse and NotifyProgress find the record by id under asksMu_ and then touch it only
 * under its own mutex, held briefly. The injected functions and the default mission are copied
 * under mu_ before use, so the setters may replace them while a call runs. Records are shared by
 * pointer, so a cancel callback or a late lookup still holding one stays valid after Execute
 * erased it from the map.
 */
#include "skills/ask.h"

#include <condition_variable>
#include <optional>

#include "base/defer.h"
#include "base/text.h"
#include "skills/workdir.h"

namespace ferrow::skills {

using log::F;

// One record per waiting Execute; answer, progress and cancelled are guarded by mu, while toolID
// is written before registration and only read afterwards.
struct AskSkill::Ask {
  std::mutex mu;
  std::condition_variable cv;
  // Set at most once, and only while cancelled is still false.
  std::optional<std::string> answer;  // the response channel: one answer at most
  // Notices received since Execute last looked, capped at kMaxPendingProgress; Execute only ever
  // resets it to zero.
  int progress = 0;                   // pending progress notices (at most 8)
  // Set by the cancel callback; once true, ResolveResponse drops any answer.
  bool cancelled = false;
  std::string toolID;
};

namespace {
constexpr int kMaxPendingProgress = 8;
}

AskSkill::AskSkill(log::Logger logger, SendTextFn send_text, McpToolsFn mcp_tools)
    : logger_(std::move(logger)), sendText_(std::move(send_text)), mcpToolsFn_(std::move(mcp_tools)) {}

AskSkill::~AskSkill() = default;

std::string AskSkill::Description() const {
  return "Delegate exploratory questions about the codebase to a Haiku sub-agent that runs on the server. "
         "The sub-agent autonomously calls read-only tools (read_file, grep (RE2 syntax: use | not \\| for "
         "alternation), find_files, read_symbols) to gather context and returns a synthesized answer.\n"
         "\n"
         "Use this to EXPLORE THE CODEBASE. Do NOT use this for questions about previous tool outputs \u2014 use "
         "tool_call__ask for that instead.\n"
         "\n"
         "When to use:\n"
         "- Understanding codebase structure (\"What are the main components?\")\n"
         "- Finding dependencies (\"What Python packages are required?\")\n"
         "- Locating specific code (\"Where is the authentication logic?\")\n"
         "- Analyzing configurations (\"What database is being used?\")\n"
         "\n"
         "When NOT to use:\n"
         "- Questions about previous tool outputs (use tool_call__ask instead)\n"
         "- Complex code analysis requiring deep reasoning (50-round limit)\n"
         "- File modification (read-only access)\n"
         "- Questions about runtime state or real-time data\n"
         "\n"
         "Up to 50 exploration rounds. 300-second timeout.";
}

json AskSkill::Schema() const {
  return json{{"type", "object"},
              {"properties", {{"question", Property("string", "The question to ask")}}},
              {"required", {"question"}}};
}

void AskSkill::SetSendText(SendTextFn fn) {
  std::lock_guard<std::mutex> lk(mu_);
  sendText_ = std::move(fn);
}

void AskSkill::SetSendProgress(SendProgressFn fn) {
  std::lock_guard<std::mutex> lk(mu_);
  sendProgressFn_ = std::move(fn);
}

void AskSkill::SetSubmit(SubmitFn fn) {
  std::lock_guard<std::mutex> lk(mu_);
  submit_ = std::move(fn);
}

void AskSkill::SetMissionID(std::string id) {
  std::lock_guard<std::mutex> lk(mu_);
  missionID_ = std::move(id);
}

size_t AskSkill::PendingAsks() const {
  std::lock_guard<std::mutex> lk(asksMu_);
  return asks_.size();
}

// "ask-" and the Unix time in nanoseconds, made strictly increasing within
// the process so two asks in one clock tick (or after the clock stepped
// back) never share an id.
std::string AskSkill::newAskID() {
  // For example, two calls reading 1000 give ask-1000 and ask-1001; if the clock then steps back
  // to 900, the next id is ask-1002.
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t stamp;
  {
    std::lock_guard<std::mutex> lk(asksMu_);
    stamp = now > lastStamp_ ? now : lastStamp_ + 1;
    lastStamp_ = stamp;
  }
  return fmt::format("ask-{}", stamp);
}

std::string AskAnswerText(const std::string& answer, int64_t rounds, bool partial, const std::string& error_text) {
  // A non-empty error text wins: answer, rounds and partial are then left out.
  if (!error_text.empty()) return jsonx::Marshal(json{{"error", error_text}});
  return jsonx::Marshal(json{{"answer", answer}, {"partial", partial}, {"rounds", rounds}});
}

Result<Blocks> AskSkill::Execute(const Context& ctx, const Args& args) {
  // A missing, non-string or empty question is refused before anything is registered or sent.
  const std::string* question = jsonx::FindString(args, "question");
  if (question == nullptr || question->empty()) {
    return Failf("question parameter is required and must be a non-empty string");
  }
  SendTextFn send;
  SendProgressFn send_progress;
  std::string default_mission;
  McpToolsFn tools_fn;
  {
    std::lock_guard<std::mutex> lk(mu_);
    send = sendText_;
    send_progress = sendProgressFn_;
    default_mission = missionID_;
    tools_fn = mcpToolsFn_;
  }
  // Without a send function the call fails before any record is registered.
  if (!send) return Failf("ask skill is not connected (no active WebSocket)");

  auto ask = std::make_shared<Ask>();
  // The tool call id is optional; when it is absent or empty, no heartbeat or notice progress
  // frames are sent for this ask.
  if (const std::string* t = jsonx::FindString(args, "tool_call_id"); t && !t->empty()) ask->toolID = *t;
  std::string id = newAskID();
  {
    std::lock_guard<std::mutex> lk(asksMu_);
    // Registration comes before the send, so a response arriving right after the message went out
    // finds its record.
    asks_[id] = ask;
  }
  // Runs on every return path, including a failed send and cancellation; a response after that is
  // logged as unknown and dropped.
  auto unregister = Defer([&] {
    std::lock_guard<std::mutex> lk(asksMu_);
    asks_.erase(id);
  });

  // Keys in sorted order; the tool records keep their field order.
  ordered_json msg = ordered_json::object();
  msg["ask_id"] = id;
  std::vector<McpToolDef> tools;
  if (tools_fn) tools = tools_fn();
  if (!tools.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& t : tools) {
      ordered_json o = ordered_json::object();
      o["skill_group"] = t.SkillGroup;
      o["name"] = t.Name;
      o["description"] = t.Description;
      // A schema that is not an object is sent as {}; for example a null schema becomes an empty
      // object.
      o["input_schema"] = t.InputSchema.is_object() ? ordered_json(t.InputSchema) : ordered_json::object();
      list.push_back(std::move(o));
    }
    msg["mcp_tools"] = std::move(list);
  }
  // The context's mission wins over the one set by SetMissionID; with neither, the field is left
  // out.
  std::string mission = MissionIDFromCtx(ctx);
  if (mission.empty()) mission = default_mission;
  if (!mission.empty()) msg["mission_id"] = mission;
  msg["question"] = *question;
  if (!ask->toolID.empty()) msg["tool_call_id"] = ask->toolID;
  msg["type"] = "runner.ask";
  if (auto st = send(ctx, jsonx::Marshal(msg)); !st) return Fail(Wrap(st.error(), "failed to send ask message"));
  logger_.info("→ runner.ask sent", {F("ask_id", id)});

  // Captures the record by shared pointer and only sets the flag and wakes the waiter; the
  // registration lives until Execute returns.
  auto wake = ctx.on_cancel([ask] {
    std::lock_guard<std::mutex> lk(ask->mu);
    ask->cancelled = true;
    ask->cv.notify_all();
  });
  // The first heartbeat is due one full interval after the message was sent.
  auto next_beat = std::chrono::steady_clock::now() + heartbeat_;
  std::unique_lock<std::mutex> lk(ask->mu);
  for (;;) {
    // The answer is checked before cancellation, so an answer stored before a later cancel is
    // still returned.
    if (ask->answer) {
      std::string text = std::move(*ask->answer);
      lk.unlock();
      logger_.info("← runner.ask_response received", {F("ask_id", id)});
      return TextResult(std::move(text));
    }
    if (ask->cancelled || ctx.done()) {
      lk.unlock();
      // The context's error supplies the cause, and its message is prefixed with "ask cancelled:
      // ".
      Error e = ctx.err();
      return Fail(e.rewrap("ask cancelled: " + e.message()));
    }
    // Notices only wake the loop; clearing the count and looping again leaves the heartbeat
    // schedule unchanged.
    if (ask->progress > 0) {
      // The platform's notice already went out as a progress frame; waiting
      // goes on until the answer or the cancellation.
      ask->progress = 0;
      continue;
    }
    // next_beat advances by one fixed step per frame. The lock is released around the send, so
    // ResolveResponse can store an answer meanwhile.
    if (std::chrono::steady_clock::now() >= next_beat) {
      next_beat += heartbeat_;
      lk.unlock();
      if (send_progress && !ask->toolID.empty()) {
        if (auto st = send_progress(ctx, ask->toolID); !st) {
          logger_.warn("ask heartbeat progress send failed", {F("error", st.error())});
        }
      }
      logger_.debug("ask heartbeat sent", {F("ask_id", id)});
      lk.lock();
      continue;
    }
    // Wakes at next_beat or on a notify; a spurious wakeup just runs the checks again.
    ask->cv.wait_until(lk, next_beat);
  }
}

void AskSkill::ResolveResponse(const std::string& ask_id, const std::string& answer, int64_t rounds, bool partial,
                               const std::string& error_text) {
  // The text is built before any lock is taken, so both critical sections stay short.
  std::string text = AskAnswerText(answer, rounds, partial, error_text);
  std::shared_ptr<Ask> ask;
  {
    std::lock_guard<std::mutex> lk(asksMu_);
    if (auto it = asks_.find(ask_id); it != asks_.end()) ask = it->second;
  }
  if (!ask) {
    logger_.warn("ask response for unknown ask_id", {F("ask_id", ask_id)});
    return;
  }
  {
    std::lock_guard<std::mutex> lk(ask->mu);
    // The first answer wins; a second answer, or one after cancellation, falls through to the
    // warning.
    if (!ask->answer && !ask->cancelled) {
      ask->answer = std::move(text);
      ask->cv.notify_all();
      return;
    }
  }
  logger_.warn("ask response channel full or already closed", {F("ask_id", ask_id)});
}

void AskSkill::NotifyProgress(const std::string& ask_id) {
  std::shared_ptr<Ask> ask;
  {
    std::lock_guard<std::mutex> lk(asksMu_);
    if (auto it = asks_.find(ask_id); it != asks_.end()) ask = it->second;
  }
  if (!ask) return;
  {
    std::lock_guard<std::mutex> lk(ask->mu);
    // The count stops at kMaxPendingProgress, but the waiter is woken for every notice.
    if (ask->progress < kMaxPendingProgress) ++ask->progress;
    ask->cv.notify_all();
  }
  SendProgressFn send_progress;
  SubmitFn submit;
  {
    std::lock_guard<std::mutex> lk(mu_);
    send_progress = sendProgressFn_;
    submit = submit_;
  }
  // A frame goes out only when both the send-progress and submit functions are set and the ask has
  // a tool call id.
  if (!send_progress || !submit || ask->toolID.empty()) return;
  // The task owns copies of what it uses; the submit function's owner joins it.
  auto st = submit([logger = logger_, send_progress, ask_id, tool_id = ask->toolID] {
    Context ctx = Context::Background().with_timeout(kAskProgressSendTimeout);
    if (auto sent = send_progress(ctx, tool_id); !sent) {
      logger.warn("failed to send tool progress frame",
                  {F("ask_id", ask_id), F("tool_id", tool_id), F("error", sent.error())});
    }
  });
  // A refused submit only drops this frame; the waiting ask is unaffected.
  if (!st) {
    logger_.warn("failed to send tool progress frame",
                 {F("ask_id", ask_id), F("tool_id", ask->toolID), F("error", st.error())});
  }
}

}  // namespace ferrow::skills
