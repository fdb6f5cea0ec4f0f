#pragma once
// The command lines of the isolated shell child: the runner's own running
// image (/proc/self/exe) re-run with "__overlay_init__" or
// "__worktree_init__" in a new mount namespace and a new session, which
// enters the mission's view (named with the identity its manager recorded)
// and then runs `sh -c <command>` (see overlay/init.h, worktree/init.h).

#include <string>

#include "base/log.h"
#include "base/process.h"
#include "overlay/mission.h"
#include "worktree/mission.h"

namespace ferrow::skills {

// The program that serves as the isolated child: empty means this process's
// own executable. Tests point it at the runner binary.
extern std::string kIsolatedChildProgram;

// Options not yet started; the caller adds environment, streams and the kill
// bound to its context.
ProcessOptions buildOverlayCommand(const std::string& command, const overlay::Mission& m, const log::Logger& logger);
ProcessOptions buildWorktreeCommand(const std::string& command, const worktree::Mission& m, const log::Logger& logger);

}  // namespace ferrow::skills
