#pragma once
// One Landlock domain for many processes (ProcessOptions::shared_domain_fd).
// Landlock cannot add a process to a domain that exists: a domain is made by
// one landlock_restrict_self and inherited by what the restricted process
// starts afterwards. So every process of a cage's shared domain comes from
// one spawner: the runner's own image run with kSpawnerMarker, started into
// the cage (a kill of the cage ends it with everything else), which
// restricts itself with the rule set, loads the spawner's system-call
// filter (base/process_filter.h) and then makes each process the runner
// asks for with clone(CLONE_PARENT), each loading the mission's filter. The new process is the runner's own
// child as if the runner had forked it: the runner waits for it, signals it
// and reaps it; it lives in the spawner's cgroup and domain, and its
// parent-death signal is tied to the thread that started the spawner (the
// launcher, which lives as long as the runner).
//
// The spawner enters the cage's user namespace as it starts (process_cage.h),
// and so does every process it makes.
//
// The spawner belongs to its domain: every process of the domain may trace
// it and use what it holds. It holds nothing of the runner's (a fresh image,
// the runner's environment without its credential, no cgroup descriptor: it
// joined the cage's cgroup before its exec), and the runner takes what it
// says as an attacker's words: a reply that is malformed, late or missing,
// or that names a process which is not a new child of the runner (one that
// started since the start was asked for) in the cage, fails that start,
// and the next start makes a new spawner; so does a spawner that has ended
// (one the domain's processes killed). A new spawner is a new domain: what
// the one before it started is out of reach of what the new one starts.
//
// --- Interface ---
//   kSpawnerMarker           argv[1] of a spawner: main hands such a run to
//                            RunSpawner before anything else
//   kSpawnerProgram          the program a spawner runs: empty for this
//                            process's own image; tests point it elsewhere
//   RunSpawner()             the spawner's life; never returns
//   DomainSpawner::Start(cage, ruleset_fd, ctx)
//                            a spawner in `cage`, restricted and ready
//                            (within kSpawnerStartLimit)
//   spawner->Spawn(request, ctx)
//                            one start: the pid the spawner names (within
//                            kSpawnLimit; `ctx` ends only the sending of
//                            the request, for once sent the child may
//                            exist), which the caller checks before it
//                            believes it
//   DomainSpawner::AwaitExec(errpipe, ctx)
//                            the new process's exec (within kSpawnLimit)
//
// Wire, on one unix stream socket (the spawner's descriptor 3; the rule set
// is its descriptor 4, closed once enforced). Once restricted, the spawner
// sends a Reply of seq 0: err 0 (else the errno of its restriction or of
// its filter, and it ends), pid its own. Then for each start the runner sends a Header, whose
// bytes carry the start's descriptors (SCM_RIGHTS), and `payload` bytes:
// the program, the working directory (empty: unchanged), the `argc`
// arguments and the `envc` environment entries, each ended by a NUL. The
// spawner answers with a Reply of the same seq: err 0 and the new process's
// pid, or the errno of a failed clone and pid 0. A request that breaks
// these rules ends the spawner.
//
// Thread rules: a DomainSpawner serves one start at a time (its cage's
// spawner lock, process_cage.h); RunSpawner runs in a process of its own.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace ferrow {

inline constexpr const char* kSpawnerMarker = "__mission_spawner__";
extern std::string kSpawnerProgram;

[[noreturn]] void RunSpawner();

namespace spawnwire {

inline constexpr uint32_t kMagic = 0x57505346;  // "FSPW"
inline constexpr int kSocketFd = 3;
inline constexpr int kRulesetFd = 4;
// The descriptors of one start: three streams, the exec-error pipe, a rule
// set of the child's own, and the passed ones.
inline constexpr size_t kMaxFds = 5 + kMaxPassFds;
// More than any exec takes (the kernel's own bound is about 6 MiB).
inline constexpr uint32_t kMaxPayload = 8u << 20;

struct Header {
  uint32_t magic = kMagic;
  uint32_t seq = 0;
  uint32_t payload = 0;
  uint32_t argc = 0, envc = 0;
  int32_t group = 0;  // ProcessGroup
  int32_t parent_death_signal = 0;
  uint32_t new_mount_namespace = 0;
  // Indices into the descriptors that came with the header; -1 for none.
  int32_t nfds = 0;
  int32_t stdio[3] = {-1, -1, -1};
  int32_t errpipe = -1;
  int32_t landlock = -1;
  int32_t npass = 0;
  int32_t pass[kMaxPassFds] = {};
  int32_t pass_to[kMaxPassFds] = {};
};

struct Reply {
  uint32_t magic = kMagic;
  uint32_t seq = 0;
  int32_t err = 0;
  int32_t pid = 0;
};

// The spawner's side, for RunSpawner and stand-ins of it: one whole request
// (false at the end of the stream or on a request that breaks the rules;
// `fds` then holds nothing), and one reply.
bool ReadRequest(int sock, Header& h, std::vector<int>& fds, std::string& payload);
bool WriteReply(int sock, const Reply& r);

}  // namespace spawnwire

class ProcessCage;

class DomainSpawner {
 public:
  // What one start asks for: the descriptors are the runner's, sent along
  // (the spawner's copies are closed once the child has them).
  struct Request {
    std::string_view prog, dir;
    const std::vector<std::string>* argv = nullptr;
    const std::vector<std::string>* env = nullptr;
    ProcessGroup group = ProcessGroup::kInherit;
    bool new_mount_namespace = false;
    int parent_death_signal = 0;
    int stdio[3] = {-1, -1, -1};
    int errpipe = -1;
    int landlock_fd = -1;
    std::span<const int> pass_from, pass_to;
  };

  static Result<std::unique_ptr<DomainSpawner>> Start(const std::shared_ptr<ProcessCage>& cage, int ruleset_fd,
                                                      const Context& ctx);
  // Closes the socket, then kills the spawner and disowns it (reaped once
  // no process of the domain traces it: Process::Disown).
  ~DomainSpawner();
  DomainSpawner(const DomainSpawner&) = delete;
  DomainSpawner& operator=(const DomainSpawner&) = delete;

  int ruleset_fd() const { return ruleset_fd_; }
  pid_t pid() const { return proc_->pid(); }
  // Whether the spawner has ended (killed, or gone by itself).
  bool ended() const { return proc_->ended(); }
  Result<pid_t> Spawn(const Request& r, const Context& ctx);
  // What the child of a start says on its exec-error pipe `fd`: 0 once it
  // has exec'd (the pipe's end), else the errno it reports. Fails when
  // kSpawnLimit passes, `ctx` ends, or it says something else.
  static Result<int> AwaitExec(int fd, const Context& ctx);

 private:
  DomainSpawner(std::shared_ptr<Process> proc, int sock, int ruleset_fd)
      : proc_(std::move(proc)), sock_(sock), ruleset_fd_(ruleset_fd) {}

  std::shared_ptr<Process> proc_;
  int sock_ = -1;
  int ruleset_fd_ = -1;
  uint32_t seq_ = 0;
};

}  // namespace ferrow
