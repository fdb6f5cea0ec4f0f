#pragma once
// What the launched browser may touch. It runs in a Landlock domain of its
// own: it reads and runs what the system has and its own installation, and
// writes only its profile (its cache and the staging of missions' downloads
// live there) and its temporary directory. It can therefore never write
// into the project or a mission's view, whatever a page or a DevTools
// command asks: the runner moves a finished download into its place itself
// (downloads.h).
//
// --- Interface ---
//   DownloadsRoot()          TMPDIR (else /tmp) / "ferrow-downloads": the
//                            download directories of missions without a
//                            view of their own
//   OpenOwnDir(path, mode)   a real directory of ours (made with `mode`
//                            when missing, never through a final link),
//                            opened O_PATH
//   OpenOwnDirAt(fd, name, mode, shown)   the same for `name` below `fd`
//   BrowserRuleset(...)      the browser's rule set; none where the kernel
//                            has no Landlock

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs_view.h"
#include "sandbox/landlock.h"

namespace ferrow::browser {

std::string DownloadsRoot();

// Refused: a symbolic link, something that is not a directory, a directory
// of another user.
Result<fs::UniqueFd> OpenOwnDir(const std::string& path, mode_t mode);
// `name` (one path element) in the directory open at `dir_fd`; errors name
// `shown`.
Result<fs::UniqueFd> OpenOwnDirAt(int dir_fd, const std::string& name, mode_t mode, std::string_view shown);

// `program` is the browser as found; `profile` its profile directory;
// `write_roots` its other places to write. Each writable place is granted
// through a descriptor opened by OpenOwnDir.
Result<std::optional<sandbox::landlock::Ruleset>> BrowserRuleset(const std::string& program,
                                                                 const std::string& profile,
                                                                 const std::vector<std::string>& write_roots);

}  // namespace ferrow::browser
