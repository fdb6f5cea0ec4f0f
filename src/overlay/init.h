#pragma once
// The overlay side of the isolated shell child: the runner re-executed as
//   <runner> __overlay_init__ <project dir> <merged dir> <dev>:<ino> -- sh -c <command>
// in a new mount namespace. It makes its mounts private, opens the merged
// view once (it must be the very directory the manager mounted), binds it
// over the project directory, covers the managers' roots, changes into the
// project directory, restricts itself with Landlock and becomes the command.
// Never returns.

#include "base/error.h"
#include "sandbox/pinned_dir.h"

namespace ferrow::overlay {

[[noreturn]] void ExecInit(int argc, char** argv);

// The child's rule set for the opened view, applied to the calling thread.
Status ApplyLandlockRaw(const sandbox::PinnedDir& view);

}  // namespace ferrow::overlay
