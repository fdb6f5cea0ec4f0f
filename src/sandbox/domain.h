#pragma once
// The Landlock domain of each mission's processes. All that the runner
// starts for one mission scope (its shell commands, foreground and
// background, and the language servers and installers of an isolated
// mission) share one domain of the mission's, nested under the runner's
// and made by the mission's spawner (base/process_spawner.h; the rule set
// is given as ProcessOptions::shared_domain_fd with the mission's cage):
// - they reach one another: a later call signals, and outside an isolated
//   mission traces, what an earlier call started;
// - nesting keeps them from tracing the runner or opening its memory, and
//   likewise every other process outside the domain (MCP servers, --exec
//   children, the browser, the processes of other missions, the language
//   servers shared by all missions);
// - where the kernel has Landlock ABI 6 they cannot signal those either.
// Files: under the runner's sandbox, the sandbox's own rules without the
// runner's credentials and state (the key file's directory and the state
// directory, which only the runner is granted); otherwise nothing beyond
// what the runner has. An isolated mission's domain handles no file right
// (its mounts would be refused): it only scopes signals, and each command's
// isolated child adds a file domain of its own below it (child.h), which
// keeps sibling commands from tracing one another. The language servers
// shared by all missions enter the plain rule set each on its own.
//
// --- Interface ---
//   InitMissionDomain(files, logger)  once at start, after the process
//                                     sandbox and before any mission runs
//   MissionDomainFd()                 the rule set of a mission's processes
//                                     outside an isolated child; -1 where
//                                     there is no domain to enter
//   IsolatedMissionDomainFd()         that of an isolated mission's (its
//                                     children's): -1 below ABI 6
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
int IsolatedMissionDomainFd();

}  // namespace ferrow::sandbox
