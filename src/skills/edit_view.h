#pragma once
// The file operations of the edit skills: in the request's mission view
// (the overlay's merged view, else the worktree: a path of the project acts
// on the mission's copy, and links stay inside the view; fs::View), else on
// the file system directly. Paths are absolute.

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs_view.h"
#include "overlay/mission.h"
#include "worktree/mission.h"

namespace ferrow::skills {

// The largest file patch and search_replace edit: an edit holds the whole
// file in memory (and search_replace its new content beside it).
inline constexpr size_t kMaxEditFileBytes = size_t{32} << 20;

class EditView {
 public:
  explicit EditView(const Context& ctx);

  // A file to edit, of at most kMaxEditFileBytes: a larger one is refused
  // before it is read (ErrorKind::kResourceExhausted, "file too large to
  // edit: P has N bytes; patch and search_replace edit files of at most
  // 32 MiB").
  Result<std::string> ReadFile(const std::string& p) const;
  // A file of at most `max` bytes (fs::ReadFd's bound and error).
  Result<std::string> ReadFile(const std::string& p, size_t max) const;
  // Writes replace an existing file's content in place (it keeps its mode
  // and identity) and leave its old bytes when they fail: fs::RewriteFile.
  Status WriteFile(const std::string& p, std::string_view data, mode_t mode) const;
  // WriteFile of the concatenation of `parts`.
  Status WriteFileParts(const std::string& p, const std::vector<std::string_view>& parts, mode_t mode) const;
  Result<struct stat> Stat(const std::string& p) const;
  Status Remove(const std::string& p) const;
  Status MkdirAll(const std::string& p, mode_t mode) const;
  // The name of `p` on disk in this view, mapped lexically (for a program
  // that reads it by name).
  std::string OnDisk(const std::string& p) const;

  // Refuses a path that exists and is not a regular file (a directory, a
  // device, a FIFO, a socket): writing, truncating or removing it would hang,
  // reach a device or lose a tree. A missing path passes.
  Status RequireRegularOrAbsent(const std::string& p, std::string_view verb) const;

 private:
  std::shared_ptr<const overlay::Mission> ov_;
  std::shared_ptr<const worktree::Mission> wt_;  // used without an overlay only
  std::optional<fs::View> view_;
};

// Whether every line feed of `text` ends a CRLF pair (and there is at least
// one): such a file gets CRLF on the lines an edit adds too.
bool UsesCRLF(std::string_view text);

}  // namespace ferrow::skills
