#include "base/process_spawner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/gotext.h"
#include "base/pipe_wait.h"
#include "base/process_cage.h"
#include "base/process_child.h"
#include "base/process_filter.h"

namespace ferrow {

std::string kSpawnerProgram;

namespace spawnwire {
namespace {

// Reads exactly `n` bytes from a blocking socket; false at its end.
bool ReadFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::read(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

bool ValidIndex(int32_t i, int32_t nfds) { return i >= 0 && i < nfds; }

bool Valid(const Header& h, size_t nfds) {
  if (h.magic != kMagic || h.payload > kMaxPayload || h.argc < 1 || h.nfds < 0 ||
      static_cast<size_t>(h.nfds) != nfds || h.npass < 0 || static_cast<size_t>(h.npass) > kMaxPassFds ||
      h.group < static_cast<int32_t>(ProcessGroup::kInherit) ||
      h.group > static_cast<int32_t>(ProcessGroup::kNewSession) || h.parent_death_signal < 0 ||
      h.parent_death_signal >= NSIG) {
    return false;
  }
  for (int32_t s : h.stdio) {
    if (!ValidIndex(s, h.nfds)) return false;
  }
  if (!ValidIndex(h.errpipe, h.nfds) || (h.landlock != -1 && !ValidIndex(h.landlock, h.nfds))) return false;
  for (int32_t i = 0; i < h.npass; ++i) {
    if (!ValidIndex(h.pass[i], h.nfds) || h.pass_to[i] < 3) return false;
    for (int32_t j = 0; j < i; ++j) {
      if (h.pass_to[j] == h.pass_to[i]) return false;
    }
  }
  return true;
}

}  // namespace

bool ReadRequest(int sock, Header& h, std::vector<int>& fds, std::string& payload) {
  fds.clear();
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  iovec iov{&h, sizeof h};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // The header is sent in one piece with its descriptors: a whole read
    // of it never runs past them.
    n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | MSG_WAITALL);
  } while (n < 0 && errno == EINTR);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n > 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  if (n != static_cast<ssize_t>(sizeof h) || (msg.msg_flags & MSG_CTRUNC) != 0 || !Valid(h, fds.size())) {
    CloseAll(fds);
    return false;
  }
  payload.resize(h.payload);
  if (!ReadFull(sock, payload.data(), payload.size())) {
    CloseAll(fds);
    return false;
  }
  return true;
}

bool WriteReply(int sock, const Reply& r) {
  const char* p = reinterpret_cast<const char*>(&r);
  for (size_t left = sizeof r; left > 0;) {
    ssize_t k = ::send(sock, p, left, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    left -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace spawnwire

namespace {

using spawnwire::Header;
using spawnwire::Reply;

// Splits a request's payload into its NUL-ended strings: exactly
// 2 + argc + envc of them, nothing after the last.
bool SplitPayload(std::string& payload, const Header& h, std::vector<char*>& strings) {
  const size_t want = 2 + static_cast<size_t>(h.argc) + static_cast<size_t>(h.envc);
  if (want > payload.size()) return false;
  strings.clear();
  strings.reserve(want);
  for (size_t at = 0; at < payload.size();) {
    size_t end = payload.find('\0', at);
    if (end == std::string::npos) return false;
    strings.push_back(payload.data() + at);
    at = end + 1;
  }
  return strings.size() == want;
}

}  // namespace

namespace {

// What the child of one start gets from the spawner, which lends it its
// memory up to the exec.
struct Start {
  const char* prog;
  char* const* argv;
  char* const* envp;
  const char* dir;
  ProcessGroup group;
  bool new_ns;
  int pdeath;
  pid_t runner;
  int* stdio;
  int errpipe, landlock;
  const int* pass_from;
  const int* pass_to;
  int npass;
  const sock_fprog* filter;
};

int StartChild(void* arg) {
  const Start& s = *static_cast<const Start*>(arg);
  detail::ChildAfterFork(s.prog, s.argv, s.envp, s.dir, s.group, s.new_ns, s.pdeath, s.runner, s.stdio, s.errpipe, -1,
                         s.landlock, s.pass_from, s.pass_to, s.npass, nullptr, 0, -1, s.filter);
}

// The child's stack: ChildAfterFork keeps what it needs in a few frames.
constexpr size_t kChildStack = 256 * 1024;

}  // namespace

void RunSpawner() {
  using namespace spawnwire;
  // This process runs one thread: the restriction covers all it makes.
  Reply hello;
  hello.pid = ::getpid();
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::syscall(detail::kSysLandlockRestrictSelf, kRulesetFd, 0U) != 0) {
    hello.err = errno;
  }
  ::close(kRulesetFd);
  // The processes of the domain may trace this one and make it call what
  // they like: it keeps to the calls its children may make, but for the
  // CLONE_PARENT that makes them; each child adds the mission's form.
  auto own = MakeFilter(FilterForm::kSpawner);
  auto children = MakeFilter(FilterForm::kMission);
  if (hello.err == 0 && (!own || !children)) {
    const Error& e = !own ? own.error() : children.error();
    hello.err = e.sys_errno() > 0 ? e.sys_errno() : EINVAL;
  }
  if (hello.err == 0) hello.err = LoadFilter(&(*own)->prog);
  if (!WriteReply(kSocketFd, hello) || hello.err != 0) ::_exit(1);
  // The runner, whose children the new processes become.
  const pid_t runner = ::getppid();
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  Header h;
  std::vector<int> fds;
  std::string payload;
  std::vector<char*> strings;
  while (ReadRequest(kSocketFd, h, fds, payload)) {
    if (!SplitPayload(payload, h, strings)) ::_exit(2);
    std::vector<char*> argv(strings.begin() + 2, strings.begin() + 2 + h.argc);
    argv.push_back(nullptr);
    std::vector<char*> envp(strings.begin() + 2 + h.argc, strings.end());
    envp.push_back(nullptr);
    int stdio[3] = {fds[h.stdio[0]], fds[h.stdio[1]], fds[h.stdio[2]]};
    int pass_from[kMaxPassFds], pass_to[kMaxPassFds];
    for (int32_t i = 0; i < h.npass; ++i) {
      pass_from[i] = fds[h.pass[i]];
      pass_to[i] = h.pass_to[i];
    }
    const char* dir = *strings[1] != '\0' ? strings[1] : nullptr;
    Start start{strings[0], argv.data(), envp.data(), dir, static_cast<ProcessGroup>(h.group),
                h.new_mount_namespace != 0, h.parent_death_signal, runner, stdio, fds[h.errpipe],
                h.landlock >= 0 ? fds[h.landlock] : -1, pass_from, pass_to, h.npass, &(*children)->prog};
    // The child shares this process's memory until it execs, as the
    // runner's own starts do (no page tables copied), on a stack of its
    // own; this process waits meanwhile. Its parent is the runner.
    int pid = stack != MAP_FAILED ? ::clone(StartChild, static_cast<char*>(stack) + kChildStack,
                                             CLONE_VM | CLONE_VFORK | CLONE_PARENT | SIGCHLD, &start)
                                  : -1;
    Reply r;
    r.seq = h.seq;
    r.err = pid < 0 ? (stack != MAP_FAILED ? errno : ENOMEM) : 0;
    r.pid = pid > 0 ? static_cast<int32_t>(pid) : 0;
    for (int fd : fds) ::close(fd);
    if (!WriteReply(kSocketFd, r)) break;
  }
  ::_exit(0);
}

namespace {

// A wake that the end of `ctx` makes readable, for as long as it lives.
struct Wake {
  explicit Wake(const Context& ctx) : reg(ctx.on_cancel([w = fd] { w->Signal(); })) {}
  std::shared_ptr<WakeFd> fd = std::make_shared<WakeFd>();
  CancelRegistration reg;
};

// When a step gives up, and what it waited for.
struct Bound {
  Bound(std::chrono::milliseconds l, const char* w) : until(SteadyClock::now() + l), limit(l), what(w) {}
  SteadyClock::time_point until;
  std::chrono::milliseconds limit;
  const char* what;
};

// Waits until `fd` is ready for `events`: fails when the bound passes,
// `ctx` ends (woken through `wake`) or the poll does.
Status WaitReady(int fd, short events, const Context& ctx, const Wake& wake, const Bound& bound) {
  pollfd p{fd, events, 0};
  const int wakes[] = {wake.fd->fd()};
  PipeWait w = WaitPipes(std::span(&p, 1), std::span(wakes, wakes[0] >= 0 ? 1 : 0), bound.until);
  if (w.woken >= 0 || ctx.done()) return Fail(ctx.err());
  if (w.error != 0) return Fail(Wrap(Errno(w.error), "poll"));
  if (w.timed_out) {
    return Fail(Error(ErrorKind::kTimeout, fmt::format("{} within {}", bound.what, gotext::FormatDuration(bound.limit))));
  }
  return {};
}

Error Ended(int err) { return Error(err != 0 ? "spawner ended: " + gotext::ErrnoText(err) : "spawner ended"); }

Status SendAll(int sock, const char* p, size_t n, const Context& ctx, const Wake& wake, const Bound& bound) {
  while (n > 0) {
    ssize_t k = ::send(sock, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno == EAGAIN) {
      if (auto s = WaitReady(sock, POLLOUT, ctx, wake, bound); !s) return s;
      continue;
    }
    if (k < 0) return Fail(Ended(errno));
    p += k;
    n -= static_cast<size_t>(k);
  }
  return {};
}

// One whole reply from the spawner's socket (non-blocking).
Result<Reply> ReadReply(int sock, const Context& ctx, const Wake& wake, const Bound& bound) {
  Reply r;
  char* p = reinterpret_cast<char*>(&r);
  for (size_t got = 0; got < sizeof r;) {
    ssize_t k = ::read(sock, p + got, sizeof r - got);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno == EAGAIN) {
      if (auto s = WaitReady(sock, POLLIN, ctx, wake, bound); !s) return Fail(s.error());
      continue;
    }
    if (k <= 0) return Fail(Ended(k < 0 ? errno : 0));
    got += static_cast<size_t>(k);
  }
  if (r.magic != spawnwire::kMagic || r.err < 0 || r.err >= 4096) {
    return Fail(Error("spawner sent a malformed reply"));
  }
  return r;
}

}  // namespace

Result<std::unique_ptr<DomainSpawner>> DomainSpawner::Start(const std::shared_ptr<ProcessCage>& cage, int ruleset_fd,
                                                            const Context& ctx) {
  const Bound bound(kSpawnerStartLimit, "spawner was not ready");
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Fail(Wrap(Errno(errno), "socketpair"));
  ProcessOptions o;
  o.argv = {kSpawnerProgram.empty() ? "/proc/self/exe" : kSpawnerProgram, kSpawnerMarker};
  // No terminal, no group of the runner's: nothing a process of the domain
  // could reach through it.
  o.group = ProcessGroup::kNewSession;
  o.parent_death_signal = SIGKILL;
  o.cage = cage;
  o.pass_fds = {{sv[1], spawnwire::kSocketFd}, {ruleset_fd, spawnwire::kRulesetFd}};
  auto p = Process::Start(o);
  ::close(sv[1]);
  if (!p) {
    ::close(sv[0]);
    return Fail(Wrap(p.error(), "start a spawner"));
  }
  std::unique_ptr<DomainSpawner> s(new DomainSpawner(*p, sv[0], ruleset_fd));
  (void)::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  auto hello = ReadReply(sv[0], ctx, Wake(ctx), bound);
  if (!hello) return Fail(hello.error());
  if (hello->seq != 0 || hello->pid != s->pid()) return Fail(Error("spawner sent a malformed reply"));
  if (hello->err != 0) {
    return Fail(Wrap(Errno(hello->err), "spawner could not enter its domain"));
  }
  return s;
}

Result<int> DomainSpawner::AwaitExec(int fd, const Context& ctx) {
  Wake wake(ctx);
  if (auto s = WaitReady(fd, POLLIN, ctx, wake, Bound(kSpawnLimit, "the new process did not reach its exec")); !s) {
    return Fail(s.error());
  }
  int err = 0;
  ssize_t n;
  do {
    n = ::read(fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return 0;
  // A child writes its errno whole (a pipe takes that little at once).
  if (n != static_cast<ssize_t>(sizeof err) || err <= 0 || err >= 4096) {
    return Fail(Error("the new process sent a malformed exec error"));
  }
  return err;
}

DomainSpawner::~DomainSpawner() {
  ::close(sock_);
  proc_->Signal(SIGKILL);
  // A process of the domain may trace it: its reaping may have to wait for
  // the tracer, which neither a start nor the exit does.
  proc_->Disown();
}

Result<pid_t> DomainSpawner::Spawn(const Request& r, const Context& ctx) {
  const Bound bound(kSpawnLimit, "spawner sent no reply");
  Header h;
  h.seq = ++seq_;
  h.argc = static_cast<uint32_t>(r.argv->size());
  h.envc = static_cast<uint32_t>(r.env->size());
  h.group = static_cast<int32_t>(r.group);
  h.parent_death_signal = r.parent_death_signal;
  h.new_mount_namespace = r.new_mount_namespace ? 1 : 0;
  std::vector<int> fds;
  auto add = [&](int fd) {
    fds.push_back(fd);
    return static_cast<int32_t>(fds.size() - 1);
  };
  for (int i = 0; i < 3; ++i) h.stdio[i] = add(r.stdio[i]);
  h.errpipe = add(r.errpipe);
  if (r.landlock_fd >= 0) h.landlock = add(r.landlock_fd);
  h.npass = static_cast<int32_t>(r.pass_from.size());
  for (size_t i = 0; i < r.pass_from.size(); ++i) {
    h.pass[i] = add(r.pass_from[i]);
    h.pass_to[i] = r.pass_to[i];
  }
  h.nfds = static_cast<int32_t>(fds.size());
  std::string payload;
  auto put = [&](std::string_view s) {
    payload.append(s);
    payload.push_back('\0');
  };
  put(r.prog);
  put(r.dir);
  for (const auto& a : *r.argv) put(a);
  for (const auto& e : *r.env) put(e);
  if (payload.size() > spawnwire::kMaxPayload) return Fail(Errno(E2BIG));
  h.payload = static_cast<uint32_t>(payload.size());

  Wake wake(ctx);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * spawnwire::kMaxFds)] = {};
  iovec iov{&h, sizeof h};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  for (;;) {
    // An empty socket takes the small header whole, or nothing.
    ssize_t k = ::sendmsg(sock_, &msg, MSG_NOSIGNAL);
    if (k == static_cast<ssize_t>(sizeof h)) break;
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno == EAGAIN) {
      if (auto s = WaitReady(sock_, POLLOUT, ctx, wake, bound); !s) return Fail(s.error());
      continue;
    }
    if (k >= 0) return Fail(Error("spawner took part of a request"));
    return Fail(Ended(errno));
  }
  if (auto s = SendAll(sock_, payload.data(), payload.size(), ctx, wake, bound); !s) return Fail(s.error());
  // Once the spawner has the whole request the child may exist: the reply
  // is awaited even when `ctx` ends, so that the runner knows (and ends)
  // every child it asked for. kSpawnLimit bounds the wait.
  const Context background;
  auto reply = ReadReply(sock_, background, Wake(background), bound);
  if (!reply) return Fail(reply.error());
  if (reply->seq != h.seq || (reply->err != 0 && reply->pid != 0)) return Fail(Error("spawner sent a malformed reply"));
  if (reply->err != 0) return Fail(Wrap(Errno(reply->err), "clone"));
  return static_cast<pid_t>(reply->pid);
}

}  // namespace ferrow
