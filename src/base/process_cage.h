#pragma once
// Ending every process a mission started, also one that left its process
// group and session (a `setsid` daemon, a double fork). Where cgroup v2 is
// writable, the processes of each mission scope live in a cgroup of their
// own ("cage"), and the scope's end kills that cgroup whole (cgroup.kill).
// Elsewhere the runner is a child subreaper: what a mission's commands
// leave behind is adopted by the runner, and its exit ends it.
//
// --- Interface ---
//   ProcessCages::Init(prepare, logger)
//                   once at start, while the process has one thread and
//                   before the process sandbox: finds the cgroup v2
//                   hierarchy (/sys/fs/cgroup, or /sys/fs/cgroup/unified in
//                   the hybrid layout), ends what runners that died left
//                   there, and makes this runner's cgroup
//                   "ferrow-runner-<pid>" below the one it runs in (the
//                   runner itself stays where it is). With `prepare` it
//                   also makes kPreparedCages cages at once, opened before
//                   the sandbox, which refuses new cgroups afterwards.
//   ProcessCages::Get()    the process-wide instance (Init first)
//   mechanism()            which of the two ways is in use
//   New()                  a cage for one mission scope; null in subreaper
//                          mode or when no cage can be had
//   Own()                  the runner's own cage, for what it starts for
//                          itself (MCP servers, --exec, the browser): only
//                          KillAll ends it; null in subreaper mode
//   cage->procsFd()        for ProcessOptions::cgroup_procs_fd: the child
//                          joins the cage before it executes anything
//   cage->Kill()           SIGKILL to everything in the cage, now and for
//                          any start that races it (see Joined)
//   cage->Joined()         after a start into the cage: kills the cage
//                          again when it was killed meanwhile
//   KillAll(limit)         at exit: every cage (subreaper mode: every
//                          process the runner adopted), then waits up to
//                          `limit` for them to be gone
//
// Thread rules: safe from any thread once Init has run. Kill never blocks:
// it may run in a cancel callback. A cage goes back to the pool when its
// last holder lets it go, and is handed out again only once it is empty.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace ferrow {

// Cages made before the process sandbox: that many mission scopes at once
// have their processes ended reliably; beyond them, mission processes end
// with their process groups only.
inline constexpr size_t kPreparedCages = 64;
// How long the runner's exit waits for killed processes to be gone, so that
// the mounts they held can be removed after them.
extern std::chrono::milliseconds kCageDrainLimit;

class ProcessCages;

class ProcessCage {
 public:
  ~ProcessCage();
  ProcessCage(const ProcessCage&) = delete;
  ProcessCage& operator=(const ProcessCage&) = delete;
  int procsFd() const { return procs_fd_; }
  void Kill();
  void Joined();
  // Whether any process is in the cage.
  bool populated() const;
  const std::string& path() const { return path_; }

 private:
  friend class ProcessCages;
  ProcessCage() = default;
  std::string path_;
  int procs_fd_ = -1, kill_fd_ = -1, events_fd_ = -1;
  mutable std::mutex mu_;
  bool ended_ = false;  // guarded by mu_
};

class ProcessCages {
 public:
  enum class Mechanism { kCgroup, kSubreaper };

  static void Init(bool prepare, const log::Logger& logger);
  static ProcessCages& Get();

  Mechanism mechanism() const { return mechanism_; }
  // This runner's cgroup; empty in subreaper mode.
  const std::string& dir() const { return dir_; }
  std::shared_ptr<ProcessCage> New();
  std::shared_ptr<ProcessCage> Own() const { return own_; }
  void KillAll(std::chrono::milliseconds limit);

 private:
  ProcessCages() = default;
  bool InitCgroup(bool prepare);
  std::unique_ptr<ProcessCage> Make(const std::string& name);
  void Return(ProcessCage* c);

  Mechanism mechanism_ = Mechanism::kSubreaper;
  std::string dir_;
  int kill_fd_ = -1, events_fd_ = -1;
  std::shared_ptr<ProcessCage> own_;  // set once by Init
  std::mutex mu_;
  std::vector<std::unique_ptr<ProcessCage>> free_;  // guarded by mu_
  std::vector<std::string> made_;                   // guarded by mu_
  size_t next_ = 0;                                 // guarded by mu_
};

}  // namespace ferrow
