#pragma once
// A mission's view of the file system as its isolated shell sees it: the
// project directory (`shown`) is replaced by the directory on disk that
// holds the mission's copy of it (`dir`: an overlay's merged mount, a
// worktree); everything else is the machine's own.
//
// Paths are resolved one element at a time, each element opened below the
// descriptor of the one before with O_NOFOLLOW and checked, so a link or a
// directory swapped in meanwhile cannot redirect the walk. Reaching the
// project directory (or `dir` itself) by any road, a link from elsewhere
// included, enters the view. Inside the view a symbolic link is followed
// inside it: an absolute target under the project directory continues at
// the same place in the view, a relative one from the link's directory; a
// target that leads anywhere else (another absolute path, ".." above the
// project directory) is refused. So a path of the project never reaches the
// real project, and a link the mission planted never takes it outside.
//
// The runner's own places (its key file's directory, its state directory;
// SetRunnerPrivate) are in no view: a walk that meets one, by whatever path
// or link and inside the view or outside it, is refused ("... the runner's
// own files are in no mission's view"), by identity.
//
// Paths are absolute (a relative one is taken against the working
// directory). Errors name them as the caller gave them.
//
// Thread-safety: a View holds two texts; any number of calls at once.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ferrow::fs {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// One of the runner's own places: the directory `path` with everything in
// it, or (`whole_dir` false) only the file of that name in its directory.
struct PrivatePlace {
  std::string path;
  bool whole_dir = true;
};
// Replaces the runner's private places; each is known by its identity (a
// file's by its directory's and its name), so a place that does not exist
// yet is left out for a directory and kept for a file whose directory
// exists. Call at start, before any mission runs.
void SetRunnerPrivate(const std::vector<PrivatePlace>& places);
// The places as given to SetRunnerPrivate.
std::vector<PrivatePlace> RunnerPrivate();

class View {
 public:
  View(std::string dir, std::string shown) : dir_(std::move(dir)), shown_(std::move(shown)) {}

  // open(2) of `p` in the view; O_CLOEXEC and O_NOFOLLOW are added (a link
  // is followed by the walk, never by the kernel). `make_parents` first
  // makes missing parent directories (0755).
  Result<UniqueFd> Open(std::string_view p, int flags, mode_t mode = 0, bool make_parents = false) const;
  Result<struct stat> Stat(std::string_view p) const;
  // The last element itself (a link is not followed).
  Result<struct stat> Lstat(std::string_view p) const;
  // fs::ReadFile in the view (of at most `max` bytes: fs::ReadFd).
  Result<std::string> ReadFile(std::string_view p, size_t max = SIZE_MAX) const;
  // fs::RewriteFile in the view, after making missing parents (0755).
  Status RewriteFile(std::string_view p, const std::vector<std::string_view>& parts, mode_t mode) const;
  Status MkdirAll(std::string_view p, mode_t mode) const;
  // Removes a file, a link (not what it names) or an empty directory.
  Status Remove(std::string_view p) const;

  const std::string& dir() const { return dir_; }
  const std::string& shown() const { return shown_; }
  // `p` as the mission names it: a path at or below `dir` (as a walk of the
  // view spells it, not cleaned) is put at the same place below `shown`;
  // any other path is the machine's own and stays as it is.
  std::string Shown(std::string_view p) const;

 private:
  struct Place {
    UniqueFd dir;      // the directory that holds the last element
    std::string name;  // the last element; "." when `dir` is the place itself
  };
  Result<UniqueFd> OpenAs(std::string_view op, std::string_view p, int flags, mode_t mode, bool make_parents) const;
  Result<Place> Resolve(std::string_view p, std::string_view op, bool follow_last, bool make_parents,
                        mode_t dir_mode) const;

  std::string dir_;
  std::string shown_;
};

}  // namespace ferrow::fs
