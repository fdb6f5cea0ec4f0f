#pragma once
// What the launched browser may touch. It runs in a Landlock domain of its
// own: it reads and runs what the system has and its own installation, and
// writes only its profile (its cache and temporary files live there) and the
// roots below which missions' download directories lie. It can therefore
// never write into the project, whatever a page or a DevTools command asks.
//
// --- Interface ---
//   DownloadsRoot()          TMPDIR (else /tmp) / "ferrow-downloads": the
//                            download directories of missions without a
//                            view of their own
//   OpenOwnDir(path, mode)   a real directory of ours (made with `mode`
//                            when missing, never through a final link),
//                            opened O_PATH
//   BrowserRuleset(...)      the browser's rule set; none where the kernel
//                            has no Landlock

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sandbox/landlock.h"

namespace ferrow::browser {

std::string DownloadsRoot();

// The descriptor belongs to the caller. Refused: a symbolic link, something
// that is not a directory, a directory of another user.
Result<int> OpenOwnDir(const std::string& path, mode_t mode);

// `program` is the browser as found; `profile` its profile directory;
// `write_roots` the download roots. Each writable place is granted through
// a descriptor opened by OpenOwnDir.
Result<std::optional<sandbox::landlock::Ruleset>> BrowserRuleset(const std::string& program,
                                                                 const std::string& profile,
                                                                 const std::vector<std::string>& write_roots);

}  // namespace ferrow::browser
