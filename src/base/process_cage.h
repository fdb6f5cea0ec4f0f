#pragma once
// Ending every process a mission started, also one that left its process
// group and session (a `setsid` daemon, a double fork). Where cgroup v2 is
// writable, the processes of each mission scope live in a cgroup of their
// own ("cage"), and the scope's end kills that cgroup whole (cgroup.kill).
// Elsewhere the runner is a child subreaper: what a mission's commands
// leave behind is adopted by the runner, and its exit ends it.
//
// A mission's cgroup is also its share of the machine: at most
// kMissionPidsMax processes and threads at once (pids.max) and
// kMissionMemoryPercent of the machine's memory (memory.max), so that a
// fork bomb or a leak in one mission leaves the runner and the other
// missions theirs. The bounds are written when the cgroup is made (before
// the process sandbox, which refuses cgroup writes afterwards). Where a
// controller is not on the cgroup v2 hierarchy but on a v1 one of its own
// (the hybrid layout), the cage has a cgroup there too, which its processes
// join as they join the cage.
//
// Each mission cage also has a user namespace of its own that maps every
// user and group to itself: files, owners and permissions are what they
// were, but root in it holds its capabilities over that namespace only.
// The kernel's checks for reading another process's memory, environment and
// descriptors (/proc/<pid>/environ, maps, fd, ...) want the reader to hold
// CAP_SYS_PTRACE over the namespace of the process read, so a mission's
// processes can read those of their own mission only, never the runner's,
// another mission's or a process the runner started for all missions. Landlock
// refuses only the checks for tracing, and a pid namespace would need a
// /proc of its own, which a runner under its own sandbox cannot mount. What
// root in a mission no longer can: what wants a capability over the machine
// itself (binding ports below 1024, raw sockets, mounting outside an isolated
// view, setting the clock, raising priorities or hard limits, loading
// modules). The namespaces are made with the cages (the sandbox refuses the
// writing of a namespace's maps afterwards: a mission beyond them shares the
// runner's), and the namespace names the cage's processes for good: no
// process can enter another mission's user namespace or go back to the
// runner's.
//
// A cage without a cgroup (subreaper mode, or a mission beyond the cgroups
// the sandbox let the runner make) still knows the processes started in it
// (ProcessOptions::cage): its kill ends each of them with its process group;
// what left its group ends at the runner's exit.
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
//   New()                  a cage for one mission scope (one without a
//                          cgroup when no cgroup can be had)
//   Own()                  the runner's own cage, for what it starts for
//                          itself and for all missions at once (MCP
//                          servers, --exec, the browser, shared language
//                          servers): only KillAll ends it; null before Init
//   ProcessOptions::cage   the child joins the cage before it executes
//                          anything (procsFd(), -1 without a cgroup), and
//                          the cage's kill reaches it, also a kill that
//                          raced its start (see Joined)
//   cage->Kill()           SIGKILL to everything in the cage, now and for
//                          any start that races it
//   cage->killed()         whether Kill has run
//   cage->LockSpawner() / spawner()
//                          the spawner of the cage's shared Landlock
//                          domain (process_spawner.h), one start at a time:
//                          it lives in the cage, so the cage's kill ends it;
//                          it ends at the latest when the cage goes back to
//                          the pool or away
//   cage->Holds(pid)       whether the process's cgroup is the cage's
//   cage->usernsFd()       the cage's user namespace (-1 for none): each
//                          process started in the cage enters it first
//   cage->InNamespace(pid) whether the process is in that namespace (true
//                          for a cage without one)
//   cage->boundProcsFds()  the "cgroup.procs" of the cage's cgroups on v1
//                          hierarchies (pids, memory), joined before
//                          procsFd(); empty where v2 holds the bounds
//   bounds()               what Init could bound, for the log and tests
//   KillAll(limit)         at exit: every cage (subreaper mode: also every
//                          process the runner adopted), then waits up to
//                          `limit` for them to be gone
//
// Thread rules: safe from any thread once Init has run. Kill never blocks:
// it may run in a cancel callback. A cage with a cgroup goes back to the
// pool when its last holder lets it go, and is handed out again only once
// it is empty.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace ferrow {

class DomainSpawner;
class Process;

// Cages made before the process sandbox: that many mission scopes at once
// have their processes ended reliably; beyond them, mission processes end
// with their process groups only.
inline constexpr size_t kPreparedCages = 64;
// One mission's share of the machine (its cgroup's pids.max and
// memory.max): processes and threads at once, and the percentage of the
// machine's memory (MemTotal).
inline constexpr long kMissionPidsMax = 4096;
inline constexpr long kMissionMemoryPercent = 50;
// User namespaces made before the process sandbox for cages without a
// cgroup (subreaper mode), which are made one by one as missions start
// (cages with a cgroup make theirs with the cgroup).
inline constexpr size_t kPreparedNamespaces = kPreparedCages;
// How long the runner's exit waits for killed processes to be gone, so that
// the mounts they held can be removed after them.
extern std::chrono::milliseconds kCageDrainLimit;

class ProcessCages;

class ProcessCage {
 public:
  ~ProcessCage();
  ProcessCage(const ProcessCage&) = delete;
  ProcessCage& operator=(const ProcessCage&) = delete;
  // The cgroup's "cgroup.procs"; -1 for a cage without a cgroup.
  int procsFd() const { return procs_fd_; }
  void Kill();
  bool killed() const;
  // After a start into the cage (Process::Start calls it for `started`):
  // kills the cage again when it was killed meanwhile, and a cage without
  // a cgroup keeps `started` for its kill.
  void Joined(const std::shared_ptr<Process>& started = nullptr);
  // Whether any process of the cage is still running.
  bool populated() const;
  // The cgroup's directory; empty without one.
  const std::string& path() const { return path_; }
  const std::vector<int>& boundProcsFds() const { return bound_procs_fds_; }
  // Whether /proc/<pid>/cgroup names the cage's cgroup (a process that has
  // ended but is not yet reaped still names it). True for a cage without
  // a cgroup, whose members are only those started in it.
  bool Holds(pid_t pid) const;
  int usernsFd() const { return userns_fd_; }
  bool InNamespace(pid_t pid) const;

  // For Process::Start: the slot of the cage's spawner, used under the lock.
  std::unique_lock<std::mutex> LockSpawner() { return std::unique_lock(spawn_mu_); }
  std::unique_ptr<DomainSpawner>& spawner() { return spawner_; }

 private:
  friend class ProcessCages;
  ProcessCage();
  void EndSpawner();
  std::string path_;
  // The cgroup as /proc/<pid>/cgroup names it ("/ferrow-runner-1/m0").
  std::string name_;
  int procs_fd_ = -1, kill_fd_ = -1, events_fd_ = -1;
  // The mission's user namespace, and its inode in the namespace file
  // system (set by ProcessCages, never changed).
  int userns_fd_ = -1;
  dev_t userns_dev_ = 0;
  ino_t userns_ino_ = 0;
  void SetNamespace(int fd);
  // The cage's cgroups on v1 hierarchies that hold its bounds, and their
  // "cgroup.procs" (set by Make, never changed).
  std::vector<std::string> bound_dirs_;
  std::vector<int> bound_procs_fds_;
  mutable std::mutex mu_;
  bool ended_ = false;  // guarded by mu_
  // Without a cgroup: the processes started in the cage (guarded by mu_).
  std::vector<std::weak_ptr<Process>> members_;
  std::mutex spawn_mu_;
  std::unique_ptr<DomainSpawner> spawner_;  // guarded by spawn_mu_
};

class ProcessCages {
 public:
  enum class Mechanism { kCgroup, kSubreaper };
  // The bounds each mission's cgroup gets; 0 where none could be had.
  struct Bounds {
    long pids_max = 0;
    long long memory_max = 0;
  };

  static void Init(bool prepare, const log::Logger& logger);
  static ProcessCages& Get();

  Mechanism mechanism() const { return mechanism_; }
  // This runner's cgroup; empty in subreaper mode.
  const std::string& dir() const { return dir_; }
  std::shared_ptr<ProcessCage> New();
  std::shared_ptr<ProcessCage> Own() const { return own_; }
  Bounds bounds() const { return bounds_; }
  void KillAll(std::chrono::milliseconds limit);

 private:
  ProcessCages() = default;
  bool InitCgroup(bool prepare);
  void InitBounds();
  // One bound: a file of each mission's cgroup, on the v2 hierarchy (`v1`
  // empty) or in this runner's cgroup `v1` of a v1 hierarchy.
  struct Bound {
    std::string v1;
    std::string file;
    std::string value;
  };
  // A cgroup of `name`; a mission's (`bounded`) gets the bounds.
  std::unique_ptr<ProcessCage> Make(const std::string& name, bool bounded);
  // A cage without a cgroup, kept in `tracked_` for KillAll; a mission's
  // gets a user namespace.
  std::shared_ptr<ProcessCage> Tracked(bool mission);
  // A new user namespace for a mission cage: a spare one (made before the
  // process sandbox, or the first one Init made), else one made now; -1
  // when none can be had. With mu_ held.
  int TakeNamespaceLocked();
  void Return(ProcessCage* c);

  Mechanism mechanism_ = Mechanism::kSubreaper;
  std::string dir_;
  // The hierarchy's mount point, and its root as /proc/<pid>/cgroup names
  // it ("" for the hierarchy's own root).
  std::string point_, root_;
  int kill_fd_ = -1, events_fd_ = -1;
  std::vector<Bound> bound_;  // set once by Init
  std::vector<std::string> v1_dirs_;  // this runner's cgroups on v1 hierarchies
  Bounds bounds_;             // set once by Init
  std::shared_ptr<ProcessCage> own_;  // set once by Init
  std::mutex mu_;
  std::vector<std::unique_ptr<ProcessCage>> free_;  // guarded by mu_
  std::vector<std::string> made_;                   // guarded by mu_
  size_t next_ = 0;                                 // guarded by mu_
  std::vector<std::weak_ptr<ProcessCage>> tracked_;  // guarded by mu_
  std::vector<int> spare_userns_;                    // guarded by mu_
};

}  // namespace ferrow
