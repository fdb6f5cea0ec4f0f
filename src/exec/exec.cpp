#include "exec/exec.h"

#include <signal.h>

#include <thread>

#include "base/gotext.h"
#include "base/process.h"
#include "base/process_cage.h"
#include "base/text.h"

namespace ferrow::exec {
namespace {

constexpr const char* kShell = "/bin/sh";
// How often the end of a group is looked for during its grace.
constexpr auto kGroupPoll = std::chrono::milliseconds(20);

// Gives what is left of the child's group until `grace` has passed to end
// after its SIGTERM, then kills it.
void EndGroup(Process& child, std::chrono::milliseconds grace, const std::string& cmd, const log::Logger& logger) {
  const auto end = SteadyClock::now() + grace;
  while (GroupRunning(child.pid())) {
    if (SteadyClock::now() >= end) {
      logger.warn("Child process group still running after SIGTERM, killing it",
                  {log::F("cmd", cmd), log::F("grace", gotext::FormatDuration(grace))});
      child.SignalGroup(SIGKILL);
      return;
    }
    std::this_thread::sleep_for(kGroupPoll);
  }
}

// Runs one command to its end, then cancels the run. `ctx` ends with the run.
void runOne(const Context& ctx, const std::function<void()>& cancel, const std::string& cmd,
            const log::Logger& logger, std::chrono::milliseconds grace) {
  if (text::TrimSpace(cmd).empty()) return;

  ProcessOptions o;
  o.argv = {kShell, "-c", cmd};
  o.in = o.out = o.err = Stdio::kInherit;
  // Everything the command starts stays in its group, so one signal reaches
  // a development server's whole tree; the parent-death signal covers a
  // runner that dies without running its shutdown.
  o.group = ProcessGroup::kNewGroup;
  o.parent_death_signal = SIGKILL;
  o.cage = ProcessCages::Get().Own();

  logger.info("Starting child process", {log::F("cmd", cmd)});
  auto started = Process::Start(o);
  if (!started) {
    logger.error("Failed to start child process", {log::F("cmd", cmd), log::F("error", started.error())});
    cancel();
    return;
  }
  std::shared_ptr<Process> child = *started;

  // The watcher: once the run ends, the group is told to stop and the shell
  // is killed. After the shell has been reaped only the group signal still
  // does anything: it reaches what the command left running.
  CancelRegistration watcher = ctx.on_cancel([child] {
    child->SignalGroup(SIGTERM);
    child->Signal(SIGKILL);
  });

  int status = child->Wait();
  if (!ExitedOK(status) && !ctx.done()) {
    logger.error("Child process exited with error",
                 {log::F("cmd", cmd), log::F("error", gotext::ExitText(status))});
  } else {
    logger.info("Child process exited", {log::F("cmd", cmd)});
  }
  cancel();
  // The watcher stays registered until the run has ended, so background
  // jobs of a command that returned at once still get their SIGTERM.
  ctx.wait();
  EndGroup(*child, grace, cmd, logger);
}

}  // namespace

SideProcesses::SideProcesses(const Context& run, std::function<void()> cancel, log::Logger logger,
                             std::chrono::milliseconds term_grace)
    : scope_(run.child()), cancel_(std::move(cancel)), logger_(std::move(logger)), term_grace_(term_grace) {}

SideProcesses::~SideProcesses() {
  scope_.ctx().cancel();
  tasks_.wait();
}

void SideProcesses::Start(std::string command) {
  std::string shown = command;
  auto st = tasks_.spawn(
      [this, command = std::move(command)] { runOne(scope_.ctx(), cancel_, command, logger_, term_grace_); });
  if (!st) {
    // Like a child that cannot be started: the run ends.
    logger_.error("Failed to start child process", {log::F("cmd", shown), log::F("error", st.error())});
    cancel_();
  }
}

std::unique_ptr<SideProcesses> RunAll(const Context& run, std::function<void()> cancel,
                                      const std::vector<std::string>& cmds, const log::Logger& logger,
                                      std::chrono::milliseconds term_grace) {
  auto sp = std::make_unique<SideProcesses>(run, std::move(cancel), logger, term_grace);
  for (const auto& c : cmds) sp->Start(c);
  return sp;
}

}  // namespace ferrow::exec
