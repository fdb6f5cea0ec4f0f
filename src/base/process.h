#pragma once
// Child processes: argument lists (never a shell unless the caller runs one),
// pipes to the standard streams, an own process group or session, the
// parent-death signal, environment edits, group kills and reaping.
//
// --- Interface ---
//   IgnoreSigpipe()            main calls it once, before any thread starts:
//                              a write to a closed pipe then fails with EPIPE
//                              instead of ending the runner
//   LookPath("sh")             the program's path on $PATH (a name with "/" is
//                              taken as is)
//   Process::Start(opts)       forks and executes `opts.argv`
//   p->Wait()                  reaps the child, returns its raw wait status
//   p->Signal(sig) / SignalGroup(sig)
//
// Every child's environment is the runner's own, minus `FERROW_CONNECT` (the
// runner's credential) and the names in `env_remove`, followed by `env_add`;
// an added "NAME=value" replaces an inherited variable of the same name.
//
// All spawning happens on one long-lived launcher thread. The parent-death
// signal of Linux fires when the *thread* that forked the child ends, so a
// child spawned from a short-lived task would be killed with that task; the
// launcher lives until the process exits. Between fork and exec the child
// makes only async-signal-safe calls.
//
// Thread rules: `Start` is safe from any thread. One thread calls `Wait`
// (a second caller gets the same status once the first has reaped). `Signal`
// and `SignalGroup` are safe from any thread at any time, concurrently with
// `Wait`: a signal is never sent to a pid that has been reaped (and so could
// belong to another process by now); a group signal after the leader has been
// reaped reaches the group's remaining members through the leader's pidfd,
// never a later group that took the same id (on kernels before 6.9 it
// reaches none). The pipe descriptors
// belong to the `Process`; `Close*` and the destructor close them. The
// destructor neither kills nor waits: callers reap what they start.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ferrow {

class ProcessCage;  // base/process_cage.h

// Makes SIGPIPE ignored for the whole process (children get it back at its
// default disposition). `Process::Start` also does it once by itself.
void IgnoreSigpipe();

// Finds `name` on $PATH the way a shell does. Fails with
// `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(const std::string& name);

enum class Stdio {
  kNull,     // /dev/null
  kPipe,     // a pipe whose other end the Process holds
  kInherit,  // the runner's own descriptor
};

enum class ProcessGroup {
  kInherit,     // stays in the runner's group
  kNewGroup,    // setpgid(0, 0): its pid is its group id
  kNewSession,  // setsid(): its pid is its session and group id, no terminal
};

struct ProcessOptions {
  // argv[0] is the program: looked up on $PATH unless it holds a "/".
  std::vector<std::string> argv;
  std::string dir;  // working directory; empty keeps the runner's
  std::vector<std::string> env_add;     // "NAME=value"
  std::vector<std::string> env_remove;  // names
  Stdio in = Stdio::kNull;
  Stdio out = Stdio::kNull;
  Stdio err = Stdio::kNull;
  bool err_to_out = false;  // standard error goes where standard output goes
  ProcessGroup group = ProcessGroup::kInherit;
  int parent_death_signal = 0;  // e.g. SIGKILL; 0 for none
  // The child gets a mount namespace of its own (unshare(CLONE_NEWNS) before
  // the exec). Without the right to make one, Start fails with the kernel's
  // error ("operation not permitted").
  bool new_mount_namespace = false;
  // A cgroup's "cgroup.procs", open for writing: the child moves itself
  // into that cgroup before anything else, so that it and everything it
  // starts are inside from the first instruction on. -1 for none.
  int cgroup_procs_fd = -1;
  // The cage the child starts in (base/process_cage.h): it joins the cage's
  // cgroup as `cgroup_procs_fd` does (unless that names another), and once
  // started it is the cage's: a kill of the cage reaches it, also one that
  // raced the start. Null for none.
  std::shared_ptr<ProcessCage> cage;
  // A Landlock rule set (the descriptor landlock_create_ruleset returned):
  // the child sets no-new-privileges and enforces it on itself as the last
  // step before the exec, so the program runs in a domain of its own nested
  // under the runner's. A kernel that refuses it fails the start; the
  // program never runs less confined than asked. -1 for none.
  int landlock_ruleset_fd = -1;
  // A Landlock rule set whose domain the child shares with every other
  // process started into the same `cage` with the same rule set: they may
  // signal and trace one another, and nothing outside the domain (the
  // runner, other cages' processes) may be reached by them. The first such
  // start makes the cage's spawner (base/process_spawner.h), which enforces
  // the rule set on itself and then makes every child of the domain; each
  // stays the runner's own child (Wait, Signal and the cage as ever). A
  // child's kInherit group is then the spawner's (a session of its own).
  // Without a cage the child enforces the rule set on itself, as with
  // `landlock_ruleset_fd` (a domain of its own). -1 for none.
  int shared_domain_fd = -1;
  // A mission's process: the calls that name another process and that
  // Landlock does not scope (limits, priority and scheduling, CLONE_PARENT)
  // act on the child itself only (base/process_filter.h). A child of a
  // shared domain's spawner always gets it. A filter that cannot be made
  // fails the start.
  bool own_processes_only = false;
  // Ends a start that waits on another process (the shared domain's
  // spawner), together with kSpawnLimit.
  Context ctx;
  // Descriptors handed to the child at fixed numbers: {parent's descriptor,
  // number in the child}, the latter 3 or above and each named once (at
  // most kMaxPassFds). The child gets them without close-on-exec; every
  // other descriptor of the runner stays behind, as ever. The parent's
  // descriptors stay open and the caller's.
  std::vector<std::pair<int, int>> pass_fds;
};

inline constexpr size_t kMaxPassFds = 8;

// How long a start through a shared domain's spawner may wait for a new
// spawner to be ready, and then for each step of the start (the spawner's
// answer, the new process reaching its exec), before the start fails and
// the spawner is replaced for the next one.
extern std::chrono::milliseconds kSpawnerStartLimit;
extern std::chrono::milliseconds kSpawnLimit;

class Process {
 public:
  // Starts the child. A failure to find or execute the program is reported
  // here (as the exec error's text), never as a child exiting with 127.
  static Result<std::shared_ptr<Process>> Start(const ProcessOptions& opts);

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Parent ends of the pipes (-1 when not a pipe or closed).
  int stdin_fd() const { return in_fd_; }
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  void CloseStdin();
  void CloseStdout();
  void CloseStderr();

  // Blocks until the child has ended, reaps it and returns the raw status
  // (use gotext::ExitText for "exit status 3" / "signal: killed").
  int Wait();
  // The status when the child has already been reaped by Wait.
  std::optional<int> status() const;
  // Whether the child has ended: reaped, or a zombie yet to be reaped.
  bool ended() const;

  // For a child that has been sent SIGKILL and that a mission's process may
  // trace (its reaping then waits for the tracer): reaps it when it has
  // ended within kDisownWait and can be reaped, else hands it to the reaper
  // of children the runner did not start (ReapAdoptedOrphans), which takes
  // it once it can. Afterwards it counts as reaped: Wait returns its status
  // (killed, where it was not reaped here) and no signal reaches its pid.
  void Disown();

  // Sends `sig` to the child itself; no-op once it has been reaped.
  void Signal(int sig);
  // Sends `sig` to the process group the child leads (only with kNewGroup
  // or kNewSession): after the child has been reaped, to what is left of
  // that very group.
  void SignalGroup(int sig);

 private:
  Process() = default;
  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  bool own_group_ = false;
  // A pidfd of the child when it leads a group (-1 otherwise): the group's
  // signal after the leader has been reaped.
  int pidfd_ = -1;
  mutable std::mutex mu_;  // guards reaped_/status_ against signal senders
  bool reaped_ = false;
  int status_ = 0;
  std::mutex wait_mu_;  // one waiter at a time
};

// Feeds `input` to the child's standard input pipe (if any) while handing
// what arrives on its output pipes to `on_out` / `on_err`, until both output
// pipes are closed by every process holding them. Returns early when a
// callback returns false (`stopped` set). When `ctx` ends, reading goes on
// for at most `grace` (the caller's own cancel handler kills the child;
// `grace` bounds the wait for processes that escaped its group). The pipes
// are closed on return; the child is not reaped.
struct CommunicateResult {
  bool stopped = false;  // a callback asked to stop
  bool gave_up = false;  // the grace after the end of `ctx` ran out
};
CommunicateResult Communicate(Process& p, const Context& ctx, std::string_view input,
                              const std::function<bool(std::string_view)>& on_out,
                              const std::function<bool(std::string_view)>& on_err,
                              std::chrono::milliseconds grace);

// Runs a child to its end with both output streams collected (standard
// error into `out` too when `opts.err_to_out`), each bounded by `limit`
// bytes (the rest is read and dropped). Fails only when it cannot start.
struct RunOutput {
  int status = 0;  // raw wait status
  std::string out, err;
};
Result<RunOutput> RunCollect(ProcessOptions opts, size_t limit = size_t{1} << 20);

// For a runner that is a child subreaper (prctl PR_SET_CHILD_SUBREAPER):
// the processes it adopted, orphans of what it started, as opposed to the
// children it started itself through Process. The first reaps those that
// have ended; the second kills them (and what they started, adopted in
// turn) until none is left or `limit` has passed.
void ReapAdoptedOrphans();
void KillAdoptedOrphans(std::chrono::milliseconds limit);
// ReapAdoptedOrphans is also what takes the children the runner did not
// start and that are no orphans: those a spawner made with CLONE_PARENT
// beyond what it was asked for, which the domain's processes may make it do
// by tracing it, and disowned ones. The first call starts a thread that
// runs it every kOrphanReapInterval, in every cage mechanism.
void StartOrphanReaper();
extern std::chrono::milliseconds kOrphanReapInterval;
extern std::chrono::milliseconds kDisownWait;

// Whether a process of the group `pgid` still runs (one that has ended but
// is not yet reaped does not count). The id cannot be taken by another
// group while one of its processes, running or not, is left.
bool GroupRunning(pid_t pgid);

// Exit status helpers on a raw wait status.
bool ExitedOK(int wait_status);

}  // namespace ferrow
