#pragma once
// Side processes (`--exec`): shell commands that run beside the runner for
// its whole run, tied to the run in both directions.
//
// --- Interface ---
//   RunAll(run, cancel, cmds, logger)   starts one task per command and
//                                       returns at once; the returned
//                                       `SideProcesses` owns those tasks
//
// Each command runs as "/bin/sh -c <command>" with the runner's standard
// streams, in a process group of its own (its pid is the group id), with the
// parent-death signal SIGKILL (it is spawned from the process layer's
// launcher thread, which lives as long as the runner). A command that is
// empty or only spaces is skipped.
//
// When the run ends, the child's whole group gets SIGTERM and the shell
// itself SIGKILL; what is left of the group after `term_grace` (kTermGrace)
// gets SIGKILL, so a process that ignores SIGTERM does not outlive the run.
// Each child starts in the runner's own cage (base/process_cage.h), so even
// what leaves the group ends with the runner. When a child ends, for
// whatever reason, or cannot be started, the run is cancelled through
// `cancel`. An exit during the run is
// logged as "Child process exited with error" unless it exited with status
// 0; once the run has ended every exit is "Child process exited".
//
// Thread rules: `RunAll` is safe from any thread; `cancel` may be called by
// several tasks (it must tolerate that). Destroying `SideProcesses` ends the
// children as the end of the run would (without cancelling the run itself
// first) and joins every task: it returns once every group has ended, or
// has been killed after its grace.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/task.h"

namespace ferrow::exec {

// How long a side process's group has to end after its SIGTERM.
inline constexpr std::chrono::milliseconds kTermGrace{5000};

class SideProcesses {
 public:
  SideProcesses(const Context& run, std::function<void()> cancel, log::Logger logger,
                std::chrono::milliseconds term_grace = kTermGrace);
  // Stops what still runs (group SIGTERM, shell SIGKILL) and joins.
  ~SideProcesses();
  SideProcesses(const SideProcesses&) = delete;
  SideProcesses& operator=(const SideProcesses&) = delete;

  // Starts `command` in a task of its own (`runOne`); without a thread for
  // it, logs as for a command that cannot start and cancels the run.
  void Start(std::string command);

 private:
  ScopedCancel scope_;  // below the run: ends with it, or with this object
  std::function<void()> cancel_;
  log::Logger logger_;
  const std::chrono::milliseconds term_grace_;
  TaskGroup tasks_;  // last member: joined before the rest goes away
};

// Starts every command of `cmds` beside the run; with an empty list nothing
// is started. Keep the result for as long as the run lasts.
[[nodiscard]] std::unique_ptr<SideProcesses> RunAll(const Context& run, std::function<void()> cancel,
                                                    const std::vector<std::string>& cmds, const log::Logger& logger,
                                                    std::chrono::milliseconds term_grace = kTermGrace);

}  // namespace ferrow::exec
