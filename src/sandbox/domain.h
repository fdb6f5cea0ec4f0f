#pragma once
// The Landlock domain of what the runner starts for missions outside an
// isolated child: a mission's shell commands, and the language servers (with
// their installers) that serve every mission when none is isolated. Each such
// process enforces one rule set, made once at start, as a domain of its own
// nested under the runner's:
// - nesting keeps it from tracing the runner or opening its memory, and
//   likewise every other process outside its domain (MCP servers, --exec
//   children, the browser, the processes of other tool calls);
// - where the kernel has Landlock ABI 6 it cannot signal them either;
// - its own children inherit its domain and stay within its reach
//   (`kill $!`, `strace -f`).
// Files: under the runner's sandbox, the sandbox's own rules without the
// runner's credentials and state (the key file's directory and the state
// directory, which only the runner is granted); otherwise nothing beyond
// what the runner has. An isolated mission's child makes a domain of its own
// instead (child.h), with its own file rules and the same signal scope.
//
// --- Interface ---
//   InitMissionDomain(files, logger)  once at start, after the process
//                                     sandbox and before any mission runs
//   MissionDomainFd()                 for ProcessOptions::landlock_ruleset_fd;
//                                     -1 where there is no domain to enter
//   MissionRuleset(files, abi)        the rule set itself
//   SignalScope(abi)                  the scope a mission's domain has on a
//                                     kernel of Landlock ABI `abi`

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "sandbox/landlock.h"

namespace ferrow::sandbox {

// The file rules of the runner's sandbox that a mission's domain keeps: the
// work directory and the user's extra directories (--sandbox-rw,
// --sandbox-ro), not the runner's own.
struct MissionFiles {
  std::string work_dir;
  std::vector<std::string> extra_rw, extra_ro;
};

// kScopeSignal from ABI 6 on, else nothing. Abstract unix sockets stay
// reachable: a user's tools may talk through them.
uint64_t SignalScope(int abi);

// `files` set: the sandbox's rules for them. Unset: a domain that confines
// no file (from ABI 6 it handles no file right; before, it handles only the
// moving of files between directories, which Landlock refuses in any domain
// that handles a file right unless a rule grants it, and grants that on
// "/"). Nothing (no error) where a domain cannot be had without confining
// files: no Landlock, or ABI 1 for the unconfined form, whose kernels refuse
// every move between directories inside a domain.
Result<std::optional<landlock::Ruleset>> MissionRuleset(const std::optional<MissionFiles>& files, int abi);

void InitMissionDomain(const std::optional<MissionFiles>& files, const log::Logger& logger);
int MissionDomainFd();

}  // namespace ferrow::sandbox
