#pragma once
// One mission's copy-on-write view of the project directory, and the file
// operations that act in it. Immutable after creation; shared by every
// request of the mission.
//
// The operations take absolute paths and resolve them as the mission's
// shell sees the file system (fs::View): the project directory is the
// merged view, links inside it stay inside it or are refused, and every
// other path reaches the real file system.

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs_view.h"
#include "sandbox/pinned_dir.h"

namespace ferrow::overlay {

struct Mission {
  std::string ID;
  std::string BaseDir;
  std::string UpperDir;
  std::string WorkDir;
  std::string MergedDir;
  // The mounted merged directory as made: the isolated child binds and
  // grants this directory only.
  sandbox::DirIdentity MergedIdentity;

  // The lexical mapping: a path inside `BaseDir` under `MergedDir`, every
  // other path unchanged. A name, not a place to open: links are not seen.
  std::string toMerged(std::string_view path) const;
  fs::View view() const { return fs::View(MergedDir, BaseDir); }

  Result<std::string> ReadFile(std::string_view path) const;
  // Makes missing parent directories in the view (0755), then replaces the
  // content in place (fs::RewriteFile).
  Status WriteFile(std::string_view path, std::string_view data, mode_t mode) const;
  Status WriteFileParts(std::string_view path, const std::vector<std::string_view>& parts, mode_t mode) const;
  Result<struct stat> Stat(std::string_view path) const;
  Status Remove(std::string_view path) const;
  Status MkdirAll(std::string_view path, mode_t mode) const;
};

}  // namespace ferrow::overlay
