#pragma once
// One mission's copy-on-write view of the project directory, and the file
// operations that act in it. Immutable after creation; shared by every
// request of the mission.
//
// The operations take absolute paths. A path inside `BaseDir` is mapped under
// `MergedDir`; every other path (relative ones included) is used unchanged, so
// operations on it reach the real file system.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/error.h"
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

  std::string toMerged(std::string_view path) const;

  Result<std::string> ReadFile(std::string_view path) const;
  // Makes the mapped parent directory with its ancestors (0755), then writes.
  Status WriteFile(std::string_view path, std::string_view data, mode_t mode) const;
  Result<struct stat> Stat(std::string_view path) const;
  Status Remove(std::string_view path) const;
  Status MkdirAll(std::string_view path, mode_t mode) const;
};

}  // namespace ferrow::overlay
