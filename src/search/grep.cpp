#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "base/defer.h"
#include "base/fs.h"
#include "base/gotext.h"
#include "base/path.h"
#include "base/task.h"
#include "search/grep_engine.h"
#include "search/grep_rg.h"
#include "search/search.h"

namespace ferrow::search {

namespace {

// Walks `dir` in lexical order: skipped directories are not entered, kept
// files for which `want` holds are collected. `dir` itself may be a link to
// a directory (as a named root it is followed); links below it never are.
// With `view`, `dir` is found and walked in that mission view (fs::View).
// `left`, when given (only with a `want` that holds for every name), hears
// of each directory the walk has left (WalkOptions::left), and `gap` of
// what it leaves out (WalkOptions::gap).
void WalkFiles(const Context& ctx, const std::string& dir, const GitignoreChecker& checker, bool include_ignored,
               const std::function<bool(std::string_view)>& want,
               const std::function<bool(std::string, unsigned char)>& out, const fs::View* view,
               std::function<void(std::string_view, size_t, bool)> left = nullptr,
               std::function<void(std::string_view, bool)> gap = nullptr) {
  auto stat_of = [&](bool follow) -> std::optional<struct stat> {
    struct stat st;
    if (view != nullptr) {
      auto r = follow ? view->Stat(dir) : view->Lstat(dir);
      return r ? std::optional(*r) : std::nullopt;
    }
    if ((follow ? stat(dir.c_str(), &st) : lstat(dir.c_str(), &st)) != 0) return std::nullopt;
    return st;
  };
  // The view's own directory is the project's root in the mission's copy:
  // never ignored by the rules, as the root is not, whatever its name.
  auto skipped = [&] {
    if (view != nullptr && path::Clean(dir) == view->dir()) return IsHardExcluded(path::Base(view->shown()));
    return checker.ShouldSkip(dir, include_ignored);
  };
  auto st = stat_of(true);
  if (!st || !S_ISDIR(st->st_mode)) {
    if (!stat_of(false)) return;
    if (!skipped() && want(path::Base(dir))) out(dir, DT_UNKNOWN);
    return;
  }
  if (skipped()) return;
  WalkOptions wo;
  wo.include_ignored = include_ignored;
  wo.left = std::move(left);
  wo.gap = std::move(gap);
  fs::UniqueFd start;
  if (view != nullptr) {
    auto fd = view->Open(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) return;
    start = std::move(*fd);
    wo.start_fd = start.get();
  }
  WalkTree(ctx, dir, checker, wo, [&](const WalkFile& f) {
    return !want(f.name) || out(std::string(f.path), f.type);
  });
}

// A named file or directory the runner may not read (a sandbox's refusal,
// the file's mode) is the call's error: searched as if empty it would
// answer "no matches". Only regular files and directories are opened here,
// so that nothing else (a device, a FIFO) is touched before the search.
// In a mission's view the path is found there, and a link that leads out
// of it is refused, as read_file refuses it.
Status CheckReadable(const std::string& p, const fs::View* view) {
  struct stat st;
  if (view != nullptr) {
    auto vs = view->Stat(p);
    if (!vs) return vs.error().sys_errno() == EXDEV ? Fail(vs.error()) : Status();
    st = *vs;
  } else if (::stat(p.c_str(), &st) != 0) {
    return {};
  }
  if (!(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return {};
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
  int err = 0;
  if (view != nullptr) {
    auto fd = view->Open(p, flags);
    if (fd) return {};
    if (fd.error().sys_errno() == EXDEV) return Fail(fd.error());
    err = fd.error().sys_errno();
  } else {
    int fd = ::open(p.c_str(), flags);
    if (fd >= 0) {
      ::close(fd);
      return {};
    }
    err = errno;
  }
  if (err == ENOENT) return {};  // gone meanwhile: nothing to search, as before
  return Fail(Errorf("cannot read {}: {}", p, gotext::ErrnoText(err)));
}

}  // namespace

Result<std::string> Grep(const Context& ctx, const GrepRequest& r) {
  const GrepOptions& o = r.options;
  const std::string& file_pattern = r.file_pattern;
  const bool include_ignored = r.include_ignored;
  const auto& view = r.view;
  const fs::View* view_p = view ? &*view : nullptr;
  auto resolve = [&](std::string_view p) { return r.resolve ? r.resolve(p) : std::string(p); };
  // The rules are the mission's own: its copy of the project's ignore
  // files, found in its view.
  auto checker = NewGitignoreChecker(r.base ? resolve(*r.base) : ".", view_p);
  auto need_base = [&](const char* what) -> Result<std::string> {
    if (!r.base) {
      const Error& cwd_err = r.base.error();
      return Fail(cwd_err.rewrap(fmt::format("{} {} requires a working directory, but cwd is unavailable: {}", what,
                                             gotext::Quote(file_pattern), cwd_err.message())));
    }
    return *r.base;
  };

  // The search (the hand-off to rg, else the built-in one) runs while the
  // files are collected; a hand-off that does not answer leaves the whole
  // list to the built-in search.
  const auto& rg = r.rg;
  const bool stream = !r.hand_off || !rg;
  FileList files;
  grep::SearchFeed feed;
  std::optional<Result<std::string>> streamed;
  grep::RgFeed rg_feed;
  std::optional<Result<std::string>> handed;
  TaskGroup search;
  // Both feeds close before `search` is joined, on every return.
  Defer close_feeds([&] {
    rg_feed.Close();
    feed.Close();
  });
  Status searching = stream ? search.spawn([&] { streamed = feed.Run(ctx, o, rg.has_value(), view_p); })
                            : search.spawn([&] { handed = rg_feed.Run(ctx, *rg, o, view_p, r.rg_wall); });
  if (!searching) return Fail(searching.error());
  // The list itself is kept only for a hand-off that may leave it to the
  // built-in search.
  size_t collected = 0;
  auto add = [&](std::string p, unsigned char type) {
    ++collected;
    if (stream) {
      feed.Add(std::move(p));
    } else {
      rg_feed.Add(p, type);
      files.Add(std::move(p), type);
    }
    return !feed.stopped() && !rg_feed.stopped();
  };
  // A directory below which the walk left nothing out may go to rg whole;
  // and so may the start of a walk of every name while it goes on, as long
  // as the walk leaves out only what rg is told to.
  std::function<void(std::string_view, size_t, bool)> left;
  std::function<void(std::string_view, bool)> gap;
  std::shared_ptr<const grep::RgExclusions> leave_out;
  if (!stream) {
    left = [&](std::string_view dir, size_t n, bool whole) {
      if (whole) rg_feed.Left(dir, n);
    };
    gap = [&](std::string_view name, bool dir) {
      if (!leave_out || !leave_out->Excludes(name, dir)) rg_feed.Gap();
    };
  }
  // The start of the walk that adds the files, as it names the paths below
  // it (none: not a walk of every name), and the plain ignore rules in
  // force there.
  auto walk_root = [&](std::string dir) {
    if (stream) return;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    leave_out = dir.empty() ? nullptr : grep::RgExclusions::At(*checker, dir, include_ignored);
    rg_feed.Root(std::move(dir), leave_out);
  };

  const bool is_glob = containsGlob(file_pattern);
  if (file_pattern != "*" && is_glob) {
    std::string joined = file_pattern;
    if (file_pattern.empty() || file_pattern[0] != '/') {
      auto b = need_base("relative glob");
      if (!b) return Fail(b.error());
      joined = *b + "/" + file_pattern;
    }
    const std::string resolved = resolve(joined);
    // Checked by the project's path (the view maps it alike), so that an
    // error names what the mission named.
    if (auto st = CheckReadable(GlobBaseDir(view ? joined : resolved), view_p); !st) return Fail(st.error());
    auto listed = GlobWalkFiltered(resolved, *checker, include_ignored, ctx, view_p);
    if (listed) {
      for (auto& p : *listed) add(std::move(p), DT_UNKNOWN);
    } else if (listed.error().is(ErrorKind::kResourceExhausted)) {
      return Fail(Wrap(listed.error(), "file_pattern " + gotext::Quote(file_pattern)));  // a bound, not a typo
    }
  } else if (file_pattern != "*") {
    std::string joined = file_pattern;
    if (file_pattern.empty() || file_pattern[0] != '/') {
      auto b = need_base("relative path");
      if (!b) return Fail(b.error());
      joined = path::Join(*b, file_pattern);
    }
    std::string target = resolve(joined);
    const std::string named = view ? path::Clean(joined) : target;  // the same file, by the project's path
    if (auto readable = CheckReadable(named, view_p); !readable) return Fail(readable.error());
    auto st = view ? view->Stat(named) : fs::Stat(target);
    if (!st && st.error().sys_errno() == EXDEV) return Fail(st.error());
    // In a view, a named link is a link (rg must not be given it).
    const bool named_link = view && st && !S_ISDIR(st->st_mode) && !(view->Lstat(named) && S_ISREG(view->Lstat(named)->st_mode));
    if (st && S_ISDIR(st->st_mode)) {
      walk_root(target);
      WalkFiles(ctx, target, *checker, include_ignored, [](std::string_view) { return true; }, add, view_p, left,
                gap);
    } else if (st) {
      // Named explicitly: searched whatever the ignore rules say.
      add(target, named_link ? DT_LNK : S_ISREG(st->st_mode) ? DT_REG : DT_UNKNOWN);
    }
  }
  if (collected == 0) {
    auto b = need_base("pattern");
    if (!b) return Fail(b.error());
    const NamePattern name(file_pattern);
    const bool all = file_pattern == "*";
    const std::string root = resolve(*b);
    if (auto readable = CheckReadable(view ? *b : root, view_p); !readable) return Fail(readable.error());
    walk_root(all ? root : std::string());  // a walk by name is no walk of the whole start
    WalkFiles(ctx, root, *checker, include_ignored,
              [&](std::string_view n) { return all || name.Match(n); }, add, view_p,
              all ? std::function<void(std::string_view, size_t, bool)>(left) : nullptr,
              all ? gap : nullptr);
  }
  feed.Close();
  rg_feed.Close();
  search.wait();
  // A walk or search cut short by the end of the call answers nothing partial.
  if (ctx.done()) return Fail(ctx.err());
  if (collected == 0) return fmt::format("❌ No files match pattern '{}'", file_pattern);
  if (stream) return std::move(*streamed);
  if (handed) return std::move(*handed);
  return builtinSearch(ctx, files, o, rg.has_value(), view_p);
}

}  // namespace ferrow::search
