#pragma once
// The runner's central object, shared by the runner and mission connection
// modes: configuration copy, skill registry, mission scopes, the table of
// running tools, optional mission views, and the connection in use.
//
// Frames arrive through HandleBinaryMessage on the connection's one reader
// task; tool requests run in tasks of their own owned by the client, and the
// client's destructor waits for them.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "base/task.h"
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
}

namespace ferrow::client {

class Client {
 public:
  Client(log::Logger logger, config::Config cfg, std::shared_ptr<skills::Registry> registry);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  config::Config Config;
  log::Logger Logger;
  std::shared_ptr<skills::Registry> SkillRegistry;
  std::shared_ptr<OverlayProvider> OverlayMgr;
  std::shared_ptr<WorktreeProvider> WorktreeMgr;
  std::shared_ptr<BrowserContextProvider> BrowserContexts;

  // --- Connection in use ---
  void SetConn(std::shared_ptr<connWrapper> conn);
  std::shared_ptr<connWrapper> Conn() const;
  // Writes one whole message on the connection in use; fails when there is none.
  Status WriteMessage(const Context& ctx, MessageKind kind, std::string_view data);

  // The skills announcement of the hello and the presence state: one key per
  // plain skill, one per group of groupable skills, each holding "tools".
  json BuildSkillsMap() const;
  // End of a run: cancels every mission scope (running tools and tracked
  // background work). External tool servers stop here once there are any.
  void Close();

  // --- Frames ---
  Status HandleBinaryMessage(const Context& conn_ctx, std::string frame);
  Status HandleToolExecute(const Context& conn_ctx, std::string_view frame);
  Status HandleToolCancel(const Context& conn_ctx, std::string_view frame);
  Status HandleCommand(const Context& conn_ctx, std::string_view frame);

  Status SendToolResponse(const Context& ctx, const std::string& tool_id, const skills::Blocks& blocks);
  Status SendToolError(const Context& ctx, const std::string& tool_id, const std::string& message);
  Status SendToolProgress(const Context& ctx, const std::string& tool_id);

  // --- Browser and DevTools relay (cdp_relay.cpp) ---
  // Present when the browser is wanted; cleared by a failed StartBrowser.
  std::shared_ptr<browser::Manager> BrowserMgr;
  // NewClient: builds the idle manager when --enable-browser or --cdp-url asks.
  void CreateBrowserManager();
  // Once per run: installs the event relay, starts or attaches the browser,
  // then registers the browser skills. A failure is logged; the run goes on.
  void StartBrowser(const Context& run_ctx);
  // End of a run: stops the manager (its browser's process group is killed).
  void StopBrowser();
  // Frame 103, in a task of its own; every outcome is a frame 104, a log line or both.
  void HandleCDPRequest(const Context& conn_ctx, std::string_view frame);
  void SendCDPResponse(const Context& ctx, std::string_view answer, const std::string& mission_id);
  // Frame 105; safe from several threads at once, each write bounded.
  void ForwardCDPEvent(const Context& run_ctx, std::string_view event);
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
  void WaitTasks() { tasks_.wait(); }
  size_t RunningTools() const;

  mutable std::mutex Mu;  // guards the connection in use and what the modes add

 private:
  struct ToolCancel {
    uint64_t cookie;
    Context ctx;
  };

  std::shared_ptr<connWrapper> conn_;
  std::shared_ptr<skills::AskSkill> askSkill_;  // under Mu
  missionScopes missions_;
  mutable std::mutex toolCancelsMu_;
  std::map<std::string, ToolCancel> toolCancels_;
  uint64_t nextCookie_ = 1;
  TaskGroup tasks_;
};

}  // namespace ferrow::client
