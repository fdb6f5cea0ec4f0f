#pragma once
// The worktree side of the isolated shell child: the runner re-executed as
//   <runner> __worktree_init__ <repository root> <worktree dir> -- sh -c <command>
// in a new mount namespace. It mounts the repository's git directory at
// "/tmp/orig_work/.git" (where the worktree's ".git" file points), binds the
// worktree over the repository root, changes into it, restricts itself with
// Landlock and becomes the command. Never returns.

#include <string>

#include "base/error.h"

namespace ferrow::worktree {

[[noreturn]] void ExecInit(int argc, char** argv);

Status ApplyLandlockWorktree(const std::string& repo_dir);

}  // namespace ferrow::worktree
