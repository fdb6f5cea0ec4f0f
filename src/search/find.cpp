#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/path.h"
#include "search/search.h"

namespace ferrow::search {

Result<FoundFiles> FindFiles(const Context& ctx, const FindRequest& r) {
  const std::string& root = r.root;
  const std::string& shown_root = r.shown_root;
  const bool include_ignored = r.include_ignored;
  const auto& view = r.view;
  auto checker = NewGitignoreChecker(root, view ? &*view : nullptr);
  const NamePattern matcher(r.pattern);

  // The walk matches names as it goes and ends at the first result past
  // the cap: a name test costs less than handing the entry to another
  // thread, and the kept results are the first ones in walk order.
  FoundFiles out;
  auto& kept = out.files;
  auto offer = [&](std::string_view path, std::string_view name, int dir_fd) {
    if (!matcher.Match(name)) return true;
    if (kept.size() == r.max_results) {
      out.truncated = true;
      return false;
    }
    // The entry's own size: for a symbolic link the link's; 0 when unknown.
    struct stat st;
    int rc = dir_fd >= 0 ? fstatat(dir_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW)
                         : lstat(std::string(path).c_str(), &st);
    kept.push_back(FoundFile{std::string(path), rc == 0 ? static_cast<int64_t>(st.st_size) : 0});
    return true;
  };
  // In a mission view the root is found there: links on the way stay in
  // the view, and one that leads out is refused.
  struct stat st;
  bool found = false;
  if (view) {
    auto vs = view->Lstat(shown_root);
    if (!vs && vs.error().sys_errno() == EXDEV) return Fail(vs.error());
    if (vs) st = *vs;
    found = vs.has_value();
  } else {
    found = lstat(root.c_str(), &st) == 0;
  }
  if (matcher.valid() && found && !checker->ShouldSkip(root, include_ignored)) {
    if (S_ISDIR(st.st_mode)) {
      WalkOptions wo;
      wo.include_ignored = include_ignored;
      fs::UniqueFd start;
      if (view) {
        auto fd = view->Open(shown_root, O_RDONLY | O_DIRECTORY);
        if (!fd) return Fail(fd.error());
        start = std::move(*fd);
        wo.start_fd = start.get();
      }
      WalkTree(ctx, root, *checker, wo, [&](const WalkFile& f) { return offer(f.path, f.name, f.dir_fd); });
    } else {
      // The entry's own size, as found above.
      if (matcher.Match(path::Base(root))) kept.push_back(FoundFile{root, static_cast<int64_t>(st.st_size)});
    }
  }

  // Cut short by the end of the call: a partial listing would pass for the whole.
  if (ctx.done()) return Fail(ctx.err());
  std::sort(kept.begin(), kept.end(), [](const FoundFile& a, const FoundFile& b) { return a.path < b.path; });
  return out;
}

}  // namespace ferrow::search
