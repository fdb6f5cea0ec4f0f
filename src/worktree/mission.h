#pragma once
// One mission's git worktree on a branch of its own.

#include <string>

namespace ferrow::worktree {

struct Mission {
  std::string ID;
  std::string RepoDir;
  std::string WorktreeDir;
  std::string Branch;
};

}  // namespace ferrow::worktree
