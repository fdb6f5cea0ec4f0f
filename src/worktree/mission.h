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
  // this directory only.
  sandbox::DirIdentity WorktreeIdentity;
};

}  // namespace ferrow::worktree
