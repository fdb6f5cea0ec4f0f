#pragma once
// The runner's own directories, which hold what no mission may read: the key
// file's directory (the runner's credential) and the state directory (the
// launched browser's profile with its cookies and download staging).
//
// --- Interface ---
//   FindOwnDirs(cfg)                  where they are
//   WarnWhereMissionsWrite(own, w, l) one warning for each that lies at or
//                                     below a directory of `w`, which
//                                     missions may write: there the walls
//                                     cannot keep them from it
//   HideOwnDirs(own, base)            under --overlay/--worktree: makes them
//                                     (0700) and takes them out of every
//                                     mission's view (fs::SetRunnerPrivate)

#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "config/config.h"

namespace ferrow::app {

struct OwnDirs {
  std::string key_file;   // empty when the key file's path cannot be found
  std::string key_dir;
  std::string state_dir;  // empty without $XDG_CACHE_HOME and $HOME
};

OwnDirs FindOwnDirs(const config::Config& cfg);

void WarnWhereMissionsWrite(const OwnDirs& own, const std::vector<std::string>& writable, const log::Logger& logger);

// The key file's directory is taken out whole unless it holds the base
// directory (the project) or the temporary directory: then the key file
// alone is. A state directory that holds either fails: the missions would
// work inside the runner's own state.
Status HideOwnDirs(const OwnDirs& own, const std::string& base);

}  // namespace ferrow::app
