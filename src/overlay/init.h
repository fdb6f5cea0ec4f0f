#pragma once
// The overlay side of the isolated shell child: the runner re-executed as
//   <runner> __overlay_init__ <project dir> <merged dir> -- sh -c <command>
// in a new mount namespace. It makes its mounts private, binds the merged
// view over the project directory, changes into it, restricts itself with
// Landlock and becomes the command. Never returns.

#include <string>

#include "base/error.h"

namespace ferrow::overlay {

[[noreturn]] void ExecInit(int argc, char** argv);

// The child's rule set for `project_dir`, applied to the calling thread.
Status ApplyLandlockRaw(const std::string& project_dir);

}  // namespace ferrow::overlay
