#pragma once
// The worktree side of the isolated shell child: the runner re-executed as
//   <runner> __worktree_init__ <repository root> <worktree dir> <dev>:<ino> -- sh -c <command>
// in a new mount namespace. It opens the worktree once (it must be the very
// directory the manager made), mounts the repository's git directory at
// "/tmp/orig_work/.git" (where the worktree's ".git" file points) on a file
// system of its own, binds the worktree over the repository root, covers the
// managers' roots, changes into it, restricts itself with Landlock and
// becomes the command. Never returns.

#include "base/error.h"
#include "sandbox/pinned_dir.h"

namespace ferrow::worktree {

[[noreturn]] void ExecInit(int argc, char** argv);

Status ApplyLandlockWorktree(const sandbox::PinnedDir& view, const sandbox::PinnedDir& git_dir);

}  // namespace ferrow::worktree
