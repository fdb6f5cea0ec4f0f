#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/ignore.h"
#include "search/search.h"

// The hand-off of a search to rg: the files go to rg runs as they are
// found, rg's JSON output is read back into the built-in search's answer.
namespace ferrow::search::grep {

// What rg's walk of a start is told (--glob) to leave out: the names that
// are always left out, and the plain rules of the ignore files in force at
// the start (exact names and "*.ext" endings), which rg's globs read as
// the ignore rules do. A rule that a later one re-includes, or a deeper
// file's rule, may keep what rg leaves out: the files the walk lists there
// are named to rg instead.
class RgExclusions {
 public:
  // For a walk of `dir` through `checker`.
  static std::shared_ptr<const RgExclusions> At(const GitignoreChecker& checker, const std::string& dir,
                                                bool include_ignored);
  // A rule that rg's globs might read otherwise (any character but
  // letters, digits and "._-+@%=~") is not told to rg.
  void Add(std::string_view text, bool suffix, bool dir_only);
  // Whether rg's walk leaves out entry `name` (a directory when `dir`).
  bool Excludes(std::string_view name, bool dir) const;
  std::vector<std::string> Globs() const;

 private:
  std::set<std::string, std::less<>> names_, dir_names_;
  std::vector<std::string> suffixes_, dir_suffixes_;
};

// The hand-off to rg over a list that may still be growing: the walk adds
// files while rg runs over those found so far.
class RgFeed {
 public:
  // Called by the one producer. Before its first file: the walk that adds
  // them lists directory `dir`, every name below it, so rg may walk it
  // beside the walk, leaving out what `leave_out` says (any other gap the
  // walk then tells of ends that).
  void Root(std::string dir, std::shared_ptr<const RgExclusions> leave_out);
  // The walk left something out (WalkOptions::gap) that rg's own walk of
  // the root would not: an entry `leave_out` does not name, a listing it
  // could not read.
  void Gap();
  void Add(std::string path, unsigned char type);
  // The walk has left directory `dir`, below which it left nothing out:
  // the last `files` files added lie below it, and rg may walk it in their
  // place.
  void Left(std::string_view dir, size_t files);
  void Close();
  // True once the hand-off has answered: the walk may stop.
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
  // nullopt: rg cannot give the answer, the built-in search gives it.
  // Else the answer, or the search's failure (an answer past its bound).
  // Under `view`, rg runs behind `wall` (RgWall), or not at all.
  std::optional<Result<std::string>> Run(const Context& ctx, const std::string& rg, const GrepOptions& o,
                                         const fs::View* view = nullptr, const RgWall& wall = nullptr);

 private:
  std::optional<Result<std::string>> RunSearch(const Context& ctx, const std::string& rg, const GrepOptions& o,
                                               const fs::View* view, const RgWall& wall);
  std::mutex mu_;
  std::condition_variable more_;
  // A file found, or a directory left.
  struct In {
    std::string path;
    unsigned char type;
    size_t files;
    bool dir;
  };
  std::deque<In> incoming_;
  std::string root_;
  std::shared_ptr<const RgExclusions> leave_out_;
  bool gap_ = false;
  bool closed_ = false;
  std::atomic<bool> stopped_{false};
};

}  // namespace ferrow::search::grep
