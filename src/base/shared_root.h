#pragma once
// Directories of this runner's own under a root that every runner of the
// machine shares (for example "/tmp/ferrow-overlay").
//
// Each live runner holds one instance directory root/<instance> and, beside
// it, the lock file root/<instance>.lock, locked (flock) for the runner's
// whole life. A start's stale clean-up removes only instance directories
// whose lock no one holds, so it never clears a runner that is still
// running, and two runners never share a path even for the same mission.
//
// --- Interface ---
//   SecureRoot(root)          makes the root (0755) when missing; refuses one
//                             that is a symbolic link or not owned by us
//   InstanceDir::Create(root) a fresh instance directory with its held lock
//   SweepStale(root, clean)   for each abandoned instance: clean(dir), then
//                             delete it (never across a remaining mount)
//   MountsBelow(path)         mount points at or below `path` with their types

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace ferrow {

// The machine-wide roots of the overlay and worktree managers. Every
// isolated child covers both in its namespace, so no command reaches a view
// there (its own to swap, or another mission's to read).
inline constexpr const char* kOverlayRoot = "/tmp/ferrow-overlay";
inline constexpr const char* kWorktreeRoot = "/tmp/ferrow-worktrees";

Status SecureRoot(const std::string& root);

class InstanceDir {
 public:
  static Result<std::unique_ptr<InstanceDir>> Create(const std::string& root);
  // Releases the lock; the directory is the owner's to remove first.
  ~InstanceDir();
  const std::string& path() const { return path_; }
  // Deletes the directory tree (unless a mount remains below it) and the
  // lock file.
  void Remove();

 private:
  InstanceDir() = default;
  std::string path_, lock_path_;
  int lock_fd_ = -1;
};

// Calls `clean` for each directory of `root` that no live runner holds, then
// deletes it with its lock file. Returns how many were swept.
int SweepStale(const std::string& root, const std::function<void(const std::string& dir)>& clean);

struct MountEntry {
  std::string point;
  std::string fstype;  // "fuse.fuse-overlayfs", "ext4", ...
  std::string root;    // the directory of its file system mounted there
  std::string super;   // the file system's own options ("rw,pids" for a cgroup v1 hierarchy)
};
// Mount points equal to `path` or below it, from /proc/self/mountinfo.
std::vector<MountEntry> MountsBelow(const std::string& path);

}  // namespace ferrow
