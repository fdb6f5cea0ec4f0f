#include "run.h"

#include <dirent.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process_cage.h"
#include "base/thread.h"
#include "build_info.h"
#include "client/modes.h"
#include "client/runner.h"
#include "compose.h"
#include "credentials.h"
#include "isolation.h"
#include "net/redact.h"
#include "own_dirs.h"
#include "overlay/manager.h"
#include "sandbox/domain.h"
#include "sandbox/sandbox.h"
#include "exec/exec.h"
#include "profiling/server.h"
#include "prompt/mission.h"
#include "shutdown/signals.h"
#include "tray/tray.h"
#include "tunnel/client.h"
#include "updater/updater.h"

namespace ferrow::app {
namespace {

constexpr auto kTunnelWait = std::chrono::seconds(5);
// How long shutdown waits for tool tasks after their scopes were cancelled.
// A tool that ignores its cancellation, or a read blocked on a stalled
// mount, cannot hold the process beyond it (and stays inside the runner-mode
// watchdog's delay).
constexpr auto kShutdownTaskGrace = std::chrono::seconds(5);

// Ends the process with `code` when tool tasks outlive the grace period:
// they still use the client, so it cannot be destroyed under them.
void WaitToolsOrExit(client::Client& c, const log::Logger& logger, int code) {
  if (c.WaitTasksFor(kShutdownTaskGrace)) return;
  logger.warn("Tools still running at shutdown, exiting without them", {log::F("running", c.Tasks().Running())});
  ProcessCages::Get().KillAll(kCageDrainLimit);
  ::_exit(code);
}
constexpr const char* kConnectEnv = "FERROW_CONNECT";

// Threads of this process, from the kernel's task list.
size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Applies the process sandbox as the flags ask; whether it is in force.
bool SandboxStep(const config::Config& cfg, const log::Logger& logger) {
  if (cfg.EnableOverlay || cfg.EnableWorktree) {
    logger.info("Sandbox skipped in parent (overlay/worktree mode — each shell child applies landlock)");
    return false;
  }
  if (cfg.NoSandbox) {
    logger.warn("Sandbox disabled via --no-sandbox");
    return false;
  }
  auto wd = path::Getwd();
  std::vector<std::string> rw;
  if (auto key = cfg.ResolveKeyFile()) {
    std::string dir = path::Dir(*key);
    if (auto s = fs::MkdirAll(dir, 0700); !s) {
      logger.warn("Failed to create key file directory before sandbox", {log::F("dir", dir), log::F("error", s.error())});
    }
    rw.push_back(dir);
  }
  // The runner's own state directory takes the place of a compilation
  // cache of the regular-expression engine (which keeps none on disk).
  if (std::string state = sandbox::RunnerStateDir(); !state.empty()) {
    if (auto s = fs::MkdirAll(state, 0700); !s) {
      logger.warn("Failed to create the runner's state directory before sandbox",
                  {log::F("dir", state), log::F("error", s.error())});
    }
    rw.push_back(state);
  }
  rw.insert(rw.end(), cfg.SandboxRWDirs.begin(), cfg.SandboxRWDirs.end());
  //
  // The sandbox confines the calling thread and those it starts later: a
  // thread already running here would stay unconfined, so the sandbox is
  // refused rather than applied to part of the process.
  Status s;
  if (size_t n = ThreadCount(); n != 1) {
    s = Failf("{} threads are already running; the sandbox would not confine them", n);
  } else {
    s = sandbox::Apply(wd ? *wd : ".", rw, cfg.SandboxRODirs);
  }
  if (!s) {
    logger.warn("Failed to apply sandbox", {log::F("error", s.error())});
    return false;
  }
  logger.info("Sandbox applied", {log::F("workdir", wd ? *wd : "."), log::F("extra_rw", cfg.SandboxRWDirs),
                                  log::F("extra_ro", cfg.SandboxRODirs)});
  // Landlock grants a directory with everything below it: a directory of
  // the runner's own there is the missions' too.
  std::vector<std::string> writable = {wd ? *wd : ".", sandbox::TempDir()};
  writable.insert(writable.end(), cfg.SandboxRWDirs.begin(), cfg.SandboxRWDirs.end());
  WarnWhereMissionsWrite(FindOwnDirs(cfg), writable, logger);
  return true;
}

// The domain of the processes started for missions outside an isolated
// child: the sandbox's file rules where it is in force, without the key
// file's directory and the runner's state directory (the runner's
// credentials and private state), else files as the runner has them.
void MissionDomainStep(const config::Config& cfg, bool sandboxed, const log::Logger& logger) {
  std::optional<sandbox::MissionFiles> files;
  if (sandboxed) {
    auto wd = path::Getwd();
    files = sandbox::MissionFiles{wd ? *wd : ".", cfg.SandboxRWDirs, cfg.SandboxRODirs};
  }
  sandbox::InitMissionDomain(files, logger);
}

// A one-slot notice: set never blocks, wait returns when set or timed out.
class Notice {
 public:
  void Set() {
    std::lock_guard lk(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // Waits for the notice, `d`, or the end of `ctx`; true when notified.
  bool Wait(const Context& ctx, std::chrono::steady_clock::duration d) {
    auto reg = ctx.on_cancel([this] { Set(); });
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [this] { return set_; });
    return set_ && !ctx.done();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

void LogRunEnd(const log::Logger& logger, const Status& s) {
  if (s) return;
  if (s.error().is(ErrorKind::kCanceled)) {
    logger.info("Shutdown complete");
  } else {
    logger.error("Runtime error", {log::F("error", s.error())});
  }
}

Status RunRunnerMode(config::Config& cfg, const log::Logger& logger) {
  logger.info("Starting ferrow-runner in runner mode",
              {log::F("version", build::kVersion), log::F("server", net::RedactURL(cfg.ServerURL))});
  ScopedCancel run(Context::Background().child());
  const Context& ctx = run.ctx();
  shutdown::ShutdownSignals signals(logger, ctx, shutdown::Watchdog::kOn);

  auto built = NewClient(ctx, logger, cfg);
  auto c = std::move(built.client);
  auto iso = Isolation::Start(cfg, logger, *c);
  if (!iso) return Fail(iso.error());
  // The one runner connection of the run: the tunnel's task tells it each
  // new address, the runner task serves it.
  auto runner = std::make_shared<client::RunnerClient>(c, build::kVersion);

  tray::Tray tray(logger);
  std::mutex ready_mu;
  std::condition_variable ready_cv;
  bool ready = false;
  std::optional<Error> prompt_err;
  // The --exec children: started by the runner task, ended after the
  // tools (their grace runs meanwhile) and before the cages are killed.
  std::unique_ptr<exec::SideProcesses> side;

  // --- port tunnel: its own task and reconnect loop; each new address goes
  // to the client's run state (for the prompt and every hello) and to the
  // platform.
  Notice first_address;
  ScopedCancel tunnel_run(ctx.child());
  std::thread tunnel_task;
  if (cfg.EnableTunnel) {
    auto rules = tunnel::ParsePorts(cfg.TunnelPorts);  // checked at start
    if (!rules) return Fail(rules.error());
    tunnel::Config tc{cfg.TunnelServerURL, cfg.RunnerKey, cfg.AuthString, rules->ports, rules->map,
                      [&logger, &first_address, runner](const std::string& url) {
                        logger.info("Tunnel URL set", {log::F("url", url)});
                        runner->SendTunnelURL(url);
                        first_address.Set();
                      }};
    auto t = StartThread([&logger, tc = std::move(tc), tctx = tunnel_run.ctx()] {
      tunnel::Client tclient(tc, logger);
      (void)tunnel::RunLoop(tctx, tclient, logger);
    });
    if (!t) return Fail(Wrap(t.error(), "failed to start the tunnel"));
    tunnel_task = std::move(*t);
  }
  // Every way out of here joins the tunnel first: its callback talks to the
  // client.
  struct JoinTunnel {
    ScopedCancel& run;
    std::thread& t;
    ~JoinTunnel() {
      run.ctx().cancel();
      if (t.joinable()) t.join();
    }
  } join_tunnel{tunnel_run, tunnel_task};

  auto started = StartThread([&] {
    {
      std::unique_lock lk(ready_mu);
      ready_cv.wait(lk, [&] { return ready; });
    }
    if (cfg.EnableTunnel) {
      if (!first_address.Wait(ctx, kTunnelWait) && !ctx.done()) {
        logger.warn("Tunnel not ready in time, continuing without it in initial prompt");
      }
    }
    // The prompt names the tunnel address the run has by now.
    cfg.TunnelURL = c->State().TunnelURL();
    if (auto s = prompt::loadPrompt(cfg, logger, built.mcp); !s) {
      logger.error("Failed to load prompt", {log::F("error", s.error())});
      run.ctx().cancel();
      prompt_err = s.error();
      tray.Quit();
      return;
    }
    c->State().SetPrompt(cfg.Prompt);
    side = exec::RunAll(ctx, [ctx] { ctx.cancel(); }, cfg.ExecCmds, logger);
    LogRunEnd(logger, runner->Run(ctx));
    tray.Quit();
  });
  if (!started) return Fail(Wrap(started.error(), "failed to start the runner task"));
  std::thread task = std::move(*started);
  tray.Run([&] {
    std::lock_guard lk(ready_mu);
    ready = true;
    ready_cv.notify_all();
  });
  task.join();
  // The tunnel's callback talks to the client: the tunnel ends first.
  tunnel_run.ctx().cancel();
  if (tunnel_task.joinable()) tunnel_task.join();

  // Shutdown: the client's close ends every mission's tools and background
  // commands first, so that the worktree and overlay clean-up that follows
  // finds nothing still working in them; then the run's cancellation.
  c->Close();
  WaitToolsOrExit(*c, logger, prompt_err ? 1 : 0);
  side.reset();
  // Whatever the missions started and that left their process groups ends
  // too (their language servers with them), before the clean-up removes
  // the views it may still be using.
  ProcessCages::Get().KillAll(kCageDrainLimit);
  iso->reset();
  runner.reset();
  c.reset();
  ctx.cancel();
  if (prompt_err) return Fail(Wrap(*prompt_err, "failed to load prompt"));
  return {};
}

Status RunMissionMode(config::Config& cfg, const log::Logger& logger) {
  if (auto s = prompt::loadPrompt(cfg, logger, {}); !s) return Fail(Wrap(s.error(), "failed to load prompt"));
  logger.info("Starting ferrow-runner in mission mode",
              {log::F("version", build::kVersion), log::F("mission_id", cfg.MissionID),
               log::F("server", net::RedactURL(cfg.ServerURL)), log::F("auth_type", cfg.AuthType),
               log::F("prompt_length", cfg.Prompt.size())});
  ScopedCancel run(Context::Background().child());
  const Context& ctx = run.ctx();
  shutdown::ShutdownSignals signals(logger, ctx, shutdown::Watchdog::kOff);
  auto c = NewClient(ctx, logger, cfg).client;
  auto iso = Isolation::Start(cfg, logger, *c);
  if (!iso) return Fail(iso.error());
  auto side = exec::RunAll(ctx, [ctx] { ctx.cancel(); }, cfg.ExecCmds, logger);
  auto s = client::RunMission(ctx, c);
  if (!s && !s.error().is(ErrorKind::kCanceled)) {
    // Overlays and worktrees are left for the next start's managers to clear.
    logger.error("Runtime error", {log::F("error", s.error())});
    ProcessCages::Get().KillAll(kCageDrainLimit);
    ::_exit(1);
  }
  LogRunEnd(logger, s);
  // The run is over: its tools end with their scopes, within the grace.
  c->CloseScopes();
  WaitToolsOrExit(*c, logger, 0);
  side.reset();
  ProcessCages::Get().KillAll(kCageDrainLimit);
  iso->reset();
  return {};
}

}  // namespace

Status Run(config::Config& cfg, const cli::Flags& flags) {
  log::Logger logger = cfg.Debug ? log::Logger(log::Format::kConsole, log::Level::kDebug, log::StderrSink())
                                 : log::Logger(log::Format::kJSON, log::Level::kInfo, log::StderrSink());

  if (cfg.ConnectionString.empty()) {
    if (const char* env = std::getenv(kConnectEnv); env != nullptr && *env != '\0') cfg.ConnectionString = env;
  }
  // The credential stays in the configuration only: nothing this process
  // starts, by any road, inherits it, and no process reads it in ours.
  ScrubEnvironment(kConnectEnv);
  ::unsetenv(kConnectEnv);
  if (auto s = MakeNonDumpable(); !s) logger.warn("Failed to make the process non-dumpable", {log::F("error", s.error())});

  if (auto s = cfg.Validate(); !s) return Fail(Wrap(s.error(), "invalid configuration"));
  if (cfg.EnableTunnel && cfg.TunnelServerURL.empty()) {
    return Failf(
        "--tunnel requires --tunnel-server: no default tunnel server was compiled into this build (set "
        "TUNNEL_SERVER_URL when building)");
  }
  if (cfg.EnableTunnel) {
    auto rules = tunnel::ParsePorts(cfg.TunnelPorts);
    if (!rules) return Fail(rules.error());
    for (const auto& entry : rules->dropped) {
      logger.warn("Tunnel port entry dropped: its port is not from 1 to 65535", {log::F("entry", entry)});
    }
  }
  if (cfg.EnableTunnel && tunnel::CarriesCredentialsInClear(cfg.TunnelServerURL)) {
    logger.warn("Tunnel server address is not encrypted: the runner key and token travel in clear",
                {log::F("server", net::RedactURL(cfg.TunnelServerURL))});
  }
  if (!flags.no_update) updater::CheckAndUpdate(cfg.ServerURL, logger);
  // Before the sandbox, which would refuse the runner the cgroups it makes
  // for its missions.
  ProcessCages::Init(!cfg.EnableOverlay && !cfg.EnableWorktree && !cfg.NoSandbox, logger);
  const bool sandboxed = SandboxStep(cfg, logger);
  MissionDomainStep(cfg, sandboxed, logger);
  if (cfg.EnableOverlay || cfg.EnableWorktree) {
    // The runner's own directories are in no mission's view; the isolated
    // children can still write the temporary directory on the machine.
    std::string base = cfg.WorkDir;
    if (base.empty()) {
      auto wd = path::Getwd();
      if (!wd) return Fail(wd.error());
      base = *wd;
    }
    const OwnDirs own = FindOwnDirs(cfg);
    if (auto s = HideOwnDirs(own, base); !s) return Fail(s.error());
    WarnWhereMissionsWrite(own, {sandbox::TempDir()}, logger);
  }
  if (cfg.EnableOverlay) {
    if (auto s = overlay::CheckKernel(); !s) {
      return Fail(Wrap(s.error(), "--overlay requires Linux >= 5.11 with user namespace support"));
    }
  }

  // Threads start only now, after the sandbox point: a sandbox confines the
  // calling thread and those it creates later.
  std::optional<profiling::Server> profiler;
  if (!cfg.ProfileAddr.empty()) {
    profiler.emplace(logger);
    if (auto s = profiler->Start(cfg.ProfileAddr); !s) {
      logger.error("Profiling server failed", {log::F("error", s.error())});
      profiler.reset();
    } else {
      logger.info("Profiling server listening", {log::F("addr", cfg.ProfileAddr), log::F("port", profiler->port())});
    }
  }

  if (cfg.IsRunnerMode()) return RunRunnerMode(cfg, logger);
  return RunMissionMode(cfg, logger);
}

}  // namespace ferrow::app
