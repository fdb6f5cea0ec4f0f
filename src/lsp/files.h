#pragma once
// Where the language-server operations read and write the files of one
// request: in the request's mission view (fs::View: a path of the project
// is the mission's copy, a link is followed inside the view and one that
// leads out of it is refused, as for the file skills), or, without a
// mission view, on the file system itself.
//
// --- Interface ---
//   Files()                  the file system itself
//   Files(view)              the mission's view (none: the file system)
//   ReadDocument(path)       the whole content of a regular file of at most
//                            kMaxDocumentBytes; a larger one is refused
//                            without being read, whatever size it claims
//   Rewrite(path, parts)     replaces the content in place (fs::RewriteFile)
//   Stat(path), Exists(path)
//
// Thread-safety: immutable; any number of calls at once.

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs_view.h"

namespace ferrow::lsp {

// The largest file an lsp request reads, sends to a server or formats: the
// document travels whole in one message, and the server's answer about it
// must fit the client's message limit.
inline constexpr size_t kMaxDocumentBytes = 8 * 1024 * 1024;

class Files {
 public:
  Files() = default;
  explicit Files(std::optional<fs::View> view) : view_(std::move(view)) {}

  Result<std::string> ReadDocument(const std::string& path, size_t max_bytes = kMaxDocumentBytes) const;
  Status Rewrite(const std::string& path, const std::vector<std::string_view>& parts, mode_t mode) const;
  Result<struct stat> Stat(const std::string& path) const;
  bool Exists(const std::string& path) const { return Stat(path).has_value(); }

 private:
  std::optional<fs::View> view_;
};

}  // namespace ferrow::lsp
