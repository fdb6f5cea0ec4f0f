#include "base/process_cage.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "base/gotext.h"
#include "base/process.h"
#include "base/process_spawner.h"
#include "base/shared_root.h"
#include "base/text.h"

namespace ferrow {

std::chrono::milliseconds kCageDrainLimit{3000};

namespace {

constexpr const char* kRunnerPrefix = "ferrow-runner-";
// Set by Init when the runner became a child subreaper: before Init (in a
// program that never calls it) nothing is adopted, so nothing is reaped.
bool g_subreaper = false;
constexpr auto kDrainPoll = std::chrono::milliseconds(10);
// What a start gives the cgroups of runners that died to empty: they are
// tried again at the next start.
constexpr auto kSweepDrain = std::chrono::milliseconds(250);

int OpenAt(const std::string& dir, const char* name, int flags) {
  return ::open((dir + "/" + name).c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool WriteOne(int fd, char c) {
  ssize_t n;
  do {
    n = ::write(fd, &c, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

// Writes `data` into the file `path` (a link is refused) in one write.
bool WriteAll(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(data.size());
}

// A user namespace that maps every user and group to itself, held by a
// descriptor: made by a child that only waits while this process writes
// its maps and opens it. -1 when any step fails (under the
// process sandbox the maps cannot be written).
int MakeUserNamespace() {
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return -1;
  // A copy of this process, as by fork but without the fork handlers: it
  // runs on in this thread's copy only, and makes raw system calls, none
  // through a library whose locks another thread may have held.
  const long pid = ::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0);
  if (pid == 0) {
    char c;
    ::syscall(SYS_close, go[1]);
    while (::syscall(SYS_read, go[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::syscall(SYS_exit_group, 0);
  }
  int fd = -1, err = pid < 0 ? errno : 0;
  if (pid > 0) {
    const std::string dir = "/proc/" + std::to_string(pid);
    constexpr std::string_view kAll = "0 0 4294967295\n";
    if (WriteAll(dir + "/uid_map", kAll) && WriteAll(dir + "/gid_map", kAll)) {
      fd = ::open((dir + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) err = errno;
  }
  ::close(go[1]);
  // The child may have been reaped already by the reaper of children this
  // process did not start.
  if (pid > 0) {
    while (::waitpid(static_cast<pid_t>(pid), nullptr, __WALL) < 0 && errno == EINTR) {
    }
  }
  ::close(go[0]);
  if (fd < 0) errno = err;
  return fd;
}

// "populated 1" in a cgroup's cgroup.events, read again from its start.
bool Populated(int events_fd) {
  if (events_fd < 0) return false;
  char buf[256];
  ssize_t n = ::pread(events_fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return false;
  return std::string_view(buf, static_cast<size_t>(n)).find("populated 1") != std::string_view::npos;
}

// Waits until the cgroup behind `events_fd` is empty, up to `limit`.
bool Drain(int events_fd, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; Populated(events_fd);) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(kDrainPoll);
  }
  return true;
}

// Removes a cgroup and the cgroups below it, after killing what is in them.
void RemoveCgroupTree(const std::string& dir) {
  int kill_fd = OpenAt(dir, "cgroup.kill", O_WRONLY);
  int events_fd = OpenAt(dir, "cgroup.events", O_RDONLY);
  if (kill_fd >= 0) (void)WriteOne(kill_fd, '1');
  (void)Drain(events_fd, kSweepDrain);
  CloseFd(kill_fd);
  CloseFd(events_fd);
  if (DIR* d = ::opendir(dir.c_str())) {
    std::vector<std::string> subs;
    while (dirent* e = ::readdir(d)) {
      if (e->d_type == DT_DIR && e->d_name[0] != '.') subs.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const auto& s : subs) RemoveCgroupTree(dir + "/" + s);
  }
  (void)::rmdir(dir.c_str());
}

// The mount point of the cgroup v2 hierarchy and the root of that mount
// within the hierarchy.
bool FindCgroup2(std::string& point, std::string& root) {
  for (const auto& m : MountsBelow("/")) {
    if (m.fstype != "cgroup2") continue;
    point = m.point;
    root = m.root;
    return true;
  }
  return false;
}

// This process's cgroup on the v2 hierarchy ("0::<path>").
std::string OwnCgroup() {
  auto c = fs::ReadFile("/proc/self/cgroup");
  if (!c) return "";
  for (std::string_view line : text::SplitLines(*c)) {
    if (line.substr(0, 3) == "0::") return std::string(line.substr(3));
  }
  return "";
}

// Writes `value` into the cgroup file `dir`/`name`.
bool WriteCgroupFile(const std::string& dir, const char* name, const std::string& value) {
  return WriteAll(dir + "/" + name, value);
}

bool HasWord(std::string_view list, std::string_view word, char sep) {
  for (size_t at = 0; at <= list.size();) {
    size_t end = list.find(sep, at);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(at, end - at) == word) return true;
    at = end + 1;
  }
  return false;
}

// kMissionMemoryPercent of the machine's memory, in bytes; 0 when unknown.
long long MissionMemoryMax() {
  auto m = fs::ReadFile("/proc/meminfo", 64 * 1024);
  if (!m) return 0;
  for (std::string_view line : text::SplitLines(*m)) {
    if (line.substr(0, 9) != "MemTotal:") continue;
    long long kib = std::atoll(std::string(line.substr(9)).c_str());
    return kib / 100 * kMissionMemoryPercent * 1024;
  }
  return 0;
}

// This process's cgroup on the v1 hierarchy of `controller`, as a directory
// ("" when no such hierarchy is mounted): the mount whose options name it,
// and the path /proc/self/cgroup gives for it.
std::string OwnV1Cgroup(std::string_view controller) {
  auto c = fs::ReadFile("/proc/self/cgroup", 64 * 1024);
  if (!c) return "";
  std::string path;
  for (std::string_view line : text::SplitLines(*c)) {
    size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string_view::npos || b == std::string_view::npos) continue;
    if (HasWord(line.substr(a + 1, b - a - 1), controller, ',')) path = std::string(line.substr(b + 1));
  }
  if (path.empty()) return "";
  for (const auto& m : MountsBelow("/")) {
    if (m.fstype != "cgroup" || !HasWord(m.super, controller, ',')) continue;
    std::string root = m.root == "/" ? "" : m.root;
    if (path.rfind(root, 0) != 0) continue;
    std::string rel = path.substr(root.size());
    return m.point + (rel == "/" ? "" : rel);
  }
  return "";
}

// Ends and removes the cgroups of runners that are gone.
void SweepDeadRunners(const std::string& base) {
  DIR* d = ::opendir(base.c_str());
  if (d == nullptr) return;
  std::vector<std::string> dead;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (e->d_type != DT_DIR || n.substr(0, 14) != kRunnerPrefix) continue;
    char* end = nullptr;
    std::string digits(n.substr(14));
    long pid = std::strtol(digits.c_str(), &end, 10);
    if (digits.empty() || *end != '\0' || pid <= 0) continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) dead.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : dead) RemoveCgroupTree(base + "/" + n);
}

}  // namespace

ProcessCage::ProcessCage() = default;

ProcessCage::~ProcessCage() {
  EndSpawner();
  CloseFd(userns_fd_);
  for (int& fd : bound_procs_fds_) CloseFd(fd);
  CloseFd(procs_fd_);
  CloseFd(kill_fd_);
  CloseFd(events_fd_);
}

namespace {

// SIGKILL to a process started in a cage without a cgroup, and to the group
// it leads (Process never signals a group it does not lead, nor a pid it has
// reaped).
void KillMember(Process& p) {
  p.SignalGroup(SIGKILL);
  p.Signal(SIGKILL);
}

}  // namespace

void ProcessCage::Kill() {
  std::vector<std::shared_ptr<Process>> members;
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    (void)WriteOne(kill_fd_, '1');
    for (const auto& w : members_) {
      if (auto p = w.lock()) members.push_back(std::move(p));
    }
  }
  for (const auto& p : members) KillMember(*p);
}

bool ProcessCage::killed() const {
  std::lock_guard lk(mu_);
  return ended_;
}

void ProcessCage::Joined(const std::shared_ptr<Process>& started) {
  bool kill_started = false;
  {
    std::lock_guard lk(mu_);
    if (ended_) (void)WriteOne(kill_fd_, '1');
    if (started && procs_fd_ < 0) {
      std::erase_if(members_, [](const std::weak_ptr<Process>& w) { return w.expired(); });
      members_.push_back(started);
      kill_started = ended_;
    }
  }
  if (kill_started) KillMember(*started);
}

bool ProcessCage::populated() const {
  if (procs_fd_ >= 0) return Populated(events_fd_);
  std::lock_guard lk(mu_);
  for (const auto& w : members_) {
    if (auto p = w.lock(); p && !p->ended()) return true;
  }
  return false;
}

bool ProcessCage::Holds(pid_t pid) const {
  if (procs_fd_ < 0) return true;
  auto c = fs::ReadFile("/proc/" + std::to_string(pid) + "/cgroup", 64 * 1024);
  if (!c) return false;
  for (std::string_view line : text::SplitLines(*c)) {
    if (line.substr(0, 3) == "0::") return line.substr(3) == name_;
  }
  return false;
}

void ProcessCage::SetNamespace(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  userns_fd_ = fd;
  userns_dev_ = st.st_dev;
  userns_ino_ = st.st_ino;
}

bool ProcessCage::InNamespace(pid_t pid) const {
  if (userns_fd_ < 0) return true;
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid) + "/ns/user").c_str(), &st) != 0) return false;
  return st.st_dev == userns_dev_ && st.st_ino == userns_ino_;
}

void ProcessCage::EndSpawner() {
  std::unique_ptr<DomainSpawner> s;
  {
    std::lock_guard lk(spawn_mu_);
    s = std::move(spawner_);
  }
}

ProcessCages& ProcessCages::Get() {
  // Never destroyed: cages may be let go of during the process's exit.
  static ProcessCages* cages = new ProcessCages();
  return *cages;
}

void ProcessCages::Init(bool prepare, const log::Logger& logger) {
  ProcessCages& c = Get();
  // The first namespace tells whether any can be had; it serves the first
  // mission.
  if (int first = MakeUserNamespace(); first >= 0) {
    std::lock_guard lk(c.mu_);
    c.spare_userns_.push_back(first);
  } else {
    logger.warn("Missions share the runner's user namespace: a mission's processes can read the environment and "
                "memory map of the runner's and of other missions' processes",
                {log::F("error", gotext::ErrnoText(errno))});
  }
  if (c.InitCgroup(prepare)) {
    c.mechanism_ = Mechanism::kCgroup;
    if (!c.own_) c.own_ = c.Tracked(false);
    logger.info("Mission processes end with their mission's cgroup",
                {log::F("cgroup", c.dir_), log::F("pids_max", c.bounds_.pids_max),
                 log::F("memory_max", c.bounds_.memory_max)});
    if (c.bounds_.pids_max == 0 || c.bounds_.memory_max == 0) {
      logger.warn("Mission cgroups lack a bound: one mission's processes may take the processes or the memory of "
                  "the machine from the others",
                  {log::F("pids_max", c.bounds_.pids_max), log::F("memory_max", c.bounds_.memory_max)});
    }
    return;
  }
  c.mechanism_ = Mechanism::kSubreaper;
  c.own_ = c.Tracked(false);
  {
    std::lock_guard lk(c.mu_);
    while (prepare && c.spare_userns_.size() < kPreparedNamespaces) {
      int fd = MakeUserNamespace();
      if (fd < 0) break;
      c.spare_userns_.push_back(fd);
    }
  }
  g_subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  logger.warn("No writable cgroup v2 with cgroup.kill: processes that leave a mission's process group end only "
              "with the runner, which adopts them as a child subreaper");
}

bool ProcessCages::InitCgroup(bool prepare) {
  std::string point, root;
  if (!FindCgroup2(point, root)) return false;
  std::string own = OwnCgroup();
  if (own.empty() || own.rfind(root == "/" ? "" : root, 0) != 0) return false;
  std::string rel = root == "/" ? own : own.substr(root.size());
  std::string base = point + (rel == "/" ? "" : rel);
  point_ = point;
  root_ = root == "/" ? "" : root;
  SweepDeadRunners(base);
  std::string dir = base + "/" + kRunnerPrefix + std::to_string(::getpid());
  // One of our pid that is still there belonged to a runner gone long ago.
  if (::mkdir(dir.c_str(), 0755) != 0) {
    if (errno != EEXIST) return false;
    RemoveCgroupTree(dir);
    if (::mkdir(dir.c_str(), 0755) != 0) return false;
  }
  kill_fd_ = OpenAt(dir, "cgroup.kill", O_WRONLY);
  events_fd_ = OpenAt(dir, "cgroup.events", O_RDONLY);
  if (kill_fd_ < 0 || events_fd_ < 0) {
    CloseFd(kill_fd_);
    CloseFd(events_fd_);
    (void)::rmdir(dir.c_str());
    return false;
  }
  dir_ = dir;
  InitBounds();
  std::lock_guard lk(mu_);
  // A leaf of its own beside the missions' cages: the runner's cgroup
  // itself holds no process, and the runner stays where it was started.
  own_ = Make("own", false);
  for (size_t i = 0; prepare && i < kPreparedCages; ++i) {
    auto c = Make("m" + std::to_string(next_++), true);
    if (!c) break;
    free_.push_back(std::move(c));
  }
  return true;
}

void ProcessCages::InitBounds() {
  struct Want {
    const char* controller;
    const char* v2_file;
    const char* v1_file;
    long long value;
  };
  const Want wants[] = {{"pids", "pids.max", "pids.max", kMissionPidsMax},
                        {"memory", "memory.max", "memory.limit_in_bytes", MissionMemoryMax()}};
  auto offered = fs::ReadFile(dir_ + "/cgroup.controllers", 64 * 1024);
  std::string own_name = kRunnerPrefix + std::to_string(::getpid());
  for (const auto& w : wants) {
    if (w.value <= 0) continue;
    bool set = false;
    // On the v2 hierarchy the runner's cgroup, which holds no process,
    // hands the controller to its children.
    if (offered && HasWord(text::TrimSpace(*offered), w.controller, ' ')) {
      set = WriteCgroupFile(dir_, "cgroup.subtree_control", std::string("+") + w.controller);
      if (set) bound_.push_back({"", w.v2_file, std::to_string(w.value)});
    }
    // The hybrid layout: a cgroup of this runner's on the controller's own
    // v1 hierarchy, below the one the runner runs in.
    if (!set) {
      std::string base = OwnV1Cgroup(w.controller);
      if (base.empty()) continue;
      SweepDeadRunners(base);
      std::string v1 = base + "/" + own_name;
      if (::mkdir(v1.c_str(), 0755) != 0 && errno == EEXIST) {
        RemoveCgroupTree(v1);
        (void)::mkdir(v1.c_str(), 0755);
      }
      set = ::access(v1.c_str(), W_OK) == 0;
      if (set) {
        bound_.push_back({v1, w.v1_file, std::to_string(w.value)});
        v1_dirs_.push_back(v1);
      }
    }
    if (set && std::string_view(w.controller) == "pids") bounds_.pids_max = w.value;
    if (set && std::string_view(w.controller) == "memory") bounds_.memory_max = w.value;
  }
}

std::unique_ptr<ProcessCage> ProcessCages::Make(const std::string& name, bool bounded) {
  std::string p = dir_ + "/" + name;
  if (::mkdir(p.c_str(), 0755) != 0) return nullptr;
  std::unique_ptr<ProcessCage> c(new ProcessCage());
  c->path_ = p;
  c->name_ = root_ + p.substr(point_.size());
  c->procs_fd_ = OpenAt(p, "cgroup.procs", O_WRONLY);
  c->kill_fd_ = OpenAt(p, "cgroup.kill", O_WRONLY);
  c->events_fd_ = OpenAt(p, "cgroup.events", O_RDONLY);
  if (c->procs_fd_ < 0 || c->kill_fd_ < 0 || c->events_fd_ < 0) {
    c.reset();
    (void)::rmdir(p.c_str());
    return nullptr;
  }
  for (size_t i = 0; bounded && i < bound_.size(); ++i) {
    const Bound& b = bound_[i];
    if (b.v1.empty()) {
      (void)WriteCgroupFile(p, b.file.c_str(), b.value);
      continue;
    }
    std::string d = b.v1 + "/" + name;
    if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) continue;
    int fd = OpenAt(d, "cgroup.procs", O_WRONLY);
    if (fd < 0 || !WriteCgroupFile(d, b.file.c_str(), b.value)) {
      CloseFd(fd);
      continue;
    }
    c->bound_dirs_.push_back(d);
    c->bound_procs_fds_.push_back(fd);
  }
  if (bounded) c->SetNamespace(TakeNamespaceLocked());
  made_.push_back(p);
  return c;
}

int ProcessCages::TakeNamespaceLocked() {
  if (spare_userns_.empty()) return MakeUserNamespace();
  const int fd = spare_userns_.back();
  spare_userns_.pop_back();
  return fd;
}

std::shared_ptr<ProcessCage> ProcessCages::Tracked(bool mission) {
  std::shared_ptr<ProcessCage> c(new ProcessCage());
  std::lock_guard lk(mu_);
  // A namespace of its own, never handed on: what the mission leaves
  // behind keeps it.
  if (mission) c->SetNamespace(TakeNamespaceLocked());
  std::erase_if(tracked_, [](const std::weak_ptr<ProcessCage>& w) { return w.expired(); });
  tracked_.push_back(c);
  return c;
}

std::shared_ptr<ProcessCage> ProcessCages::New() {
  if (mechanism_ != Mechanism::kCgroup) {
    if (g_subreaper) ReapAdoptedOrphans();
    return Tracked(true);
  }
  std::unique_lock lk(mu_);
  std::unique_ptr<ProcessCage> c;
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    // A killed cage whose processes are still going is not handed out: its
    // next owner's kill would not be the only one to reach them, nor the
    // first.
    if (!(*it)->populated()) {
      c = std::move(*it);
      free_.erase(it);
      break;
    }
  }
  if (!c) c = Make("m" + std::to_string(next_++), true);
  if (!c) {
    lk.unlock();
    return Tracked(true);
  }
  {
    std::lock_guard clk(c->mu_);
    c->ended_ = false;
  }
  return std::shared_ptr<ProcessCage>(c.release(), [this](ProcessCage* p) { Return(p); });
}

void ProcessCages::Return(ProcessCage* c) {
  // The next holder's domain is a new one.
  c->EndSpawner();
  std::lock_guard lk(mu_);
  free_.emplace_back(c);
}

void ProcessCages::KillAll(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
  };
  std::vector<std::shared_ptr<ProcessCage>> tracked;
  {
    std::lock_guard lk(mu_);
    for (const auto& w : tracked_) {
      if (auto c = w.lock()) tracked.push_back(std::move(c));
    }
  }
  for (const auto& c : tracked) c->Kill();
  if (mechanism_ == Mechanism::kCgroup) {
    (void)WriteOne(kill_fd_, '1');
    (void)Drain(events_fd_, left());
  }
  for (const auto& c : tracked) {
    while (c->populated() && left().count() > 0) std::this_thread::sleep_for(kDrainPoll);
  }
  // What the killed processes had started and that left their groups has
  // been adopted meanwhile.
  if (g_subreaper) KillAdoptedOrphans(left());
  if (mechanism_ != Mechanism::kCgroup) return;
  std::lock_guard lk(mu_);
  // Cages still held stay; under the process sandbox nothing can be
  // removed, and the next start clears what remains.
  for (auto& c : free_) {
    (void)::rmdir(c->path().c_str());
    for (const auto& d : c->bound_dirs_) (void)::rmdir(d.c_str());
  }
  if (own_ && !own_->path().empty()) (void)::rmdir(own_->path().c_str());
  (void)::rmdir(dir_.c_str());
  for (const auto& d : v1_dirs_) (void)::rmdir(d.c_str());
}

}  // namespace ferrow
