#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <functional>
#include <thread>

#include "base/gotext.h"
#include "base/pipe_wait.h"
#include "base/process_cage.h"
#include "base/process_child.h"
#include "base/process_filter.h"
#include "base/process_spawner.h"
#include "base/thread.h"

extern char** environ;

namespace ferrow {

std::chrono::milliseconds kSpawnerStartLimit{30000};
std::chrono::milliseconds kSpawnLimit{10000};
std::chrono::milliseconds kOrphanReapInterval{1000};
std::chrono::milliseconds kDisownWait{200};

namespace {
// PIDFD_SIGNAL_PROCESS_GROUP of <linux/pidfd.h> (Linux 6.9).
constexpr unsigned kPidfdSignalProcessGroup = 1U << 2;
}  // namespace

void IgnoreSigpipe() {
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

namespace {

bool IsExecutable(const std::string& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return access(p.c_str(), X_OK) == 0;
}

std::string EnvName(std::string_view entry) {
  size_t eq = entry.find('=');
  return std::string(eq == std::string_view::npos ? entry : entry.substr(0, eq));
}

std::vector<std::string> BuildEnv(const ProcessOptions& o) {
  std::vector<std::string> drop = o.env_remove;
  drop.push_back("FERROW_CONNECT");
  for (const auto& a : o.env_add) drop.push_back(EnvName(a));
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string name = EnvName(entry);
    bool skip = false;
    for (const auto& d : drop) {
      if (d == name) { skip = true; break; }
    }
    if (!skip) env.emplace_back(entry);
  }
  // Later duplicates inside env_add win too.
  for (size_t i = 0; i < o.env_add.size(); ++i) {
    std::string name = EnvName(o.env_add[i]);
    bool later = false;
    for (size_t j = i + 1; j < o.env_add.size(); ++j) {
      if (EnvName(o.env_add[j]) == name) { later = true; break; }
    }
    if (!later) env.push_back(o.env_add[i]);
  }
  return env;
}

// Runs spawn jobs on one thread that lives as long as the process, so that
// a parent-death signal is tied to the runner, not to a passing task.
class Launcher {
 public:
  static Launcher& Get() {
    static Launcher l;
    return l;
  }
  // Runs `job` on the launcher thread and waits for it; fails when that
  // thread cannot be started (a later call tries again).
  Status Run(std::function<void()> job) {
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    {
      std::lock_guard lk(mu_);
      if (!thread_.joinable()) {
        auto t = StartThread([this] { Loop(); });
        if (!t) return Fail(t.error());
        thread_ = std::move(*t);
      }
      jobs_.push_back([&] {
        job();
        std::lock_guard dl(done_mu);
        done = true;
        done_cv.notify_one();
      });
    }
    cv_.notify_one();
    std::unique_lock dl(done_mu);
    done_cv.wait(dl, [&] { return done; });
    return {};
  }
  ~Launcher() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

// The children started through Process and not yet reaped.
std::mutex g_started_mu;
std::set<pid_t> g_started;
// Starts through a spawner that wait for its reply (guarded by
// g_started_mu): the child may exist already, a child of this process
// that g_started does not know yet, which no reaper may take meanwhile.
int g_spawns_pending = 0;

// The fields of /proc/<pid>/stat that tell a process's place.
struct ProcStat {
  char state = 0;
  long ppid = 0, pgrp = 0;
  // When it started, in clock ticks since boot (0 when unknown).
  unsigned long long start = 0;
  bool ended() const { return state == 'Z' || state == 'X'; }
};

std::optional<ProcStat> ReadProcStat(long pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // pid (comm) state ppid pgrp ...: the name may hold anything but ends at
  // the last ')'.
  char* close = strrchr(buf, ')');
  ProcStat st;
  // ... session tty_nr tpgid flags minflt cminflt majflt cmajflt utime
  // stime cutime cstime priority nice num_threads itrealvalue starttime.
  if (close == nullptr ||
      sscanf(close + 1, " %c %ld %ld %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
             &st.state, &st.ppid, &st.pgrp, &st.start) < 3) {
    return std::nullopt;
  }
  return st;
}

// Now, in the clock ticks since boot that /proc/<pid>/stat counts a
// process's start in (both cut down to the tick).
unsigned long long BootTicks() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  static const long hz = sysconf(_SC_CLK_TCK);
  const long per_tick = 1000000000L / (hz > 0 ? hz : 100);
  return static_cast<unsigned long long>(ts.tv_sec) * static_cast<unsigned long long>(hz > 0 ? hz : 100) +
         static_cast<unsigned long long>(ts.tv_nsec / per_tick);
}

// Calls `each` with every process's pid and stat, until it returns false.
void ForEachProcess(const std::function<bool(pid_t, const ProcStat&)>& each) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    auto st = ReadProcStat(pid);
    if (st && !each(static_cast<pid_t>(pid), *st)) break;
  }
  ::closedir(d);
}

// Children of this process that it did not start: pid and whether it has
// ended (a zombie). From /proc, with g_started_mu held.
std::vector<std::pair<pid_t, bool>> AdoptedLocked() {
  std::vector<std::pair<pid_t, bool>> out;
  const pid_t self = getpid();
  ForEachProcess([&](pid_t pid, const ProcStat& st) {
    if (st.ppid == self && g_started.count(pid) == 0) out.emplace_back(pid, st.state == 'Z');
    return true;
  });
  return out;
}

// The children of this process, from each of its threads' lists (a child
// is listed under the thread that made it, or that adopted it); nullopt
// where the kernel keeps no such list.
std::optional<std::vector<pid_t>> ChildrenLists() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return std::nullopt;
  std::vector<pid_t> out;
  bool listed = true;
  std::string buf;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%s/children", e->d_name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // A thread that ended meanwhile has no list; a kernel without them
      // has none for any thread that is still there.
      snprintf(path, sizeof path, "/proc/self/task/%s", e->d_name);
      if (::access(path, F_OK) == 0) listed = false;
      continue;
    }
    buf.clear();
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) buf.append(chunk, static_cast<size_t>(n));
    ::close(fd);
    for (const char* p = buf.c_str(); *p != '\0';) {
      char* end = nullptr;
      long pid = std::strtol(p, &end, 10);
      if (end == p) break;
      if (pid > 0) out.push_back(static_cast<pid_t>(pid));
      p = end;
    }
  }
  ::closedir(d);
  if (!listed) return std::nullopt;
  return out;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Takes the process a spawner named for a new child: it must be a child of
// this process that no Process knows yet, that started no earlier than the
// tick `asked` (when the start was sent), in the cage. Without a cgroup
// the start time is what keeps a spawner from naming an orphan that some
// other process left to this one. With g_started_mu held; the child is
// then ours.
Status AdoptSpawned(pid_t pid, const ProcessCage& cage, unsigned long long asked) {
  auto refuse = [&](const char* why) { return Fail(Error(fmt::format("spawner named process {}, {}", pid, why))); };
  if (pid <= 0) return refuse("which cannot be");
  if (g_started.count(pid) != 0) return refuse("which the runner had started before");
  auto st = ReadProcStat(pid);
  if (!st || st->ppid != getpid()) return refuse("which is not a child of the runner");
  if (!cage.Holds(pid)) return refuse("which is not in its cage");
  if (!cage.InNamespace(pid)) return refuse("which is not in its mission's user namespace");
  if (st->start < asked) return refuse("which was there before the start");
  g_started.insert(pid);
  return {};
}

// Ends the cage's spawner (with its lock held): the next start makes a new
// one. What it may have left behind as children of this process (a spawner
// that lied or fell silent may have made one the runner never heard of) is
// reaped once it has ended, as an orphan would be.
void EndSpawner(ProcessCage& cage) {
  cage.spawner().reset();
  ReapAdoptedOrphans();
}

// The start of a child through the spawner of `o`'s shared domain (made
// first when the cage has none, or its one has ended), with the cage's
// spawner lock held. Closes `errpipe_w` once the spawner has its copy. A
// start that fails here ends the spawner.
Result<pid_t> SpawnShared(const ProcessOptions& o, const DomainSpawner::Request& req, int& errpipe_w) {
  ProcessCage& cage = *o.cage;
  auto& slot = cage.spawner();
  // What the domain's processes may make the spawner start beyond what it
  // is asked for is reaped as it appears.
  StartOrphanReaper();
  if (o.ctx.done()) return Fail(o.ctx.err());
  if (cage.killed()) return Fail(Error("its cage has been killed"));
  if (slot && (slot->ended() || slot->ruleset_fd() != o.shared_domain_fd)) EndSpawner(cage);
  if (!slot) {
    auto made = DomainSpawner::Start(o.cage, o.shared_domain_fd, o.ctx);
    if (!made) return Fail(made.error());
    slot = std::move(*made);
  }
  {
    std::lock_guard lk(g_started_mu);
    ++g_spawns_pending;
  }
  const unsigned long long asked = BootTicks();
  auto pid = slot->Spawn(req, o.ctx);
  CloseFd(errpipe_w);
  Status adopted;
  {
    std::lock_guard lk(g_started_mu);
    --g_spawns_pending;
    if (pid) adopted = AdoptSpawned(*pid, cage, asked);
  }
  if (!pid || !adopted) {
    EndSpawner(cage);
    return Fail(pid ? adopted.error() : pid.error());
  }
  return *pid;
}

}  // namespace

namespace detail {

[[noreturn]] void ChildAfterFork(const char* prog, char* const* argv, char* const* envp, const char* dir,
                                 ProcessGroup group, bool new_ns, int pdeath, pid_t parent, int fds[3],
                                 int errfd, int cgroup_fd, int landlock_fd, const int* pass_from,
                                 const int* pass_to, int npass, const int* bound_fds, int nbound,
                                 int userns_fd, const sock_fprog* filter) {
  auto fail = [&](int e) {
    ssize_t r = ::write(errfd, &e, sizeof e);
    (void)r;
    _exit(127);
  };
  // "0" moves the writer itself.
  for (int i = 0; i < nbound; ++i) {
    if (::write(bound_fds[i], "0", 1) != 1) fail(errno);
  }
  if (cgroup_fd >= 0 && ::write(cgroup_fd, "0", 1) != 1) fail(errno);
  if (group == ProcessGroup::kNewSession) {
    if (setsid() < 0) fail(errno);
  } else if (group == ProcessGroup::kNewGroup) {
    if (setpgid(0, 0) < 0) fail(errno);
  }
  // Joined while the child still holds the runner's capabilities (the
  // cgroups above want them); a mount namespace made after it is the user
  // namespace's.
  if (userns_fd >= 0 && setns(userns_fd, CLONE_NEWUSER) != 0) fail(errno);
  if (new_ns && unshare(CLONE_NEWNS) < 0) fail(errno);
  if (pdeath != 0) {
    if (prctl(PR_SET_PDEATHSIG, pdeath) < 0) fail(errno);
    // The parent may have ended before the signal was armed.
    if (getppid() != parent) _exit(1);
  }
  // Every descriptor still needed moves above all the numbers the child
  // will be given first, so that no dup2 below clobbers one of them: the
  // standard streams, the passed ones, the error pipe and the rule set.
  int floor = 3;
  for (int i = 0; i < npass; ++i) floor = pass_to[i] + 1 > floor ? pass_to[i] + 1 : floor;
  auto lift = [&](int fd) {
    if (fd < 0 || fd >= floor) return fd;
    int up = fcntl(fd, F_DUPFD_CLOEXEC, floor);
    if (up < 0) fail(errno);
    return up;
  };
  errfd = lift(errfd);
  landlock_fd = lift(landlock_fd);
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, floor);
    if (moved[i] < 0) fail(errno);
  }
  int passed[kMaxPassFds];
  for (int i = 0; i < npass; ++i) {
    passed[i] = fcntl(pass_from[i], F_DUPFD_CLOEXEC, floor);
    if (passed[i] < 0) fail(errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (dup2(moved[i], i) < 0) fail(errno);
  }
  // Descriptors the runner opened without close-on-exec never reach the
  // command (kernels before 5.11 lack the flag: best effort).
  syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  // The passed ones are put in place after that: dup2 gives them without
  // close-on-exec.
  for (int i = 0; i < npass; ++i) {
    if (dup2(passed[i], pass_to[i]) < 0) fail(errno);
  }
  if (dir != nullptr && chdir(dir) < 0) fail(errno);
  // Handlers and the ignored SIGPIPE must not leak into the command.
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    struct sigaction old;
    if (sigaction(s, nullptr, &old) != 0) continue;
    if (s == SIGPIPE || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)) {
      struct sigaction dfl;
      memset(&dfl, 0, sizeof dfl);
      dfl.sa_handler = SIG_DFL;
      sigaction(s, &dfl, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (landlock_fd >= 0) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(errno);
    if (syscall(kSysLandlockRestrictSelf, landlock_fd, 0U) != 0) fail(errno);
  }
  // Last: the filter refuses nothing the steps above need.
  if (filter != nullptr) {
    if (int e = LoadFilter(filter); e != 0) fail(e);
  }
  execve(prog, argv, envp);
  fail(errno);
  _exit(127);
}

}  // namespace detail

Result<std::string> LookPath(const std::string& name) {
  auto not_found = [&] {
    return Fail(Error(ErrorKind::kNotExist, "exec: " + gotext::Quote(name) + ": executable file not found in $PATH"));
  };
  if (name.find('/') != std::string::npos) {
    if (IsExecutable(name)) return name;
    return Fail(Error(ErrorKind::kNotExist, "exec: " + gotext::Quote(name) + ": " +
                                                 gotext::ErrnoText(errno != 0 ? errno : ENOENT)));
  }
  if (name.empty()) return not_found();
  const char* path = getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string cand = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (IsExecutable(cand)) return cand;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return not_found();
}

Result<std::shared_ptr<Process>> Process::Start(const ProcessOptions& o) {
  if (o.argv.empty()) return Fail(Error(ErrorKind::kInvalidArgument, "exec: no command"));
  // Writing to a child that has gone must fail with EPIPE, not end the
  // runner, even where main has not set this up (tests, tools).
  static std::once_flag sigpipe_once;
  std::call_once(sigpipe_once, IgnoreSigpipe);
  if (o.pass_fds.size() > kMaxPassFds) {
    return Fail(Error(ErrorKind::kInvalidArgument, fmt::format("exec: {} descriptors to pass, at most {}",
                                                               o.pass_fds.size(), kMaxPassFds)));
  }
  int pass_from[kMaxPassFds], pass_to[kMaxPassFds];
  for (size_t i = 0; i < o.pass_fds.size(); ++i) {
    auto [from, to] = o.pass_fds[i];
    if (from < 0 || to < 3 || fcntl(from, F_GETFD) < 0) {
      return Fail(Error(ErrorKind::kInvalidArgument,
                        fmt::format("exec: cannot pass descriptor {} as {}: the child's number must be 3 or above "
                                    "and the descriptor open",
                                    from, to)));
    }
    for (size_t j = 0; j < i; ++j) {
      if (pass_to[j] == to) {
        return Fail(Error(ErrorKind::kInvalidArgument, fmt::format("exec: descriptor {} of the child passed twice", to)));
      }
    }
    pass_from[i] = from;
    pass_to[i] = to;
  }
  // A shared domain comes from the cage's spawner; without a cage the child
  // enforces the rule set on itself.
  const bool shared = o.shared_domain_fd >= 0 && o.cage;
  int own_ruleset = o.landlock_ruleset_fd;
  if (o.shared_domain_fd >= 0 && !o.cage) {
    if (own_ruleset >= 0) {
      return Fail(Error(ErrorKind::kInvalidArgument, "exec: a shared domain without a cage and a rule set of its own"));
    }
    own_ruleset = o.shared_domain_fd;
  }
  if (shared && o.cgroup_procs_fd >= 0) {
    // The spawner holds no cgroup descriptor: its children are in its cgroup.
    return Fail(Error(ErrorKind::kInvalidArgument, "exec: a shared domain's process joins its cage's cgroup only"));
  }
  auto prog = LookPath(o.argv[0]);
  if (!prog) return Fail(prog.error());
  // A shared domain's spawner gives its children the filter itself.
  const sock_fprog* filter = nullptr;
  std::shared_ptr<const SyscallFilter> made_filter;
  if (o.own_processes_only && !shared) {
    auto f = MissionFilter();
    if (!f) return Fail(Wrap(f.error(), "fork/exec " + *prog + ": system-call filter"));
    made_filter = *f;
    filter = &made_filter->prog;
  }

  // Everything the child needs is built here: after fork there is no malloc.
  std::vector<std::string> env = BuildEnv(o);
  std::vector<char*> argv, envp;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  std::shared_ptr<Process> p(new Process());
  p->own_group_ = o.group != ProcessGroup::kInherit;
  int child_fds[3] = {-1, -1, -1};
  int* parent_fds[3] = {&p->in_fd_, &p->out_fd_, &p->err_fd_};
  int to_close[4] = {-1, -1, -1, -1};
  int nclose = 0;
  int devnull = -1;
  Error setup_err;
  bool setup_ok = true;
  const Stdio modes[3] = {o.in, o.out, o.err};
  for (int i = 0; i < 3 && setup_ok; ++i) {
    if (i == 2 && o.err_to_out) {
      child_fds[2] = child_fds[1];
      break;
    }
    switch (modes[i]) {
      case Stdio::kInherit:
        child_fds[i] = i;
        break;
      case Stdio::kNull:
        if (devnull < 0) {
          devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
          if (devnull < 0) {
            setup_err = SysError("open", "/dev/null", errno);
            setup_ok = false;
            break;
          }
          to_close[nclose++] = devnull;
        }
        child_fds[i] = devnull;
        break;
      case Stdio::kPipe: {
        int pp[2];
        if (pipe2(pp, O_CLOEXEC) != 0) {
          setup_err = Wrap(Errno(errno), "pipe");
          setup_ok = false;
          break;
        }
        int child_end = i == 0 ? pp[0] : pp[1];
        *parent_fds[i] = i == 0 ? pp[1] : pp[0];
        child_fds[i] = child_end;
        to_close[nclose++] = child_end;
        break;
      }
    }
  }
  int errpipe[2] = {-1, -1};
  if (setup_ok && pipe2(errpipe, O_CLOEXEC) != 0) {
    setup_err = Wrap(Errno(errno), "pipe");
    setup_ok = false;
  }
  if (!setup_ok) {
    for (int i = 0; i < nclose; ++i) ::close(to_close[i]);
    return Fail(setup_err);
  }

  const char* dir = o.dir.empty() ? nullptr : o.dir.c_str();
  const int cgroup_fd = o.cgroup_procs_fd >= 0 ? o.cgroup_procs_fd : (o.cage ? o.cage->procsFd() : -1);
  const int userns_fd = o.cage ? o.cage->usernsFd() : -1;
  static const std::vector<int> kNoBounds;
  const std::vector<int>& bound_fds = o.cgroup_procs_fd < 0 && o.cage ? o.cage->boundProcsFds() : kNoBounds;
  pid_t pid = -1;
  int exec_errno = 0;
  if (shared) {
    DomainSpawner::Request req;
    req.prog = *prog;
    req.dir = o.dir;
    req.argv = &o.argv;
    req.env = &env;
    req.group = o.group;
    req.new_mount_namespace = o.new_mount_namespace;
    req.parent_death_signal = o.parent_death_signal;
    for (int i = 0; i < 3; ++i) req.stdio[i] = child_fds[i];
    req.errpipe = errpipe[1];
    req.landlock_fd = own_ruleset;
    req.pass_from = std::span<const int>(pass_from, o.pass_fds.size());
    req.pass_to = std::span<const int>(pass_to, o.pass_fds.size());
    // One start at a time through the cage's spawner, up to its exec.
    auto spawner_lk = o.cage->LockSpawner();
    auto spawned = SpawnShared(o, req, errpipe[1]);
    CloseFd(errpipe[1]);
    for (int i = 0; i < nclose; ++i) ::close(to_close[i]);
    if (!spawned) {
      ::close(errpipe[0]);
      return Fail(Wrap(spawned.error(), "fork/exec " + *prog));
    }
    p->pid_ = *spawned;
    auto exec = DomainSpawner::AwaitExec(errpipe[0], o.ctx);
    ::close(errpipe[0]);
    if (!exec || *exec != 0) {
      // A child that failed (or says so) does not get to linger: it is
      // reaped now.
      p->SignalGroup(SIGKILL);
      p->Signal(SIGKILL);
    }
    if (!exec) {
      // The domain's processes may trace it: reaped when it can be.
      p->Disown();
      EndSpawner(*o.cage);
      return Fail(Wrap(exec.error(), "fork/exec " + *prog));
    }
    pid = *spawned;
    exec_errno = *exec;
  } else {
    int fork_errno = 0;
    auto& started = g_started;
    Status launched = Launcher::Get().Run([&] {
      pid_t parent = getpid();
      // The child shares the runner's memory until it execs (no page tables
      // copied, no copy-on-write faults in the runner afterwards) and this
      // thread waits meanwhile. Signals stay blocked until the child has put
      // its handlers back to the defaults, so no handler of the runner runs
      // on the shared memory.
      sigset_t all, old;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &old);
      // The child is ours from the moment it exists: no reaper of adopted
      // orphans may take it for one.
      std::lock_guard started_lk(g_started_mu);
      pid = vfork();
      if (pid == 0) {
        detail::ChildAfterFork(prog->c_str(), argv.data(), envp.data(), dir, o.group, o.new_mount_namespace,
                               o.parent_death_signal, parent, child_fds, errpipe[1], cgroup_fd, own_ruleset, pass_from,
                               pass_to, static_cast<int>(o.pass_fds.size()), bound_fds.data(),
                               static_cast<int>(bound_fds.size()), userns_fd, filter);
      }
      if (pid < 0) fork_errno = errno;
      if (pid > 0) started.insert(pid);
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    });
    ::close(errpipe[1]);
    for (int i = 0; i < nclose; ++i) ::close(to_close[i]);
    if (!launched) {
      ::close(errpipe[0]);
      return Fail(Wrap(launched.error(), "fork/exec " + *prog));
    }
    if (pid < 0) {
      ::close(errpipe[0]);
      return Fail(Wrap(Errno(fork_errno), "fork/exec " + *prog));
    }
    // vfork returned: the child has exec'd or reported why it could not.
    ssize_t n;
    do {
      n = ::read(errpipe[0], &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    ::close(errpipe[0]);
    if (n != static_cast<ssize_t>(sizeof exec_errno)) exec_errno = 0;
    p->pid_ = pid;
  }
  if (exec_errno != 0) {
    if (shared) {
      p->Disown();
    } else {
      p->Wait();
    }
    std::string what = exec_errno == ENOENT && dir != nullptr && access(dir, F_OK) != 0
                           ? "chdir " + o.dir + ": " + gotext::ErrnoText(exec_errno)
                           : "fork/exec " + *prog + ": " + gotext::ErrnoText(exec_errno);
    return Fail(Error(exec_errno == ENOENT ? ErrorKind::kNotExist : ErrorKind::kGeneric, what, exec_errno));
  }
  // While the child is unreaped its pid is its own: the descriptor names
  // this process, and the group it leads, for good.
  if (p->own_group_) p->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, p->pid_, 0));
  if (o.cage) o.cage->Joined(p);
  return p;
}

Process::~Process() {
  CloseFd(pidfd_);
  CloseFd(in_fd_);
  CloseFd(out_fd_);
  CloseFd(err_fd_);
}

void Process::CloseStdin() { CloseFd(in_fd_); }
void Process::CloseStdout() { CloseFd(out_fd_); }
void Process::CloseStderr() { CloseFd(err_fd_); }

int Process::Wait() {
  std::lock_guard wl(wait_mu_);
  {
    std::lock_guard lk(mu_);
    if (reaped_) return status_;
  }
  // Wait without reaping: the pid stays ours (a zombie) until reaped below
  // under the lock, so a concurrent Signal never hits a recycled pid.
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lk(mu_);
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  status_ = st;
  {
    std::lock_guard started_lk(g_started_mu);
    g_started.erase(pid_);
  }
  return st;
}

void Process::Disown() {
  std::lock_guard lk(mu_);
  if (reaped_) return;
  // A killed process is mostly gone at once: reaped here when it ends
  // within kDisownWait and no tracer holds it, else by the reaper.
  int fd = pidfd_ >= 0 ? pidfd_ : static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (fd >= 0) {
    pollfd ended{fd, POLLIN, 0};
    (void)::poll(&ended, 1, static_cast<int>(kDisownWait.count()));
    if (fd != pidfd_) ::close(fd);
  }
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // As a reaped one either way: no signal to its pid from here on.
  reaped_ = true;
  status_ = r == pid_ ? st : SIGKILL;
  std::lock_guard started_lk(g_started_mu);
  g_started.erase(pid_);
}

std::optional<int> Process::status() const {
  std::lock_guard lk(mu_);
  if (!reaped_) return std::nullopt;
  return status_;
}

bool Process::ended() const {
  std::lock_guard lk(mu_);
  if (reaped_) return true;
  // Unreaped, the pid is still this child's.
  auto st = ReadProcStat(pid_);
  return !st || st->ended();
}

void Process::Signal(int sig) {
  std::lock_guard lk(mu_);
  if (!reaped_ && pid_ > 0) ::kill(pid_, sig);
}

void Process::SignalGroup(int sig) {
  std::lock_guard lk(mu_);
  if (!own_group_ || pid_ <= 0) return;
  // While the leader is unreaped its pid, and so the group's id, is its own.
  if (!reaped_) {
    ::kill(-pid_, sig);
    return;
  }
  // Once reaped, the id is free as soon as the group's last member is gone,
  // and a new process may lead a group of that id. The leader's pidfd names
  // the group it led and never a later one of the same number (the kernel's
  // group signal through a pidfd, from Linux 6.9); an older kernel refuses
  // the flag and no signal goes out.
  if (pidfd_ >= 0) (void)::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, kPidfdSignalProcessGroup);
}

CommunicateResult Communicate(Process& p, const Context& ctx, std::string_view input,
                              const std::function<bool(std::string_view)>& on_out,
                              const std::function<bool(std::string_view)>& on_err,
                              std::chrono::milliseconds grace) {
  CommunicateResult res;
  // Shared with the cancel callback, which may still be running on another
  // thread when this returns.
  auto wake = std::make_shared<WakeFd>();
  CancelRegistration reg = ctx.on_cancel([wake] { wake->Signal(); });
  if (p.stdin_fd() >= 0) {
    if (input.empty()) {
      p.CloseStdin();
    } else {
      fcntl(p.stdin_fd(), F_SETFL, fcntl(p.stdin_fd(), F_GETFL) | O_NONBLOCK);
    }
  }
  std::optional<SteadyClock::time_point> give_up;
  std::vector<char> buf(65536);
  while (!res.stopped && (p.stdout_fd() >= 0 || p.stderr_fd() >= 0)) {
    if (!give_up && ctx.done()) give_up = SteadyClock::now() + grace;
    if (give_up && std::chrono::duration_cast<std::chrono::milliseconds>(*give_up - SteadyClock::now()).count() <= 0) {
      res.gave_up = true;
      break;
    }
    pollfd fds[3];
    int n = 0, i_out = -1, i_err = -1, i_in = -1;
    if (p.stdout_fd() >= 0) { i_out = n; fds[n++] = {p.stdout_fd(), POLLIN, 0}; }
    if (p.stderr_fd() >= 0) { i_err = n; fds[n++] = {p.stderr_fd(), POLLIN, 0}; }
    if (p.stdin_fd() >= 0) { i_in = n; fds[n++] = {p.stdin_fd(), POLLOUT, 0}; }
    // The wake only ends the wait at the cancel; once the grace runs, its
    // deadline bounds the wait instead. The pipes are read either way.
    const int wakes[] = {wake->fd()};
    PipeWait w = WaitPipes(std::span(fds, static_cast<size_t>(n)), std::span(wakes, give_up ? 0 : 1), give_up);
    if (w.error != 0) break;
    auto drain = [&](int idx, const std::function<bool(std::string_view)>& cb, void (Process::*close)()) {
      if (idx < 0 || fds[idx].revents == 0 || res.stopped) return;
      ssize_t k = ::read(fds[idx].fd, buf.data(), buf.size());
      if (k > 0) {
        if (cb && !cb(std::string_view(buf.data(), static_cast<size_t>(k)))) res.stopped = true;
      } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
        (p.*close)();
      }
    };
    drain(i_out, on_out, &Process::CloseStdout);
    drain(i_err, on_err, &Process::CloseStderr);
    if (i_in >= 0 && fds[i_in].revents != 0) {
      ssize_t k = ::write(p.stdin_fd(), input.data(), input.size());
      if (k > 0) input.remove_prefix(static_cast<size_t>(k));
      if ((k < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) p.CloseStdin();
    }
  }
  p.CloseStdin();
  p.CloseStdout();
  p.CloseStderr();
  return res;
}

Result<RunOutput> RunCollect(ProcessOptions o, size_t limit) {
  o.out = Stdio::kPipe;
  if (!o.err_to_out) o.err = Stdio::kPipe;
  auto p = Process::Start(o);
  if (!p) return Fail(p.error());
  RunOutput r;
  auto keep = [limit](std::string& to) {
    return [&to, limit](std::string_view d) {
      if (to.size() < limit) to.append(d.substr(0, limit - to.size()));
      return true;
    };
  };
  Communicate(**p, Context::Background(), {}, keep(r.out), keep(r.err), std::chrono::milliseconds(0));
  r.status = (*p)->Wait();
  return r;
}

void ReapAdoptedOrphans() {
  std::lock_guard lk(g_started_mu);
  // A start waiting on a spawner may have a child of ours that ended
  // already: the next call reaps what is left.
  if (g_spawns_pending > 0) return;
  // Never a blocking wait: a child that a mission's process traces is
  // reapable only once the tracer lets go of it.
  if (auto children = ChildrenLists()) {
    for (pid_t pid : *children) {
      if (g_started.count(pid) == 0) (void)waitpid(pid, nullptr, WNOHANG);
    }
    return;
  }
  for (auto [pid, ended] : AdoptedLocked()) {
    if (ended) (void)waitpid(pid, nullptr, WNOHANG);
  }
}

void StartOrphanReaper() {
  static std::once_flag once;
  // Stopped and joined at the process's exit, before the set of started
  // children it reads is destroyed (constructed first, destroyed last).
  static std::jthread reaper;
  std::call_once(once, [] {
    auto t = StartThread<std::jthread>([](std::stop_token st) {
      std::mutex mu;
      std::condition_variable_any cv;
      for (;;) {
        std::unique_lock lk(mu);
        (void)cv.wait_for(lk, st, kOrphanReapInterval, [] { return false; });
        if (st.stop_requested()) return;
        lk.unlock();
        ReapAdoptedOrphans();
      }
    });
    // Without it, orphans are reaped at each new mission scope and at the
    // end of a spawner.
    if (t) reaper = std::move(*t);
  });
}

void KillAdoptedOrphans(std::chrono::milliseconds limit) {
  for (auto end = SteadyClock::now() + limit;;) {
    bool any = false;
    {
      std::lock_guard lk(g_started_mu);
      for (auto [pid, ended] : AdoptedLocked()) {
        any = true;
        if (!ended) ::kill(pid, SIGKILL);
        if (g_spawns_pending == 0) (void)waitpid(pid, nullptr, WNOHANG);
      }
    }
    if (!any || SteadyClock::now() >= end) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool GroupRunning(pid_t pgid) {
  bool running = false;
  ForEachProcess([&](pid_t, const ProcStat& st) {
    running = st.pgrp == pgid && !st.ended();
    return !running;
  });
  return running;
}

bool ExitedOK(int st) { return WIFEXITED(st) && WEXITSTATUS(st) == 0; }

}  // namespace ferrow
