#pragma once
// The one directory walker of the file skills. Each directory is read with
// getdents64 into a buffer reused for the whole walk, its entries taken in
// byte order of their names; symbolic links are never followed (a link is a
// file here); every entry is offered to the ignore checker at its own level,
// with its directory's rules already settled, so an ignored directory is
// neither entered nor listed.
//
// --- Interface ---
//   WalkTree(ctx, start, checker, options, on_file)
//     calls `on_file` for every file kept below `start`, in walk order; stops
//     when it returns false or when `ctx` ends (checked per directory and
//     every 256 entries).
//
// Thread-safety: one walk per call; the checker is only read.

#include <dirent.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "search/ignore.h"

namespace ferrow::search {

enum class WalkOrder {
  kNameOrder,   // directories entered where their names fall
  kFilesFirst,  // a directory's own files before those found deeper
};

struct WalkFile {
  std::string_view path;  // `start` joined with `rel` ("." gives `rel` alone)
  std::string_view rel;   // below `start`, "/"-separated
  std::string_view name;  // the last element
  int dir_fd;             // the directory holding it, for fstatat
  unsigned char type;     // DT_REG, DT_LNK, DT_FIFO, ...
};

struct WalkOptions {
  WalkOrder order = WalkOrder::kNameOrder;
  bool include_ignored = false;
  // A further test of a directory (by its `rel`) before it is entered.
  std::function<bool(std::string_view rel)> enter;
  // `start` already opened for reading (in a mission's view, fs::View):
  // walked in its place, `start` then only names the paths.
  int start_fd = -1;
  // Called once a directory (`start` too) has been walked to its end, with
  // its path as files below it are named, how many `on_file` calls were made
  // below it, and whether the walk left nothing out below it: every listing
  // read in full, every entry's type known, no entry skipped by the checker
  // or `enter`, every directory opened. Another walker of the same tree
  // that skips nothing then finds the same entries. Not called for a
  // directory whose walk `on_file` or the context cut short.
  std::function<void(std::string_view path, size_t files, bool whole)> left;
  // Called for each gap of the walk as it is met: with the name of an entry
  // that the checker or `enter` left out (and whether it is a directory),
  // or with an empty name where a listing, a directory or an entry's type
  // could not be read.
  std::function<void(std::string_view name, bool dir)> gap;
};

// `start` itself may be a link to a directory; it is not offered to the
// hard-excluded names (callers that want that ask ShouldSkip). A start that
// is no directory or cannot be read gives no file. Returns false when
// `on_file` stopped the walk.
bool WalkTree(const Context& ctx, const std::string& start, const GitignoreChecker& checker, const WalkOptions& o,
              const std::function<bool(const WalkFile&)>& on_file);

}  // namespace ferrow::search
