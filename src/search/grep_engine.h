#pragma once
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "base/fs_view.h"
#include "search/search.h"

// The built-in search engine (the compiled expression, the answer's
// assembly, the eight workers), and the parts of it that the hand-off to rg
// answers with, so that both answers are built alike.
namespace ferrow::search::grep {

constexpr int kSearchWorkers = 8;
// The most an answer holds, as read_file's: a search whose matches and
// context lines take more fails with an error that names the bound. Any
// window of more lines than kMaxContextLines passes it (each printed line
// takes 11 bytes at least), so no more context than that is asked of rg.
inline constexpr size_t kMaxAnswerBytes = size_t{4} << 20;
inline constexpr int64_t kMaxContextLines = static_cast<int64_t>(kMaxAnswerBytes / 11) + 1;
Error AnswerTooLarge();

// A line as the answer shows it: cut when it is long.
std::string CutLine(std::string_view s);

// What one file adds to the answer: its first matches (0-based line
// indexes), the window of each, and the printed text of the lines inside
// those windows (trimmed and cut, by line index in increasing order),
// nothing more. Where the part of its first `over_at` matches passes
// kMaxAnswerBytes on its own, no more is kept than the matches before
// those (fewer where the reader cannot tell them: see Answer::Add), so
// neither the memory nor the work grows past the bound with the file.
struct FileHits {
  std::vector<int64_t> matches;
  std::vector<std::pair<int64_t, int64_t>> windows;
  std::vector<std::pair<int64_t, std::string>> lines;
  size_t over_at = 0;  // 0: every match kept
};

// The bytes the answer takes for line `k` (0-based) shown as `shown`
// bytes: ">>> " or four blanks, the number in four places at least, ": ",
// the text and the line break.
inline size_t PrintedLineBytes(int64_t k, size_t shown) {
  size_t digits = 1;
  for (int64_t v = k + 1; v >= 10; v /= 10) ++digits;
  return 4 + std::max<size_t>(digits, 4) + 2 + shown + 1;
}

// Saturating: the context counts may be any 64-bit value.
inline int64_t SatAdd(int64_t a, int64_t b) {
  int64_t v;
  if (!__builtin_add_overflow(a, b, &v)) return v;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

std::pair<int64_t, int64_t> Window(int64_t idx, int64_t lines, const GrepOptions& o);

// The most matches any one file can contribute.
inline int64_t TakeCap(const GrepOptions& o) { return std::max<int64_t>(o.line_limit, 1); }

// The compiled expression of one call, and how it looks for lines.
struct LineSearcher {
  std::unique_ptr<RE2> line_re;
  std::unique_ptr<RE2> buffer_re;  // null: test line by line
  std::optional<std::string> literal;
  size_t anchor = 0;  // in `literal`, for a case-sensitive search
  bool case_sensitive = false;

  // Appends the start offsets of the matching lines of `data` (split at
  // "\n"; a final line break yields one last empty line), at most `cap`.
  void Find(std::string_view data, int64_t cap, std::vector<size_t>& hits) const;
};

Result<std::shared_ptr<LineSearcher>> Compile(const GrepOptions& o);

// One file's part of the answer printed ahead, while its place in the
// answer is not yet known: the lines of its first matches' windows, and
// where the part of each match ends.
struct PrintedHits {
  std::string text;
  std::vector<size_t> ends;
  size_t over_at = 0;  // as FileHits::over_at; `ends` holds the matches before
};

// Builds the answer from the files' hits taken in file-list order.
class Answer {
 public:
  // `names`: the mission's view the files were found in, when there is
  // one; the answer names them by the project's paths (fs::View::Shown),
  // which the mission's own tools see, not by the directory that holds it.
  explicit Answer(const GrepOptions& o, std::optional<fs::View> names = std::nullopt)
      : o_(o), cap_(TakeCap(o)), names_(std::move(names)) {}
  bool full() const { return taken_ >= cap_ || over_; }
  // The answer passed kMaxAnswerBytes: the search fails (AnswerTooLarge).
  bool over() const { return over_; }
  void Searched() { ++searched_; }
  // False where the hits do not tell the answer: the answer takes more of
  // the file's matches than were kept, but fewer than `over_at` (a reader
  // that keeps none past the bound; the built-in search's always tell).
  bool Add(const std::string& path, const FileHits& h);
  // The same for hits printed ahead with Print.
  bool Add(const std::string& path, const PrintedHits& p);
  // Prints the part of the answer that `h` would add (its matches up to
  // the most one file can give).
  static void Print(const FileHits& h, const GrepOptions& o, PrintedHits& out);
  // Room for `bytes` more of the body, taken at once.
  void Reserve(size_t bytes) { body_.reserve(body_.size() + bytes + kHeadRoom); }
  void SetSearched(int64_t n) { searched_ = n; }
  // The answer; the body goes into it.
  std::string Text(bool rg_available);

 private:
  // Prints the windows of the first `n` matches of `h`; with `ends`, where
  // each match's part ends. Returns how many were printed whole: fewer
  // than `n` once `out` passes kMaxAnswerBytes (it is then cut at the end
  // of the last one).
  static size_t PrintWindows(std::string& out, const FileHits& h, size_t n, std::vector<size_t>* ends);
  void Header(const std::string& path);
  // How many of a file's matches the answer takes (`n`; 0 also where the
  // answer passes its bound with them), where `kept` were kept and
  // `over_at` is the file's; the file's header is written when it takes
  // some. False where it takes more than were kept.
  bool Begin(const std::string& path, size_t kept, size_t over_at, size_t* n);
  void Over() {
    over_ = true;
    body_ = std::string();
  }

  // Enough for the header and the limit's line, put around the body in place.
  static constexpr size_t kHeadRoom = 512;
  const GrepOptions& o_;
  const int64_t cap_;
  const std::optional<fs::View> names_;
  int64_t taken_ = 0;
  int64_t searched_ = 0;
  bool over_ = false;
  std::string body_;
};

// The built-in search over a list that may still be growing: the walk adds
// files while eight workers search them in list order; the answer is built
// in the same order as their results come in, and once it is full no file
// past the one that filled it is taken, and the walk is told to stop. A
// result holds only the lines its windows show.
class SearchFeed {
 public:
  // Called by the one producer; files are handed on in groups, so the
  // workers' lock is taken once per group.
  void Add(std::string path) {
    pending_.push_back(std::move(path));
    if (pending_.size() >= kFeedGroup) Publish(false);
  }
  void Close() { Publish(true); }
  // True once the answer is full: the walk may stop.
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // The files are read in `view` when there is one, as the walk found them there.
  Result<std::string> Run(const Context& ctx, const GrepOptions& o, bool rg_available, const fs::View* view = nullptr);

  // Results that came in ahead of the one the answer waits for (a large or
  // slow file early in the list) are kept up to this many bytes; beyond
  // it the workers take no further file until the answer has caught up.
  static constexpr size_t kMaxHeldBytes = 2 * kMaxAnswerBytes;
  // For tests: called by a worker before it searches the file at `index`,
  // and the most bytes of results held at once.
  void SetBeforeSearch(std::function<void(size_t index)> f) { before_search_ = std::move(f); }
  size_t PeakHeld() {
    std::lock_guard lk(mu_);
    return peak_held_;
  }

 private:
  struct Slot {
    bool ready = false;
    bool searched = false;
    FileHits hits;
    size_t bytes = 0;  // what `hits` holds, about
  };
  void Publish(bool close);

  static constexpr size_t kFeedGroup = 32;
  static constexpr size_t kClaim = 16;  // files a worker takes at once, at most
  std::vector<std::string> pending_;  // the producer's own
  std::mutex mu_;
  std::condition_variable more_;  // workers: a file was added, the list closed or the answer filled
  std::condition_variable done_;  // the answer: a result came in
  std::deque<std::string> paths_;
  std::deque<Slot> slots_;
  bool closed_ = false;
  size_t last_needed_ = SIZE_MAX;
  size_t next_ = 0;              // the first file no worker has taken
  size_t awaited_ = SIZE_MAX;    // the result the answer waits for
  size_t held_ = 0;              // bytes of the results in and not yet taken
  size_t peak_held_ = 0;
  std::atomic<bool> stopped_{false};
  std::function<void(size_t)> before_search_;
};

}  // namespace ferrow::search::grep
