#pragma once
// The runner-wide file-system sandbox (Landlock, best effort).
//
// From a successful `Apply` on, the calling thread and every thread and
// process it creates afterwards can write only below the work directory, the
// temporary directory and the extra writable entries, can read and execute
// the system directories and the extra read-only entries, and can use a few
// device files. Landlock restricts the calling thread only: call it while the
// process is still single-threaded, and start every other thread after.
//
// On a kernel with an older Landlock ABI the rights are reduced to what it
// knows; without Landlock nothing is enforced and no error is returned.

#include <string>
#include <vector>

#include "base/error.h"
#include "sandbox/landlock.h"

namespace ferrow::sandbox {

Status Apply(const std::string& work_dir, const std::vector<std::string>& extra_rw,
             const std::vector<std::string>& extra_ro);

// What Apply would install, in order (for tests and the log).
struct PathRule {
  std::string path;
  uint64_t access;
};
std::vector<PathRule> BuildRules(const std::string& work_dir, const std::vector<std::string>& extra_rw,
                                 const std::vector<std::string>& extra_ro);

// The rule set that grants `rules` and handles every file right Apply
// handles, as far as a kernel of Landlock ABI `abi` knows them, cut off from
// what `scoped` names (Apply's own has no scope).
Result<landlock::Ruleset> FileRuleset(const std::vector<PathRule>& rules, int abi, uint64_t scoped);

// The user's own git settings ($HOME/.gitconfig and $XDG_CONFIG_HOME/git, or
// $HOME/.config/git), read-only: git ends with a fatal error when one exists
// but cannot be read, so without these no git command would run confined.
std::vector<PathRule> GitConfigRules();

// The temporary directory: $TMPDIR, or "/tmp" when it is empty.
std::string TempDir();

// The runner's own state ("ferrow-runner" in $XDG_CACHE_HOME, else in
// $HOME/.cache; empty when neither is an absolute path): mode 0700, made
// before the process sandbox and granted to the runner, never to a
// mission's processes (the launched browser's profile lives here).
std::string RunnerStateDir();

}  // namespace ferrow::sandbox
