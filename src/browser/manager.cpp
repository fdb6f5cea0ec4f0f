/*
 * Runs the browser for a mission, either by launching Chromium behind a DevTools pipe in a new
 * process group or by connecting to an external endpoint, and then wires a CDP client and a target
 * tracker to it. Every event from the client passes through onEvent. There it gates each new tab
 * until its session defaults are sent, hands download events to the downloads staging, drops the
 * buffers of destroyed targets and forwards the raw event to the mission handler. SendCDP and
 * SendCDPRaw first call ensureAlive, which reconnects or relaunches a dead browser, and then wait
 * for the target session's defaults. Stop tears everything down in order and joins every task.
 */
#include "browser/manager.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <optional>

#include "base/fs.h"
#include "base/path.h"
#include "base/process_cage.h"
#include "base/text.h"
#include "browser/confine.h"
#include "browser/devtools_pipe.h"

namespace ferrow::browser {

using log::F;

namespace {

// Reads one output stream of the browser line by line until it ends, so the
// browser never blocks on a full pipe, and logs each line. Longer lines than
// kOutputLineLimit are cut into pieces of that size.
template <typename Tail>
void ScanOutput(int fd, const char* name, const log::Logger& logger, Tail& tail) {
  std::string buf;
  char chunk[8192];
  auto line = [&](std::string_view l) {
    // A CRLF line ending loses its CR, so "x\r\n" is logged as "x".
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    logger.debug(std::string("Chromium ") + name, {F("line", l)});
    tail.Add(l);
  };
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A read cut short by a signal is retried; end of stream (0) or any other error ends the scan.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t nl = buf.find('\n', start);
      if (nl == std::string::npos) break;
      line(std::string_view(buf).substr(start, nl - start));
      start = nl + 1;
    }
    // Only the unterminated remainder is kept: after reading "ab\ncd", "ab" is logged and "cd"
    // waits for the next read.
    buf.erase(0, start);
    // A remainder with no newline is logged in pieces of kOutputLineLimit bytes, so buf stays
    // under that size; only a remainder shorter than the limit waits for more input.
    while (buf.size() >= kOutputLineLimit) {
      line(std::string_view(buf).substr(0, kOutputLineLimit));
      buf.erase(0, kOutputLineLimit);
    }
  }
  // A last line with no trailing newline is still logged when the stream ends.
  if (!buf.empty()) line(buf);
}

}  // namespace

// Blank lines are skipped. A kept line is cut to kOutputTailLineBytes on a UTF-8 boundary, with
// text::CutMark added for what was cut. Only the newest kOutputTailLines lines stay, and the
// oldest is dropped first.
void Manager::OutputTail::Add(std::string_view line) {
  if (text::TrimSpace(line).empty()) return;
  std::string_view kept = text::CutUTF8(line, kOutputTailLineBytes);
  std::lock_guard lk(mu);
  if (lines.size() == kOutputTailLines) lines.pop_front();
  lines.push_back(std::string(kept) + text::CutMark(line, kept));
}

std::string Manager::OutputTail::Shown() {
  std::lock_guard lk(mu);
  return text::Join(std::vector<std::string>(lines.begin(), lines.end()), "\n");
}

// Adds the browser's last output to a start error. The tail and the pid are copied under procMu_
// so that the waiting and killing below run without it held.
Error Manager::failedStart(Error e) {
  std::shared_ptr<OutputTail> tail;
  pid_t pid = 0;
  {
    std::lock_guard lk(procMu_);
    tail = outputTail_;
    if (process_) pid = process_->pid();
  }
  // A browser that stops of itself says why last: it is given the time to
  // end (watched through a descriptor of the process, which reaps nothing);
  // what it wrote is read to the end once its group is gone.
  if (pid > 0) {
    // pidfd_open yields -1 on failure. In that case there is no grace wait and the browser is
    // killed at once. A pidfd becomes readable when the process exits, so poll returns early for a
    // browser that quits by itself.
    fs::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.get() >= 0) {
      struct pollfd p = {pidfd.get(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(t_.failedStartGrace.count()));
    }
  }
  // killBrowser also waits for both output scanners, so the tail read next holds everything the
  // browser wrote.
  killBrowser();
  std::string shown = tail ? tail->Shown() : std::string();
  if (shown.empty()) return Wrap(e, "chromium printed nothing");
  return Error(fmt::format("{}; chromium's last output:\n{}", e.message(), shown));
}

Manager::Manager(log::Logger logger, std::string mission_id, std::shared_ptr<TargetConsoleBuffers> console,
                 std::shared_ptr<TargetNetworkBuffers> network, ManagerTimeouts t)
    : logger_(std::move(logger)),
      missionID_(std::move(mission_id)),
      t_(t),
      consoleBufs_(std::move(console)),
      networkBufs_(std::move(network)),
      downloads_(logger_, t.downloads) {}

Manager::~Manager() { Stop(); }

// Managers must be owned by a shared_ptr. wireCDP, onEvent and runDownloadStep use weak_from_this,
// which is empty for an object that is not.
std::shared_ptr<Manager> NewManager(log::Logger logger, std::string mission_id,
                                    std::shared_ptr<TargetConsoleBuffers> console,
                                    std::shared_ptr<TargetNetworkBuffers> network, ManagerTimeouts t) {
  return std::make_shared<Manager>(std::move(logger), std::move(mission_id), std::move(console), std::move(network),
                                   t);
}

void Manager::SetEventHandler(MissionEventHandler cb) {
  std::lock_guard lk(handlerMu_);
  onCDPEvent_ = std::move(cb);
}

// A copy of the pointer is returned, so a caller keeps its client alive even if wireCDP or Stop
// replaces it meanwhile.
std::shared_ptr<CDPClient> Manager::getCDP() const {
  std::shared_lock lk(cdpMu_);
  return cdp_;
}

std::shared_ptr<TargetTracker> Manager::Targets() const {
  std::shared_lock lk(cdpMu_);
  return targets_;
}

pid_t Manager::BrowserPID() const {
  std::lock_guard lk(procMu_);
  return process_ ? process_->pid() : 0;
}

std::string Manager::UserDataDir() const {
  std::lock_guard lk(procMu_);
  return userDataDir_;
}

// The process and its cancel registration are taken out under the lock, so of two concurrent calls
// only one kills and waits. The registration is dropped before the kill, so cancelling the run no
// longer signals this process. The whole group is killed and then reaped.
void Manager::killBrowser() {
  std::shared_ptr<Process> p;
  CancelRegistration reg;
  {
    std::lock_guard lk(procMu_);
    p = std::move(process_);
    reg = std::move(runKill_);
  }
  reg.reset();
  if (!p) return;
  p->SignalGroup(SIGKILL);
  p->Wait();
  // The output streams end once every member of the group is gone.
  outputTasks_.wait();
}

Status Manager::Start(const Context& run) {
  // Only the first Start or Connect records the run context, so a relaunch from ensureAlive keeps
  // using the original run_.
  if (!haveRun_) {
    run_ = run;
    haveRun_ = true;
  }
  auto bin = findChromium();
  if (!bin) return Fail(Wrap(bin.error(), "chromium not found"));
  logger_.info("Found Chromium", {F("path", *bin)});

  if (auto st = CheckMissionID(missionID_); !st) return Fail(Wrap(st.error(), "failed to create user data dir"));
  std::string dir = ProfileDir(missionID_);
  {
    std::lock_guard lk(procMu_);
    userDataDir_ = dir;
  }
  if (auto st = PrepareProfileDir(dir); !st) return Fail(Wrap(st.error(), "failed to create user data dir"));
  // Lock files left in the profile by an earlier browser are removed before launch; unlink
  // failures, such as a file that is not there, are ignored.
  for (const char* f : {"SingletonLock", "SingletonSocket", "SingletonCookie"}) {
    (void)::unlink(path::Join(dir, f).c_str());
  }
  // Everything the browser writes besides downloads stays in places of the
  // runner's own, out of every mission's reach: its home (crash reports,
  // certificate store) and caches are its profile; its temporary files (its
  // shared memory among them, and the socket of its process singleton) a
  // directory beside the profiles. That directory is the browser's working
  // directory and its TMPDIR is ".": the socket's path stays short (a Unix
  // socket's path has at most 107 bytes) however long the user's are.
  std::string tmp = BrowserTempDir();
  if (auto fd = OpenOwnDir(tmp, 0700); !fd) return Fail(Wrap(fd.error(), "failed to create user data dir"));
  // Downloads of an earlier browser died with it.
  if (auto st = downloads_.Reset(dir); !st) return Fail(Wrap(st.error(), "failed to create user data dir"));
  {
    std::lock_guard lk(sweepMu_);
    // sweeping_, under sweepMu_, keeps the staging sweeper to one task across every relaunch.
    if (!sweeping_) {
      // Holds no reference: Stop (the destructor's too) ends and joins it.
      auto st = tasks_.spawn([this] { sweepStaging(); });
      if (!st) return Fail(Wrap(st.error(), "failed to start chromium"));
      sweeping_ = true;
    }
  }
  auto rules = BrowserRuleset(*bin, dir, {tmp});
  if (!rules) return Fail(Wrap(rules.error(), "failed to start chromium"));
  // An empty rule set means Landlock is unavailable, and the launch goes on without one.
  if (!*rules) logger_.warn("Landlock is not available: the browser runs without a rule set of its own");
  auto pipe = DevToolsPipe::Open();
  if (!pipe) return Fail(Wrap(pipe.error(), "failed to start chromium"));

  ProcessOptions opts;
  opts.argv.push_back(*bin);
  for (auto& a : ChromiumArgs(dir)) opts.argv.push_back(std::move(a));
  opts.dir = tmp;
  opts.env_add = {"TMPDIR=.", "HOME=" + dir, "XDG_CONFIG_HOME=" + path::Join(dir, ".config"),
                  "XDG_CACHE_HOME=" + path::Join(dir, ".cache")};
  opts.in = Stdio::kNull;
  opts.out = Stdio::kPipe;
  opts.err = Stdio::kPipe;
  opts.group = ProcessGroup::kNewGroup;
  opts.parent_death_signal = SIGKILL;
  opts.pass_fds = (*pipe)->ChildFds();
  if (*rules) opts.landlock_ruleset_fd = (*rules)->fd();
  // The runner's own cage: its exit kills whatever the browser left.
  opts.cage = ProcessCages::Get().Own();
  auto p = Process::Start(opts);
  (*pipe)->CloseChildEnds();
  if (!p) return Fail(Wrap(p.error(), "failed to start chromium"));
  {
    std::lock_guard lk(procMu_);
    process_ = *p;
    std::shared_ptr<Process> proc = *p;
    // Cancelling the run kills the browser's whole group until killBrowser drops this
    // registration.
    runKill_ = run.on_cancel([proc] { proc->SignalGroup(SIGKILL); });
  }
  logger_.info("Chromium process started", {F("pid", (*p)->pid())});

  std::shared_ptr<Process> proc = *p;
  log::Logger lg = logger_;
  auto tail = std::make_shared<OutputTail>();
  {
    std::lock_guard lk(procMu_);
    outputTail_ = tail;
  }
  // stderr and stdout each get their own draining task, and each closes its stream at end of file.
  // If the second task cannot start, the browser is killed because one pipe would stay undrained.
  Status drains = outputTasks_.spawn([proc, lg, tail] {
    ScanOutput(proc->stderr_fd(), "stderr", lg, *tail);
    proc->CloseStderr();
  });
  if (drains) {
    drains = outputTasks_.spawn([proc, lg, tail] {
      ScanOutput(proc->stdout_fd(), "stdout", lg, *tail);
      proc->CloseStdout();
    });
  }
  if (!drains) {
    // An undrained pipe would stall the browser once it fills.
    killBrowser();
    return Fail(Wrap(drains.error(), "failed to start chromium"));
  }

  // A browser that does not come up says why in its output, all of which
  // has been read once it is gone.
  auto c = CDPClient::Wrap(run, *pipe, logger_, t_.cdp);
  // Failures from here on go through failedStart, which kills the browser and adds its last output
  // to the error.
  if (!c) return Fail(failedStart(Wrap(c.error(), "failed to connect CDP")));
  if (auto st = wireCDP(run, *c); !st) return Fail(failedStart(st.error()));
  logger_.info("Browser manager ready", {F("cdp_url", "pipe"), F("pid", proc->pid())});
  return {};
}

Status Manager::Connect(const Context& run, const std::string& url) {
  if (!haveRun_) {
    run_ = run;
    haveRun_ = true;
  }
  {
    std::lock_guard lk(procMu_);
    // externalCDPURL_ is set before the address is resolved. From here on launched() is false, and
    // ensureAlive recovers by calling Connect even if this attempt fails.
    externalCDPURL_ = url;
    cdpURL_ = url;
  }
  logger_.info("Connecting to existing CDP endpoint", {F("url", url)});
  // An endpoint named by host and port is looked up again on every
  // connection: a restarted browser answers with a new address.
  auto ws = ResolveDevToolsURL(run, url);
  if (!ws) return Fail(Wrap(ws.error(), "failed to connect CDP"));
  // cdpURL_ holds the resolved WebSocket address, which Reconnect dials, while externalCDPURL_
  // keeps the name the user gave so it can be looked up again.
  if (*ws != url) {
    std::lock_guard lk(procMu_);
    cdpURL_ = *ws;
  }
  auto c = NewCDPClient(run, *ws, logger_, t_.cdp);
  if (!c) return Fail(Wrap(c.error(), "failed to connect CDP"));
  if (auto st = wireCDP(run, *c); !st) return st;
  logger_.info("Browser manager ready (external CDP)", {F("cdp_url", *ws)});
  return {};
}

// In this file only Connect stores cdpURL_. An empty one fails at once, which sends ensureAlive on
// to relaunching.
Status Manager::Reconnect(const Context& ctx) {
  std::string url;
  {
    std::lock_guard lk(procMu_);
    url = cdpURL_;
  }
  if (url.empty()) return Failf("no CDP URL to reconnect to");
  auto c = NewCDPClient(ctx, url, logger_, t_.cdp);
  if (!c) return Fail(Wrap(c.error(), "failed to reconnect CDP"));
  return wireCDP(ctx, *c);
}

// Installs a new client and its tracker. The event handler captures weak pointers only, so the
// client never keeps the manager or the tracker alive. The old client is dropped only after the
// new one is in place. A tracker that fails to start closes the new client.
Status Manager::wireCDP(const Context& ctx, std::shared_ptr<CDPClient> c) {
  auto tracker = NewTargetTracker(c, logger_);
  std::shared_ptr<CDPClient> old;
  {
    std::unique_lock lk(cdpMu_);
    old = std::move(cdp_);
    cdp_ = c;
  }
  {
    std::unique_lock lk(cdpMu_);
    targets_ = tracker;
  }
  std::weak_ptr<Manager> weak = weak_from_this();
  std::weak_ptr<TargetTracker> wt = tracker;
  c->SetEventHandler([weak, wt](const std::string& raw) {
    auto m = weak.lock();
    auto t = wt.lock();
    if (m && t) m->onEvent(raw, *t);
  });
  old.reset();
  if (auto st = tracker->Start(ctx); !st) {
    c->Close();
    return Fail(Wrap(st.error(), "failed to start target tracking"));
  }
  // Each new connection to a launched browser first gets the default download behaviour for the
  // whole browser: deny, with events on.
  if (launched()) setDownloadBehavior(ctx, *c, "", "");
  return {};
}

void Manager::onEvent(const std::string& raw, TargetTracker& tracker) {
  auto parsed = ParseMessage(raw);
  // Anything that is not a JSON object becomes an empty object. It then matches no method below
  // but still reaches the handler as raw text.
  json ev = (parsed && parsed->is_object()) ? std::move(*parsed) : json::object();
  std::string method = StringField(ev, "method");
  const json* params = jsonx::Find(ev, "params");
  std::string sid;
  std::optional<TargetInfo> ti;
  if (params != nullptr && params->is_object()) {
    sid = StringField(*params, "sessionId");
    if (const json* t = jsonx::Find(*params, "targetInfo")) ti = TargetInfoFromJSON(*t);
  }

  // A new tab's gate is in place before anyone can learn of its session
  // (the tracker, the active pair, the relay), so no command for the tab
  // slips ahead of its defaults.
  bool newPage = method == "Target.attachedToTarget" && ti && ti->Type == "page" && !sid.empty();
  std::shared_ptr<DefaultsGate> gate;
  // No gate is made after Stop, so no new pending gates appear during shutdown.
  if (newPage && !stopped_.load()) {
    gate = std::make_shared<DefaultsGate>();
    std::lock_guard lk(gatesMu_);
    defaultsPending_[sid] = gate;
  }

  // The mission is worked out before the tracker handles the event, so it sees the tracker's state
  // from before this event.
  std::string mission = eventMission(ev, method, params, tracker);
  tracker.HandleParsedEvent(ev);

  if (method == "Target.targetDestroyed" && params != nullptr && params->is_object()) {
    if (const std::string* id = jsonx::FindString(*params, "targetId")) {
      consoleBufs_->Delete(*id);
      networkBufs_->Delete(*id);
    }
  }
  if (newPage) {
    bool set = false;
    {
      std::lock_guard lk(activeMu_);
      // Only the first page attached while no session is active becomes the active one; later
      // pages leave it alone.
      if (activeSessionID_.empty()) {
        activeSessionID_ = sid;
        activeTargetID_ = ti->TargetID;
        set = true;
      }
    }
    if (set) logger_.info("Auto-set active session", {F("session_id", sid), F("target_id", ti->TargetID)});
    if (gate) {
      std::weak_ptr<Manager> weak = weak_from_this();
      // openGate erases the pending entry only if it still holds this gate, so a newer gate for
      // the same session id survives. It then wakes every waiter. Exactly one path calls it: the
      // task after the defaults, or the spawn failure below.
      auto openGate = [weak, sid, gate] {
        if (auto m = weak.lock()) {
          std::lock_guard lk(m->gatesMu_);
          auto it = m->defaultsPending_.find(sid);
          if (it != m->defaultsPending_.end() && it->second == gate) m->defaultsPending_.erase(it);
        }
        std::lock_guard lk(gate->mu);
        gate->open = true;
        gate->cv.notify_all();
      };
      auto st = tasks_.spawn([weak, sid, openGate] {
        if (auto m = weak.lock()) m->applySessionDefaults(sid);
        openGate();
      });
      if (!st) {
        openGate();
        if (!stopped_.load()) logger_.warn("Tab defaults not applied", {F("session_id", sid), F("error", st.error())});
      }
    }
  }
  // Download events are followed only for a launched browser. frameContext stays empty when no
  // tracked target has the frame's id, and OnEvent then does without it.
  if (method.starts_with("Browser.download") && params != nullptr && params->is_object() && launched()) {
    // The context a download began in: that of the tab whose frame it is.
    std::string frameContext;
    if (const std::string* frame = jsonx::FindString(*params, "frameId")) {
      for (const auto& t : tracker.List()) {
        if (t.TargetID == *frame) frameContext = t.BrowserContextID;
      }
    }
    runDownloadStep(downloads_.OnEvent(method, *params, frameContext));
  }
  routeEventToBuffers(ev, method, tracker);
  MissionEventHandler cb;
  {
    std::lock_guard lk(handlerMu_);
    cb = onCDPEvent_;
  }
  // The handler is copied under handlerMu_ and called outside it, so a handler may call
  // SetEventHandler or EmitEvent without a deadlock.
  if (cb) cb(raw, mission);
}

void Manager::applySessionDefaults(const std::string& session_id) {
  auto c = getCDP();
  if (!c) return;
  Context ctx = run_.with_timeout(t_.sessionDefaults);
  struct Cmd {
    const char* method;
    json params;
    const char* warning;
  };
  const Cmd cmds[] = {
      {"Network.setUserAgentOverride",
       json{{"userAgent", kUserAgent}, {"acceptLanguage", kAcceptLanguages}, {"platform", "Linux x86_64"}},
       "Failed to override user-agent"},
      {"Runtime.enable", json(), "Failed to enable Runtime domain"},
      {"Log.enable", json(), "Failed to enable Log domain"},
      {"Network.enable", json(), "Failed to enable Network domain"},
      {"Page.enable", json(), "Failed to enable Page domain"},
  };
  // All five go out before any reply is awaited: one round trip, however
  // long the tab's renderer takes to take them.
  std::vector<CDPClient::Command> batch;
  for (const auto& cmd : cmds) batch.push_back({cmd.method, cmd.params, session_id});
  // Replies are paired with cmds by index. A failed reply is logged at debug level while the
  // runner is closing and as a warning otherwise.
  auto results = c->SendAll(ctx, batch);
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i]) continue;
    // A tab set up while the runner stops is no fault.
    if (closing(*c)) {
      logger_.debug(cmds[i].warning, {F("error", results[i].error())});
    } else {
      logger_.warn(cmds[i].warning, {F("error", results[i].error())});
    }
  }
  // Cancelling ends the per-tab deadline as soon as the batch is done.
  ctx.cancel();
  logger_.debug("Session defaults applied", {F("session_id", session_id)});
}

bool Manager::closing(const CDPClient& c) const { return stopped_.load() || run_.done() || c.IsDead(); }

// Returns at once for a session with no pending gate, meaning one already opened or one that was
// never a new page.
void Manager::waitForDefaults(const Context& ctx, const std::string& session_id) {
  if (session_id.empty()) return;
  std::shared_ptr<DefaultsGate> gate;
  {
    std::lock_guard lk(gatesMu_);
    auto it = defaultsPending_.find(session_id);
    if (it == defaultsPending_.end()) return;
    gate = it->second;
  }
  // The cancel callback notifies under gate->mu, so a waiter cannot check the predicate, miss the
  // wake-up and sleep for the full timeout.
  auto reg = ctx.on_cancel([gate] {
    std::lock_guard lk(gate->mu);
    gate->cv.notify_all();
  });
  std::unique_lock lk(gate->mu);
  // The defaults end within their own deadline; this one only guards
  // against a task that never ran.
  gate->cv.wait_for(lk, t_.sessionDefaults, [&] { return gate->open || ctx.done() || stopped_.load(); });
}

std::string Manager::resolveTargetID(const std::string& session_id) const {
  auto t = Targets();
  return t ? t->TargetForSession(session_id) : std::string();
}

void Manager::setActive(std::string session, std::string target) {
  std::lock_guard lk(activeMu_);
  activeSessionID_ = std::move(session);
  activeTargetID_ = std::move(target);
}

std::string Manager::ActiveSessionID() const {
  std::lock_guard lk(activeMu_);
  return activeSessionID_;
}

std::string Manager::ActiveTargetID() const {
  std::lock_guard lk(activeMu_);
  return activeTargetID_;
}

void Manager::SetActiveSessionID(const std::string& session_id, const std::string& target_id) {
  std::string old = ActiveSessionID();
  // An empty id, or the one already active, changes nothing and emits no event.
  if (session_id.empty() || session_id == old) return;
  auto c = getCDP();
  if (!old.empty() && c) {
    Context ctx = run_.with_timeout(t_.switchCommand);
    (void)c->Send(ctx, "Page.stopScreencast", nullptr, old);
    ctx.cancel();
  }
  {
    std::lock_guard lk(activeMu_);
    activeSessionID_ = session_id;
  }
  // The tracker's target for the session wins, and target_id is only the fallback. If neither is
  // known, activeTargetID_ keeps its old value and that value is emitted below.
  std::string target = resolveTargetID(session_id);
  if (target.empty()) target = target_id;
  if (!target.empty()) {
    {
      std::lock_guard lk(activeMu_);
      activeTargetID_ = target;
    }
    if (c) {
      Context ctx = run_.with_timeout(t_.switchCommand);
      (void)c->Send(ctx, "Target.activateTarget", json{{"targetId", target}}, "");
      ctx.cancel();
    }
  }
  std::string active = ActiveTargetID();
  logger_.info("Active session changed", {F("session_id", session_id), F("target_id", active)});
  EmitEvent("Agent.activeTarget", json{{"targetId", active}});
}

void Manager::EmitEvent(std::string_view method, const json& params) {
  MissionEventHandler cb;
  {
    std::lock_guard lk(handlerMu_);
    cb = onCDPEvent_;
  }
  if (!cb) return;
  // The event is built by hand as {"method":...,"params":...} and handed to the handler with no
  // mission.
  std::string out = "{\"method\":";
  jsonx::AppendString(out, method);
  out += ",\"params\":";
  jsonx::Append(out, params);
  out += '}';
  cb(out, "");
}

// A live client, a manager never started, or a stopped one is left alone. restartMu_ with a second
// check means concurrent callers recover only once. The active pair and mission sessions belong to
// the dead connection and are cleared before recovery.
Status Manager::ensureAlive() {
  auto c = getCDP();
  if (c && !c->IsDead()) return {};
  if (!haveRun_ || stopped_.load()) return {};
  std::lock_guard restart(restartMu_);
  c = getCDP();
  if (c && !c->IsDead()) return {};
  if (stopped_.load()) return {};
  logger_.warn("CDP connection is dead, attempting to recover");
  if (c) c->Close();
  setActive("", "");
  {
    std::lock_guard lk(contextMu_);
    missionSessions_.clear();
    missionTargets_.clear();
  }
  std::string external;
  {
    std::lock_guard lk(procMu_);
    external = externalCDPURL_;
  }
  // An external endpoint is connected again by name, so a restarted browser is found under its new
  // address.
  if (!external.empty()) return Connect(run_, external);
  auto st = Reconnect(run_);
  if (st) {
    logger_.info("Reconnected to existing browser process");
    return {};
  }
  logger_.warn("Reconnect failed, relaunching browser", {F("error", st.error())});
  // Relaunching also forgets mission contexts, which belonged to the killed browser; a reconnect
  // to the same browser keeps them.
  killBrowser();
  {
    std::lock_guard lk(contextMu_);
    missionContexts_.clear();
  }
  return Start(run_);
}

Result<std::string> Manager::SendCDP(const Context& ctx, std::string_view method, const json* params,
                                     std::string_view session_id) {
  if (auto st = ensureAlive(); !st) return Fail(st.error());
  auto c = getCDP();
  if (!c) return Failf("browser not connected");
  std::string sid(session_id);
  // Target.* and Browser.* methods never get the active session. Any other method with no session
  // is sent to the active tab once that tab's defaults are in.
  if (sid.empty() && !isBrowserLevelMethod(method)) sid = ActiveSessionID();
  waitForDefaults(ctx, sid);
  return c->Send(ctx, method, params, sid);
}

Result<std::string> Manager::SendCDPRaw(const Context& ctx, std::string_view raw) {
  if (auto st = ensureAlive(); !st) return Fail(st.error());
  auto c = getCDP();
  if (!c) return Failf("browser not connected");
  auto parsed = ParseMessage(raw);
  // Only a raw message that parses as an object gets session handling; any other text is sent
  // exactly as given.
  if (parsed && parsed->is_object()) {
    std::string method = StringField(*parsed, "method");
    const json* sid = jsonx::Find(*parsed, "sessionId");
    if (NoSessionID(sid)) {
      std::string active = ActiveSessionID();
      if (!active.empty() && !isBrowserLevelMethod(method)) {
        (*parsed)["sessionId"] = active;
        waitForDefaults(ctx, active);
        // The message is re-marshalled only when a session is inserted; otherwise the caller's
        // exact bytes go out.
        return c->SendRaw(ctx, jsonx::Marshal(*parsed));
      }
    } else if (sid->is_string()) {
      waitForDefaults(ctx, sid->get<std::string>());
    }
  }
  return c->SendRaw(ctx, raw);
}

void Manager::Stop() {
  // stopped_ is set first so that gates, the sweeper, closing() and ensureAlive all see the stop.
  // Notifying under sweepMu_ means the sweeper cannot miss it.
  stopped_.store(true);
  downloads_.Close();
  {
    std::lock_guard lk(sweepMu_);
    sweepCv_.notify_all();
  }
  // Holding restartMu_ keeps any recovery by ensureAlive from relaunching while the client is
  // closed and the browser killed.
  std::lock_guard restart(restartMu_);
  std::shared_ptr<CDPClient> c;
  {
    std::unique_lock lk(cdpMu_);
    c = std::move(cdp_);
  }
  if (c) c->Close();
  if (BrowserPID() != 0) {
    logger_.info("Killing browser process group", {F("pid", BrowserPID())});
    killBrowser();
  }
  // Clear runs only after every task, including copies, has been joined, so no copy is still
  // writing into the staging.
  tasks_.wait();
  // What the staging still holds belongs to no download any more.
  downloads_.Clear();
  c.reset();
}

}  // namespace ferrow::browser
