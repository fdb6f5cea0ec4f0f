#pragma once
// One mission's git worktree on a branch of its own.

#include <string>

#include "sandbox/pinned_dir.h"

namespace ferrow::worktree {

struct Mission {
  std::string ID;
  std::string RepoDir;
  std::string WorktreeDir;
  std::string Branch;
  // The worktree directory as made: the isolated child binds and grants
  // this directory only, and only this directory is removed at the end.
  sandbox::DirIdentity WorktreeIdentity;
  // The worktree's record in the git directory's "worktrees", as git made
  // it (the name is the worktree's, sanitised, or with a number added).
  std::string RecordName;
  sandbox::DirIdentity RecordIdentity;
};

}  // namespace ferrow::worktree
