#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "skills/grep.h"

// The hand-off of a search to rg: the files go to rg runs as they are
// found, rg's JSON output is read back into the built-in search's answer.
namespace ferrow::skills::grep {

// The hand-off to rg over a list that may still be growing: the walk adds
// files while rg runs over those found so far.
class RgFeed {
 public:
  // Called by the one producer. Before its first file: the walk that adds
  // them lists directory `dir`, every name below it, so rg may walk it
  // beside the walk (any gap the walk then tells of ends that).
  void Root(std::string dir);
  // The walk left something out (WalkOptions::gap) that rg's own walk of
  // the root would not: an entry the ignore rules skip, a listing it could
  // not read.
  void Gap();
  void Add(std::string path, unsigned char type);
  // The walk has left directory `dir`, below which it left nothing out:
  // the last `files` files added lie below it, and rg may walk it in their
  // place.
  void Left(std::string_view dir, size_t files);
  void Close();
  // True once the hand-off has answered: the walk may stop.
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
  std::optional<Blocks> Run(const Context& ctx, const std::string& rg, const GrepOptions& o);

 private:
  std::optional<Blocks> RunSearch(const Context& ctx, const std::string& rg, const GrepOptions& o);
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
  bool gap_ = false;
  bool closed_ = false;
  std::atomic<bool> stopped_{false};
};

}  // namespace ferrow::skills::grep
