#pragma once
// The runner's own git: the program git, without the system and the user's
// global settings, never prompting, running no program the repository names,
// and, where the kernel has Landlock, able to write only what its command
// needs. A mission's shell can write the repository's refs and logs and its
// own worktree record: a link planted there would otherwise carry a write of
// the runner's (root, unconfined) anywhere.
//
// --- Interface ---
//   gitCmd(dir, args, merge, rules)   git -C dir args..., run to its end, in
//                                     the Landlock rule set `rules` (-1: none),
//                                     its output bounded (RunCollect)
//   GitRules(writes, git_dir, inst)   the rule set for one kind of command
//   PrepareBookkeeping(git_dir)       what the bookkeeping rule set grants
//   ClearLinksOnTheWay(dir, rel, ...) removes links planted on the way to a
//                                     file git is about to create or append to

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "sandbox/landlock.h"

namespace ferrow::worktree {

// `repo_options` ("--git-dir=...", "--work-tree=...") come before the
// command, and before the reading of the configuration that finds the
// filter drivers to empty, so both see the same repository.
Result<RunOutput> gitCmd(const std::string& dir, const std::vector<std::string>& args, bool merge_stderr = false,
                         int landlock_ruleset_fd = -1, const std::vector<std::string>& repo_options = {});

// What one of the runner's git commands may write. Everywhere it reads.
enum class GitWrites {
  kNothing,      // rev-parse, config, branch --list, worktree list
  kBookkeeping,  // worktree add and prune: the git directory's refs, logs
                 // and worktree records, and this runner's worktrees
  kGitDir,       // the initial commit: the whole git directory
};

// The rule set for commands that write `writes`, given the repository's git
// directory and this runner's instance directory (-1 where not needed), or
// nothing when the kernel has no Landlock (the command then runs as it is).
// For kBookkeeping, PrepareBookkeeping must have run: a place missing when
// the set is made is never writable.
Result<std::optional<sandbox::landlock::Ruleset>> GitRules(GitWrites writes, int git_dir_fd, int instance_fd);
// Makes the places of the git directory (`shown`, for errors) that the
// bookkeeping commands write, where missing (git would make them itself,
// but may create nothing else in the git directory).
Status PrepareBookkeeping(int git_dir_fd, std::string_view shown);

// Walks to `rel` (a relative path of plain elements) below `dir_fd` and
// removes every symbolic link on the way: a directory of the path that is
// a link, and the last element or a name of `beside` next to it (a lock
// file) that is one. Stops where the path does not go on (a missing
// element, a file in the way: git then makes or refuses it itself).
// Returns the paths removed, relative to `dir_fd`.
Result<std::vector<std::string>> ClearLinksOnTheWay(int dir_fd, std::string_view rel,
                                                    const std::vector<std::string>& beside = {});

}  // namespace ferrow::worktree
