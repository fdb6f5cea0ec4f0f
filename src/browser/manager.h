#pragma once
// Manager: the one browser a runner drives. It launches a headless Chromium
// (or attaches to an endpoint the user names), holds the DevTools connection
// and its target tracker, applies the runner's defaults to every new tab,
// keeps the browser-wide active tab, routes every event to the capture
// buffers and then to the platform relay, recovers a dead connection (or
// relaunches the browser) before the next command, and holds the per-mission
// browser contexts.
//
// --- Interface ---
//   Start(run) / Connect(run, url) / Reconnect(ctx) / Stop()
//   SetEventHandler(cb)                   the relay callback (before Start)
//   SendCDP(ctx, method, params, sid)     recovers first; DevTools error
//   SendCDPRaw(ctx, raw)                  replies come back as results
//   SetActiveSessionID / ActiveSessionID / ActiveTargetID / Targets
//   mission contexts: GetOrCreateContext, GetContextID, TargetsForContext,
//     GetMissionSessionID, SetMissionSessionID, GetMissionTargetID,
//     MissionForSession
//   mission scope: ConfineMissionCommand, FilterMissionResult,
//     CheckMissionTarget, MissionTab
//
// Thread rules: everything is safe from any thread. Locks: restartMu_ before
// contextMu_ before the tracker's and cdpMu_; cdpMu_ and contextMu_ are never
// held across a DevTools command; the active pair has a small lock of its
// own. The browser is spawned from the process layer's launcher thread in a
// process group of its own with parent-death SIGKILL, inside the runner's own
// cage (the runner's exit kills what it leaves) and its own Landlock domain
// (confine.h); the group gets SIGKILL on every failure after the spawn and
// at Stop, and the leader is reaped. The launched browser is driven over its
// DevTools pipes (devtools_pipe.h), never a port; its profile lies in the
// runner's state directory. A mission's downloads are staged in the profile
// and moved by the runner into a directory of the mission's own
// (downloads.h).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/task.h"
#include "browser/capture.h"
#include "browser/cdp.h"
#include "browser/downloads.h"
#include "browser/targets.h"

namespace ferrow::browser {

// One deadline for the five tab defaults.
inline constexpr std::chrono::milliseconds kSessionDefaultsTimeout{5000};
// Deadline of the fire-and-forget commands of a tab switch.
inline constexpr std::chrono::milliseconds kSwitchCommandTimeout{2000};
// One deadline for creating a mission's context and its first tab.
inline constexpr std::chrono::milliseconds kContextCreateTimeout{10000};
// Time for the automatic attachment of a new tab to reach the tracker.
inline constexpr std::chrono::milliseconds kAttachSettle{100};
// Deadline of one response-body fetch.
inline constexpr std::chrono::milliseconds kBodyFetchTimeout{5000};
// Longest output line of the browser that is matched as one line.
inline constexpr size_t kOutputLineLimit = 64 * 1024;
// A browser that fails to start is named by its last lines of output: this
// many, each cut to kOutputTailLineBytes.
inline constexpr size_t kOutputTailLines = 8;
inline constexpr size_t kOutputTailLineBytes = 512;
// How long a browser that failed to start is given to end on its own (and
// so finish saying why) before it is killed.
inline constexpr std::chrono::milliseconds kFailedStartGrace{5000};
// Response bodies fetched at once; the fetches of a page's flood of
// requests wait in a queue of kMaxQueuedBodyFetches, beyond which the oldest
// waiting fetch (whose request a tab's buffer of 200 has most likely
// evicted by then) is dropped.
inline constexpr int kMaxBodyFetches = 16;
inline constexpr size_t kMaxQueuedBodyFetches = 4 * kNetworkRequestsPerTab;

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/137.0.0.0 Safari/537.36";

// The languages every tab asks for. The browser adds the weights itself
// (the header reads "en-US,en;q=0.9"): weights given here would be doubled.
inline constexpr std::string_view kAcceptLanguages = "en-US,en";

struct ManagerTimeouts {
  std::chrono::milliseconds sessionDefaults = kSessionDefaultsTimeout;
  std::chrono::milliseconds switchCommand = kSwitchCommandTimeout;
  std::chrono::milliseconds contextCreate = kContextCreateTimeout;
  std::chrono::milliseconds attachSettle = kAttachSettle;
  std::chrono::milliseconds bodyFetch = kBodyFetchTimeout;
  CDPTimeouts cdp;
  std::chrono::milliseconds stagingSweep = kStagingSweepInterval;
  std::chrono::milliseconds failedStartGrace = kFailedStartGrace;
  DownloadLimits downloads;  // not a duration, but shortened by tests alike
};

// The nine places a Chromium is looked for, in order.
const std::vector<std::string>& ChromiumCandidates();
// The first candidate that exists: "no chromium/chrome binary found (tried: %s)".
Result<std::string> findChromium();
// The configured mission id names the profile's own directory: empty (no
// directory of its own) or one path element, so the profile stays inside
// "ferrow-browser".
Status CheckMissionID(const std::string& id);
// The runner's state directory (else TMPDIR, else /tmp) / "ferrow-browser"
// [/ mission id].
std::string ProfileDir(const std::string& mission_id);
// The browser's temporary directory: "ferrow-browser-tmp" beside the
// profiles.
std::string BrowserTempDir();
// Creates the profile directory 0700 with its parents; refuses one that is a
// symbolic link or belongs to another user.
Status PrepareProfileDir(const std::string& dir);
// The browser's arguments after the program.
std::vector<std::string> ChromiumArgs(const std::string& profile_dir);
// "Target." and "Browser." methods go to the browser itself.
bool isBrowserLevelMethod(std::string_view method);

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  Manager(log::Logger logger, std::string mission_id, std::shared_ptr<TargetConsoleBuffers> console,
          std::shared_ptr<TargetNetworkBuffers> network, ManagerTimeouts t = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Status Start(const Context& run);
  // `url`: a DevTools WebSocket address, or an endpoint by host and port
  // (ResolveDevToolsURL). The browser behind it is not ours: Stop leaves it
  // running.
  Status Connect(const Context& run, const std::string& url);
  Status Reconnect(const Context& ctx);
  void Stop();
  // `cb` receives every event with the mission it belongs to ("" for none):
  // that of the session it came on, or of the target, session, download or
  // browser context it tells of.
  using MissionEventHandler = std::function<void(const std::string& raw, const std::string& mission)>;
  void SetEventHandler(MissionEventHandler cb);
  // Where the launched browser puts missions' downloads (before Start;
  // DefaultDownloadPlaces() otherwise).
  void SetDownloadPlaces(DownloadPlaces places);

  // Keeps a mission's command to the mission's own browser context: a
  // command that names a target, session or context of another (or none of
  // its own), one that ends, crashes or reaches past every mission's
  // context (Browser.close, Target.createBrowserContext, ...), and one that
  // CheckMissionCommand refuses (a file: URL, the browser's own pages,
  // url_policy.h) are refused with an error that says why, also inside a
  // Target.sendMessageToTarget; a
  // command that acts on the default context unless it names one names the
  // mission's. And to the mission's own downloads: a download
  // behaviour ("Browser.setDownloadBehavior", "Page.setDownloadBehavior")
  // becomes one for the mission's browser context that writes into the
  // context's staging, and the directory it names (the mission's download
  // directory or one below it) becomes where the runner puts the context's
  // finished downloads; a downloadPath elsewhere, another context, or no
  // mission at all is refused with an error that says why. Other commands,
  // and every command to an external browser, pass as they are (the URL
  // check holds for an external browser too). True when
  // `cmd` was rewritten (it then goes to the browser itself, without a
  // session).
  Result<bool> ConfineMissionCommand(const std::string& mission_id, CDPClient::Command& cmd);
  // The result of a command of `mission_id` as the mission may see it: the
  // browser's lists (Target.getTargets, Target.getBrowserContexts) hold only
  // what lies in its own context. Other results, and those of requests
  // without a mission, come back as they are.
  std::string FilterMissionResult(const std::string& mission_id, std::string_view method,
                                  const std::string& result) const;
  // A target a request of `mission_id` names is one of the mission's
  // context: "target %q is not a tab of mission %s". Without a mission every
  // target is.
  Status CheckMissionTarget(const std::string& mission_id, const std::string& target_id) const;
  // The tab a capture request means: `target_id` when given (and the
  // mission's, CheckMissionTarget), else the mission's own tab, or without a
  // mission the browser-wide active one; "" when there is none.
  Result<std::string> MissionTab(const std::string& mission_id, const std::string& target_id) const;
  // The mission's download directory (made when missing).
  Result<DownloadDir> MissionDownloadDir(const std::string& mission_id) const;

  Result<std::string> SendCDP(const Context& ctx, std::string_view method, const json* params,
                              std::string_view session_id);
  Result<std::string> SendCDP(const Context& ctx, std::string_view method, const json& params,
                              std::string_view session_id) {
    return SendCDP(ctx, method, &params, session_id);
  }
  Result<std::string> SendCDPRaw(const Context& ctx, std::string_view raw);

  // `target_id`, when the caller knows it, is the tab the session belongs
  // to: the tracker may already hold a newer session of that tab (a second
  // attach), so the tab does not have to be found by the session alone.
  void SetActiveSessionID(const std::string& session_id, const std::string& target_id = "");
  std::string ActiveSessionID() const;
  std::string ActiveTargetID() const;
  std::shared_ptr<TargetTracker> Targets() const;
  void EmitEvent(std::string_view method, const json& params);
  std::shared_ptr<TargetConsoleBuffers> ConsoleBuffers() const { return consoleBufs_; }
  std::shared_ptr<TargetNetworkBuffers> NetworkBuffers() const { return networkBufs_; }

  // --- Mission browser contexts ---
  Result<std::string> GetOrCreateContext(const std::string& mission_id);
  std::string GetContextID(const std::string& mission_id) const;
  std::vector<TargetInfo> TargetsForContext(const std::string& context_id) const;
  // A mission's session and target stay in its own context: without a tab
  // recorded there, the browser-wide active tab only when it lies in the
  // mission's context, else a page of that context, else none.
  std::string GetMissionSessionID(const std::string& mission_id) const;
  // `target_id` is the session's tab, for the moment the browser has not
  // yet told which tab a new session belongs to.
  void SetMissionSessionID(const std::string& mission_id, const std::string& session_id, const std::string& target_id);
  std::string GetMissionTargetID(const std::string& mission_id) const;
  std::string MissionForSession(const std::string& session_id) const;

  // The launched browser's process id (0 when none); for tests and logs.
  pid_t BrowserPID() const;
  std::string UserDataDir() const;

 private:
  std::shared_ptr<CDPClient> getCDP() const;
  Status wireCDP(const Context& ctx, std::shared_ptr<CDPClient> c);
  void onEvent(const std::string& raw, TargetTracker& tracker);
  void applySessionDefaults(const std::string& session_id);
  // Holds a command for `session_id` back until the tab's defaults have
  // been answered (at most their deadline, or until `ctx` ends). Written is
  // not enough: the browser answers a command it handles itself (a
  // navigation) at once, while the domains' page side waits for the tab's
  // renderer, which on a fresh browser may still be starting. A navigation
  // that overtakes them commits in a new renderer before its page side has
  // Network on: the document's own request is seen, its subresources'
  // requests and every body are not.
  void waitForDefaults(const Context& ctx, const std::string& session_id);
  // The run or the manager is ending, or `c` is closed: a command that
  // fails then is no fault to warn about.
  bool closing(const CDPClient& c) const;
  Status ensureAlive();
  // Mission scope (scope.cpp).
  Result<bool> confineDownloads(const std::string& mission_id, CDPClient::Command& cmd);
  Status confineScope(const std::string& mission, CDPClient::Command& cmd, int depth) const;
  // The mission's session and target in its own context (either may be
  // empty).
  std::pair<std::string, std::string> ownTab(const std::string& mission_id) const;
  // The mission an event belongs to; before the tracker has seen it, so a
  // target or session it ends is still known.
  std::string eventMission(const json& ev, std::string_view method, const json* params, const TargetTracker& tracker);
  std::string missionOfContext(const std::string& context) const;
  bool launched() const;
  // The runner's own download behaviour: the default context downloads
  // nothing, a mission's context into its staging, from where the runner
  // moves each finished file into the mission's directory.
  void setDownloadBehavior(const Context& ctx, CDPClient& c, const std::string& context_id,
                           const std::string& mission_id);
  // What a download event or the sweep of the staging decided: a cancel
  // and a copy run on tasks of their own.
  void runDownloadStep(const Downloads::Step& step);
  // Sweeps the staging every t_.stagingSweep until Stop.
  void sweepStaging();
  std::string resolveTargetID(const std::string& session_id) const;
  void killBrowser();
  void setActive(std::string session, std::string target);

  // Capture handlers (capture_events.cpp).
  void routeEventToBuffers(const json& ev, const std::string& method, const TargetTracker& tracker);
  void handleConsoleAPI(const json& params, const std::string& target);
  void handleLogEntry(const json& params, const std::string& target);
  void handleRequestWillBeSent(const json& params, const std::string& target);
  void handleResponseReceived(const json& params, const std::string& target);
  void handleLoadingFinished(const json& params, const std::string& target, const std::string& session);
  void handleLoadingFailed(const json& params, const std::string& target);
  void fetchBody(const std::string& target_id, const std::string& request_id, const std::string& session_id);
  void queueBodyFetch(const std::string& target_id, const std::string& request_id, const std::string& session_id);
  void runBodyFetches();

  log::Logger logger_;
  std::string missionID_;
  ManagerTimeouts t_;
  std::shared_ptr<Process> process_;
  std::string cdpURL_;
  std::string userDataDir_;
  std::shared_ptr<CDPClient> cdp_;
  std::shared_ptr<TargetTracker> targets_;
  mutable std::mutex activeMu_;
  std::string activeSessionID_;
  std::string activeTargetID_;
  std::map<std::string, std::string> missionContexts_;
  std::map<std::string, std::string> missionSessions_;
  std::map<std::string, std::string> missionTargets_;
  mutable std::mutex contextMu_;
  std::mutex createMu_;  // one context creation at a time (not contextMu_)
  std::shared_ptr<TargetConsoleBuffers> consoleBufs_;
  std::shared_ptr<TargetNetworkBuffers> networkBufs_;
  struct DefaultsGate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  std::mutex gatesMu_;  // guards defaultsPending_
  std::map<std::string, std::shared_ptr<DefaultsGate>> defaultsPending_;  // by session id
  std::mutex handlerMu_;
  MissionEventHandler onCDPEvent_;
  std::mutex downloadOwnersMu_;  // guards downloadOwners_
  std::deque<std::pair<std::string, std::string>> downloadOwners_;  // guid, mission
  std::string externalCDPURL_;
  DownloadPlaces places_ = DefaultDownloadPlaces();  // set before Start
  Downloads downloads_;
  std::mutex sweepMu_;  // guards sweeping_; sweepCv_ wakes the sweep at Stop
  std::condition_variable sweepCv_;
  bool sweeping_ = false;
  std::mutex restartMu_;
  mutable std::shared_mutex cdpMu_;
  mutable std::mutex procMu_;  // guards process_ and the launch fields for readers
  Context run_;
  CancelRegistration runKill_;  // the end of the run kills the launched browser (under procMu_)
  std::atomic<bool> haveRun_{false};
  struct BodyFetch {
    std::string target, request, session;
  };
  std::mutex fetchMu_;  // guards the two below
  std::deque<BodyFetch> fetchQueue_;
  int fetchWorkers_ = 0;
  std::atomic<bool> stopped_{false};
  TaskGroup outputTasks_;  // drain the browser's output
  // The last lines of the launched browser's output, both streams.
  struct OutputTail {
    std::mutex mu;
    std::deque<std::string> lines;
    void Add(std::string_view line);
    std::string Shown();
  };
  std::shared_ptr<OutputTail> outputTail_;  // under procMu_
  // Ends a browser that failed to start (given failedStartGrace to end on
  // its own) and returns `e` with its last lines of output.
  Error failedStart(Error e);
  TaskGroup tasks_;        // tab defaults and body fetches
};

std::shared_ptr<Manager> NewManager(log::Logger logger, std::string mission_id,
                                    std::shared_ptr<TargetConsoleBuffers> console,
                                    std::shared_ptr<TargetNetworkBuffers> network, ManagerTimeouts t = {});

}  // namespace ferrow::browser
