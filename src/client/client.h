#pragma once
// The runner's central object, shared by the runner and mission connection
// modes: configuration copy, skill registry, mission scopes, the table of
// running tools, optional mission views, the run state and the connection in
// use. What skills it serves is composed by the program's start-up (src/main),
// which hands it the registry and the hooks that add to it later.
//
// Frames arrive through HandleBinaryMessage on the connection's one reader
// task; tool requests, DevTools requests and the ask relay's progress notices
// run on the client's bounded executor (`Tasks`), and the client's
// destructor waits for them. A request that finds the executor full is
// answered at once with the executor's error.
//
// A tool request (frame 100) runs as one pipeline: decode -> mission ->
// preparers (overlay, worktree, browser context; each continues or stops the
// request with an error) -> run -> reply. From the mission step on, the
// request gets exactly one frame 101, whatever path it takes: a path that
// would end without one is answered with kToolDroppedError. A frame that
// does not decode has no tool id to answer: its error goes to the read loop's
// log only. Two exceptions are deliberate:
//   - a request for a skill this runner lacks gets no answer at all: it is
//     meant for another runner of the mission, which answers it;
//   - a cancel (frame 107) is answered at once with "tool execution
//     cancelled", and the cancelled tool still sends its own answer when it
//     ends: that request gets two answers, in either order.
//
// Locks. Configuration, logger and registry pointer are fixed at
// construction. The views (overlay, worktree, browser context) and the
// browser manager are set during start-up, before the client serves a
// connection, and only read after; StartBrowser, at the top of a run and
// before its first connection, may still drop a browser that failed.
// `mu_` guards the connection in use and the ask skill; `toolCancelsMu_` the
// table of running tools; the run state has its own lock. Each is held only
// to copy a pointer or a value in or out, never across a write or a call into
// a skill; each is a leaf (nothing else is locked under it), except that the
// ask skill is registered (registry lock) under `mu_`. Callers may hold their
// own locks while they take these (the mission client's presence lock does).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "base/executor.h"
#include "client/conn.h"
#include "client/frames.h"
#include "client/scopes.h"
#include "client/views.h"
#include "config/config.h"
#include "skills/registry.h"

namespace ferrow::skills {
class AskSkill;
}
namespace ferrow::browser {
class Manager;
struct DownloadPlaces;
}

namespace ferrow::client {

// How many tool requests, DevTools requests and notices run at once at most.
inline constexpr size_t kMaxClientTasks = 256;
// A mission's share of those tasks: one mission (the calls without a
// mission count as one) runs at most 1/kMissionShares of them as tool calls
// at once (32 of 256), so that its flood leaves the other missions theirs.
// A call beyond its share is answered at once with the reason; it is not
// queued, since a model that sent it learns at once that it did not run and
// can send it again, rather than have it start minutes later.
inline constexpr size_t kMissionShares = 8;

// The answer of a tool request whose path ended without one.
inline constexpr std::string_view kToolDroppedError = "internal error: the tool request ended without an answer";

// What the run changes after start: the tunnel address (each new one, from
// the tunnel's task), the credential the next dial presents (the runner key
// once the platform acknowledged it) and the prompt (rendered once the
// tunnel's first address came). Its one lock is taken only to copy a value.
class RunState {
 public:
  explicit RunState(const config::Config& cfg)
      : tunnelURL_(cfg.TunnelURL), prompt_(cfg.Prompt), authString_(cfg.AuthString) {}

  std::string TunnelURL() const { return get(tunnelURL_); }
  void SetTunnelURL(std::string url) { set(tunnelURL_, std::move(url)); }
  std::string Prompt() const { return get(prompt_); }
  void SetPrompt(std::string prompt) { set(prompt_, std::move(prompt)); }
  std::string AuthString() const { return get(authString_); }
  // Makes `runner_key` the credential; false (nothing changed) when it is
  // empty or the credential already.
  bool AdoptRunnerKey(const std::string& runner_key) {
    std::lock_guard lk(mu_);
    if (runner_key.empty() || runner_key == authString_) return false;
    authString_ = runner_key;
    return true;
  }

 private:
  std::string get(const std::string& v) const {
    std::lock_guard lk(mu_);
    return v;
  }
  void set(std::string& v, std::string to) {
    std::lock_guard lk(mu_);
    v = std::move(to);
  }
  mutable std::mutex mu_;
  std::string tunnelURL_, prompt_, authString_;
};

class Client {
 public:
  // `tasks` sizes the executor (tests replace its thread starter).
  Client(log::Logger logger, config::Config cfg, std::shared_ptr<skills::Registry> registry,
         ExecutorOptions tasks = DefaultTaskOptions());
  static ExecutorOptions DefaultTaskOptions();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The configuration as the run started; what changes after start is in State().
  const config::Config& Config() const { return cfg_; }
  const log::Logger& Logger() const { return logger_; }
  const std::shared_ptr<skills::Registry>& SkillRegistry() const { return registry_; }
  RunState& State() { return state_; }
  const RunState& State() const { return state_; }

  // --- Mission views (start-up only) ---
  void SetOverlayProvider(std::shared_ptr<OverlayProvider> p) { overlays_ = std::move(p); }
  void SetWorktreeProvider(std::shared_ptr<WorktreeProvider> p) { worktrees_ = std::move(p); }
  // Set by CreateBrowserManager; tests give their own.
  void SetBrowserContextProvider(std::shared_ptr<BrowserContextProvider> p) { browserContexts_ = std::move(p); }

  // --- Connection in use ---
  void SetConn(std::shared_ptr<connWrapper> conn);
  std::shared_ptr<connWrapper> Conn() const;
  // Writes one whole message on the connection in use; fails when there is none.
  Status WriteMessage(const Context& ctx, MessageKind kind, std::string_view data);

  // The skills announcement of the hello and the presence state: one key per
  // plain skill, one per group of groupable skills, each holding "tools".
  json BuildSkillsMap() const;
  // End of a run: cancels every mission scope (running tools and tracked
  // background work), then runs the stops of AtClose one after the other.
  void Close();
  // A stop for what the start-up started beside the client (the MCP
  // servers): Close runs the stops in the order given, once; the destructor
  // runs those that Close did not.
  void AtClose(std::function<void()> stop);

  // --- Frames ---
  Status HandleBinaryMessage(const Context& conn_ctx, std::string frame);
  // The same for a tool request, from the network thread (it never blocks):
  // true when the request went to a task; false leaves `frame` untouched for
  // HandleBinaryMessage (another kind of frame, or no task for it now).
  bool TrySubmitToolExecute(const Context& conn_ctx, std::string& frame);
  Status HandleToolExecute(const Context& conn_ctx, std::string_view frame);
  Status HandleToolCancel(const Context& conn_ctx, std::string_view frame);
  Status HandleCommand(const Context& conn_ctx, std::string_view frame);

  Status SendToolResponse(const Context& ctx, const std::string& tool_id, const skills::Blocks& blocks);
  Status SendToolError(const Context& ctx, const std::string& tool_id, const std::string& message);
  Status SendToolProgress(const Context& ctx, const std::string& tool_id);

  // --- Browser and DevTools relay (cdp_relay.cpp) ---
  // Registers the skills of a started browser in the client's registry.
  using BrowserSkills = std::function<void(skills::Registry&, const std::shared_ptr<browser::Manager>&)>;
  // Present when the browser is wanted; cleared by a failed StartBrowser.
  std::shared_ptr<browser::Manager> BrowserManager() const { return browserMgr_; }
  // Start-up: builds the idle manager when --enable-browser or --cdp-url
  // asks; `skills` runs once the browser is up.
  void CreateBrowserManager(BrowserSkills skills = {});
  // Once per run: installs the event relay, starts or attaches the browser,
  // then registers the browser skills. A failure is logged; the run goes on.
  void StartBrowser(const Context& run_ctx);
  // End of a run: stops the manager (its browser's process group is killed).
  void StopBrowser();
  // The browser of one connection mode's Run: started with it, stopped at its end.
  class BrowserRun {
   public:
    BrowserRun(Client& c, const Context& run_ctx) : c_(c) { c_.StartBrowser(run_ctx); }
    ~BrowserRun() { c_.StopBrowser(); }
    BrowserRun(const BrowserRun&) = delete;
    BrowserRun& operator=(const BrowserRun&) = delete;

   private:
    Client& c_;
  };
  // Frame 103, in a task of its own; every outcome is a frame 104, a log line or both.
  void HandleCDPRequest(const Context& conn_ctx, std::string_view frame);
  // The answer to a frame 103 that found no task to run it: an error reply
  // of the DevTools shape, so the platform does not wait for that id.
  void RefuseCDPRequest(const Context& conn_ctx, std::string_view frame, const Error& why);
  void SendCDPResponse(const Context& ctx, std::string_view answer, const std::string& mission_id);
  // Writes one frame 104 whose payload is complete (tagged already).
  void WriteCDPResponse(const Context& ctx, std::string_view payload);
  // Frame 105; safe from several threads at once, each write bounded.
  // `mission`: the mission the event belongs to (the browser manager says),
  // which it is tagged with; "" leaves it untagged.
  void ForwardCDPEvent(const Context& run_ctx, std::string_view event, const std::string& mission);
  static constexpr std::chrono::milliseconds kCDPEventWriteTimeout{2000};
  static constexpr int kSetActiveTargetTries = 10;
  static constexpr std::chrono::milliseconds kSetActiveTargetRetry{50};

  // --- Ask relay (runner mode; ask_relay.cpp) ---
  using SendTextFn = std::function<Status(const Context&, std::string_view)>;
  // At every runner connection: the first call creates the ask skill and
  // registers it, later calls rebind its senders to `send` (a text message on
  // the new connection) and to SendToolProgress.
  void RegisterAskSkill(SendTextFn send);
  std::shared_ptr<skills::AskSkill> GetAskSkill() const;
  // Routes a "runner.ask_progress" or "runner.ask_response" text message to
  // the ask skill; false (and nothing done) for any other type.
  bool HandleAskMessage(std::string_view type, std::string_view text);

  missionScopes& missions() { return missions_; }
  // Cancels every mission scope (running tools and tracked background work).
  void CloseScopes() { missions_.closeAll(); }
  // Waits for every tool task to finish.
  void WaitTasks() { tasks_.Wait(); }
  // Refuses new tasks and waits at most `d` for the running ones; false when
  // some are still running (tools that ignore their cancellation).
  bool WaitTasksFor(std::chrono::steady_clock::duration d) {
    tasks_.Close();
    return tasks_.WaitFor(d);
  }
  // The executor of every task the client starts; later packages (language
  // servers, MCP) submit their requests here too.
  Executor& Tasks() { return tasks_; }
  size_t RunningTools() const;

 private:
  struct ToolCall;
  class ToolReply;
  class RunningTool;
  // The preparers of the tool request pipeline, in order; an error stops
  // the request and its message is the answer.
  Status prepareOverlay(ToolCall& call);
  Status prepareWorktree(ToolCall& call);
  Status prepareBrowserContext(ToolCall& call);
  Status refuseOverShare(const ToolCall& call, ToolReply& reply);
  // Where the launched browser puts each mission's downloads: inside the
  // mission's overlay or worktree, else a directory of the mission's own.
  browser::DownloadPlaces downloadPlaces() const;

  Status SubmitToolExecute(const Context& conn_ctx, std::string frame);
  // The lines every binary frame and every tool request get, wherever they
  // are handled (`frame` is not empty).
  void LogBinaryMessage(std::string_view frame) const;
  void LogToolExecute(std::string_view frame) const;
  // Unbinds the ask skill from this client (it may outlive it in the registry).
  void DetachAskSkill();

  struct ToolCancel {
    uint64_t cookie;
    Context ctx;
  };

  // Runs the stops of AtClose that have not run yet.
  void runStops();

  config::Config cfg_;
  log::Logger logger_;
  std::shared_ptr<skills::Registry> registry_;
  RunState state_;
  std::shared_ptr<OverlayProvider> overlays_;
  std::shared_ptr<WorktreeProvider> worktrees_;
  std::shared_ptr<BrowserContextProvider> browserContexts_;
  std::shared_ptr<browser::Manager> browserMgr_;
  BrowserSkills browserSkills_;
  std::vector<std::function<void()>> stops_;  // in the order given; called on the closing thread

  mutable std::mutex mu_;
  std::shared_ptr<connWrapper> conn_;           // under mu_
  std::shared_ptr<skills::AskSkill> askSkill_;  // under mu_
  missionScopes missions_;
  mutable std::mutex toolCancelsMu_;
  std::map<std::string, ToolCancel> toolCancels_;
  uint64_t nextCookie_ = 1;
  Executor tasks_;
  size_t maxTasks_;      // the executor's cap
  size_t missionShare_;  // tool calls one mission runs at once
};



}  // namespace ferrow::client
