#pragma once
// The search engine beneath the file skills (grep, find_files,
// read_symbols): the walk of a tree through the project's ignore rules, the
// glob patterns, and the content search (the built-in RE2 search, or the
// hand-off to rg). It uses only base; the skills adapt it (arguments in,
// answer text out) and are the ones that know a mission: they give the
// engine the mission's view of the files (fs::View), the mapping of the
// project's paths into it, and the wall rg runs behind.
//
// --- Interface ---
//   WalkTree(ctx, start, checker, options, on_file)   search/walk.h
//   NewGitignoreChecker(root, view), GlobWalkFiltered search/ignore.h
//   glob::PathPattern, NamePattern, containsGlob,     search/glob.h
//     GlobBaseDir
//   FindFiles(ctx, request)       the files whose names match, below a root
//   Grep(ctx, request)            a whole grep: the files a pattern names,
//                                 searched; the answer's text
//   builtinSearch(ctx, files, options, ...)           the RE2 search of a list
//   searchWithRipgrep(ctx, rg, files, options, ...)   the same by rg, or nullopt
//   ripgrepAvailable()            the rg found on the search path
// The engine's parts (search/grep_engine.h, grep_rg.h, grep_pattern.h,
// grep_prefilter.h) are the package's own and its tests'.
//
// --- Threads and ownership ---
// - Every call here may be made from any number of threads at once: a call
//   owns what it builds (its walk, its compiled expression, its workers,
//   its rg processes) and has ended all of it when it returns. A checker
//   and compiled patterns are immutable once built and may be shared.
// - A search runs its own workers (kSearchWorkers threads, and rg's
//   processes, each in a group of its own that the call kills and reaps).
//   The callbacks a request carries (`resolve`, `rg_wall`) are called only
//   while the call runs, `resolve` on the calling thread, `rg_wall` on the
//   search's own; they must be safe to call from another thread.
// - Every walk and search polls `ctx`: a cancelled call stops walking,
//   stops its workers and rg runs, and answers the context's error.
// - Nothing is kept between calls but the rg found on the search path at
//   the first call (ripgrepAvailable).

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs_view.h"
#include "search/glob.h"
#include "search/ignore.h"
#include "search/walk.h"

namespace ferrow::search {

// The files a search covers, with what the walk already knows of each.
struct FileList {
  std::vector<std::string> paths;
  std::vector<unsigned char> types;  // DT_REG when known to be a regular file, else DT_UNKNOWN or the walk's type
  FileList() = default;
  FileList(std::vector<std::string> p) : paths(std::move(p)), types(paths.size(), 0) {}  // NOLINT: implicit
  FileList(std::initializer_list<std::string> p) : FileList(std::vector<std::string>(p)) {}
  void Add(std::string p, unsigned char type) {
    paths.push_back(std::move(p));
    types.push_back(type);
  }
  size_t size() const { return paths.size(); }
  bool empty() const { return paths.empty(); }
};

struct GrepOptions {
  std::string pattern;
  bool case_sensitive = false;
  int64_t context_before = 0;
  int64_t context_after = 0;
  int64_t line_limit = 20;
};

// The wall rg runs behind in a mission's view: given rg's program and the
// view, a Landlock rule set's descriptor (ProcessOptions::
// landlock_ruleset_fd) that every run of rg is started in, so that rg,
// which opens the paths it is given and walks directories itself, reads
// nothing outside the view. A failure, or no wall at all, leaves the
// search to the built-in one, which resolves every path in the view.
using RgWall = std::function<Result<fs::UniqueFd>(const std::string& rg, const fs::View& view)>;

// The `rg` program found on the search path at the first call, remembered
// for the rest of the run.
std::optional<std::string> ripgrepAvailable();

// The built-in search over `files`, read in `view` when there is one (and
// named in the answer by the project's paths); `rg_available` decides
// whether the install tip is added. Files are searched in list order by
// 8 workers, and none past the one that fills the answer.
Result<std::string> builtinSearch(const Context& ctx, const FileList& files, const GrepOptions& o, bool rg_available,
                                  const fs::View* view = nullptr);
// Hands the search to `rg` (the files as arguments, in a few runs on rg's
// own threads, started while the files are collected) and answers as the
// built-in search does, but with each line as rg printed it (the built-in
// answer cuts its indentation); nullopt when it did not handle it (the
// caller then runs the built-in search): an expression rg would read
// otherwise, an unreadable file, a view without a wall that holds, any
// other failure of rg. An answer past its bound is the built-in search's
// error, given at once.
std::optional<Result<std::string>> searchWithRipgrep(const Context& ctx, const std::string& rg, const FileList& files,
                                                     const GrepOptions& o, const fs::View* view = nullptr,
                                                     const RgWall& wall = nullptr);

// The files below `root` whose names match the shell file-name pattern
// `pattern` (NamePattern), through the ignore rules: the first
// `max_results` in walk order, sorted by path, each with its own size (a
// link's for a link; 0 when unknown). `root` is the walk's start (in the
// view's directory with a view); in the view it is found by `shown_root`,
// as the mission names it, links on the way kept in the view and one that
// leads out refused. A root that is a file is listed when its name
// matches; an invalid pattern or a missing root lists nothing.
struct FindRequest {
  std::string root;
  std::string shown_root;
  std::string pattern;
  bool include_ignored = false;
  std::optional<fs::View> view;
  size_t max_results = 100;
};
struct FoundFile {
  std::string path;  // below `root`, as the walk names it
  int64_t size = 0;
};
struct FoundFiles {
  std::vector<FoundFile> files;
  bool truncated = false;  // more matched than `max_results`
};
Result<FoundFiles> FindFiles(const Context& ctx, const FindRequest& r);

// One grep over the files that `file_pattern` names: a glob (relative to
// `base`), a file or directory (likewise), or "*" and any other pattern a
// walk of `base` by file name; directories are walked through the ignore
// rules (`include_ignored`: the project's rules left aside, never the
// names always left out).
struct GrepRequest {
  GrepOptions options;
  std::string file_pattern = "*";
  bool include_ignored = false;
  // The directory relative patterns start at, or the error that tells why
  // there is none (a working directory that is gone).
  Result<std::string> base = std::string();
  // The mission's view the files are found and read in (links there stay
  // in it), or none; and the mapping of a project's path onto the place
  // that holds it (the path itself without a view).
  std::optional<fs::View> view;
  std::function<std::string(std::string_view)> resolve;
  // The rg installed (none: the built-in search answers, with a tip to
  // install rg); `hand_off` false keeps the search built-in even so; the
  // wall rg runs behind in a view.
  std::optional<std::string> rg;
  bool hand_off = true;
  RgWall rg_wall;
};
Result<std::string> Grep(const Context& ctx, const GrepRequest& r);

}  // namespace ferrow::search
