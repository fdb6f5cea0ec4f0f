#include "search/grep_rg.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>
#include <sys/stat.h>

#include <poll.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "base/base64.h"
#include "base/json_scan.h"
#include "base/process.h"
#include "base/text.h"
#include "search/grep_engine.h"
#include "search/grep_pattern.h"
#include "search/ignore.h"

extern char** environ;

namespace ferrow::search {

namespace grep {

namespace {

constexpr size_t kRgMaxLine = size_t{10} << 20;
// The hand-off: files in the first rg run (small, so that an answer filled
// early ends early), the line limit above which no first run is made (its
// files would rarely fill the answer), files found that start a further
// run while the walk goes on (the rest go in one run once it has ended),
// the bytes of arguments per run (well under the argument limit, whatever
// the environment takes), runs at once (each on rg's own threads), the
// pipe size and read size of their output, and how often the walk's files
// are looked at while it goes on (else how long a wait for output lasts).
constexpr size_t kRgFirstBatch = 2048;
constexpr int64_t kRgEarlyLimit = 1000;
constexpr size_t kRgWalkBatch = 65536;
constexpr size_t kRgMaxArgBytes = 1024 * 1024;
constexpr size_t kRgMinArgBytes = 64 * 1024;
constexpr size_t kRgParallel = 3;
constexpr size_t kRgPipeSize = 1 << 20;
constexpr size_t kRgReadChunk = 256 * 1024;
constexpr int kRgWalkPollMillis = 2;
constexpr int kRgPollMillis = 100;

// One line of rg's JSON output, read by a small reader of its own: only the
// few members the answer needs are kept, the rest (submatches, statistics)
// is skipped without being built, which is most of the cost at many
// matches. rg gives text as {"text": ...}, or as {"bytes": base64} when it
// is not valid UTF-8.
// A record's buffers are kept from one line to the next.
struct RgRecord {
  std::string type, path, lines;
  bool has_path = false, has_lines = false;
  std::optional<int64_t> line_number;
  void Clear() {
    type.clear();
    has_path = has_lines = false;
    line_number.reset();
  }
};

class RgJSON {
 public:
  explicit RgJSON(std::string_view s) : s_(s) {}

  // Reading stops once the record has given all it can: rg writes the type
  // first, and a line's text and number before its submatches.
  bool Record(RgRecord& r) {
    r.Clear();
    const bool ok = Object([&](std::string_view key) {
      if (key == "type") {
        if (!String(r.type)) return false;
        return r.type == "begin" || r.type == "match" || r.type == "context" ? true : Stop();
      }
      if (key != "data") return Skip();
      return Object([&](std::string_view k) {
        // Only "begin" needs the path.
        if (k == "path") {
          if (!r.type.empty() && r.type != "begin") return Skip();
          if (!Text(r.path, &r.has_path)) return false;
          return r.type == "begin" ? Stop() : true;
        }
        if (k == "lines") {
          if (!Text(r.lines, &r.has_lines)) return false;
        } else if (k == "line_number") {
          Ws();
          if (i_ < s_.size() && (s_[i_] == '-' || std::isdigit(static_cast<unsigned char>(s_[i_])))) {
            int64_t v = 0;
            auto [end, ec] = std::from_chars(s_.data() + i_, s_.data() + s_.size(), v);
            if (ec != std::errc()) return false;
            i_ = static_cast<size_t>(end - s_.data());
            r.line_number = v;
          } else if (!Skip()) {
            return false;
          }
        } else {
          return Skip();
        }
        return r.has_lines && r.line_number && !r.type.empty() ? Stop() : true;
      });
    });
    return ok || stop_;
  }

 private:
  void Ws() { i_ = jsonx::SkipSpace(s_, i_); }
  bool Eat(char c) {
    Ws();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // Ends the reading of a record that has all it needs (as a failure that
  // `Record` takes for success).
  bool Stop() {
    stop_ = true;
    return false;
  }
  // A member's name: a view of the line unless it holds escapes.
  bool Key(std::string_view* key, std::string& decoded) {
    Ws();
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    size_t j = i_ + 1;
    while (j < s_.size() && s_[j] != '"' && s_[j] != '\\') ++j;
    if (j < s_.size() && s_[j] == '"') {
      *key = s_.substr(i_ + 1, j - i_ - 1);
      i_ = j + 1;
      return true;
    }
    if (!String(decoded)) return false;
    *key = decoded;
    return true;
  }
  template <class F>
  bool Object(F&& member) {
    if (!Eat('{')) return false;
    if (Eat('}')) return true;
    std::string decoded;
    for (;;) {
      std::string_view key;
      decoded.clear();
      if (!Key(&key, decoded) || !Eat(':') || !member(key)) return false;
      if (Eat('}')) return true;
      if (!Eat(',')) return false;
    }
  }
  bool Text(std::string& out, bool* has) {
    return Object([&](std::string_view k) {
      if (k == "text") {
        out.clear();
        if (!String(out)) return false;
        *has = true;
        return true;
      }
      if (k == "bytes") {
        std::string v;
        if (!String(v)) return false;
        auto bytes = base64::Decode(v);
        if (!bytes) return false;
        out = std::move(*bytes);
        *has = true;
        return true;
      }
      return Skip();
    });
  }
  bool Hex4(uint32_t* v) {
    if (i_ + 4 > s_.size()) return false;
    *v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : (c >= 'a' && c <= 'f')                  ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')                  ? c - 'A' + 10
                                                        : -1;
      if (d < 0) return false;
      *v = (*v << 4) | static_cast<uint32_t>(d);
    }
    return true;
  }
  // A string, appended to `out` decoded.
  bool String(std::string& out) {
    if (!Eat('"')) return false;
    for (;;) {
      size_t j = i_;
      while (j < s_.size() && s_[j] != '"' && s_[j] != '\\') ++j;
      if (j >= s_.size()) return false;
      out.append(s_.substr(i_, j - i_));
      i_ = j + 1;
      if (s_[j] == '"') return true;
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      char c;
      switch (e) {
        case '"': c = '"'; break;
        case '\\': c = '\\'; break;
        case '/': c = '/'; break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'u': {
          uint32_t v;
          if (!Hex4(&v)) return false;
          if (v >= 0xD800 && v < 0xDC00 && i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
            i_ += 2;
            uint32_t lo;
            if (!Hex4(&lo)) return false;
            v = (lo >= 0xDC00 && lo < 0xE000) ? 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00) : 0xFFFD;
          } else if (v >= 0xD800 && v < 0xE000) {
            v = 0xFFFD;
          }
          text::AppendRune(out, v);
          continue;
        }
        default: return false;
      }
      out += c;
    }
  }
  bool Skip() {
    Ws();
    const size_t end = jsonx::SkipValue(s_, i_, kMaxSkipDepth);
    if (end == std::string_view::npos) return false;
    i_ = end;
    return true;
  }

  // Far deeper than any record rg writes.
  static constexpr size_t kMaxSkipDepth = 64;
  std::string_view s_;
  size_t i_ = 0;
  bool stop_ = false;
};

// Reads the JSON records of one rg run over the handed files [first, last)
// and turns each file's records into its hits, as the built-in search
// would have found them but with each line's text as rg printed it: every
// line of a window is one that rg printed as a match or as context, except
// the empty line after a final line break, which rg has no record of and
// which is inferred from the file's last line. rg searches a run's files
// on threads of its own: a file's records come together, the files in any
// order (a file listed twice comes twice).
class RgRunReader {
 public:
  // A run that rg walks below a directory the walk is still listing: each
  // file's hits are kept by path, to be taken for the files the walk lists.
  explicit RgRunReader(const GrepOptions& o) : first_(0), o_(o), by_path_(true) {}
  // `dirs`: the directories of the run that rg walks itself.
  RgRunReader(const std::deque<std::string>& handed, size_t first, size_t last, std::vector<std::string> dirs,
              const GrepOptions& o)
      : first_(first), o_(o), hits_(last - first), next_(last - first, kNone), dirs_(std::move(dirs)) {
    where_.reserve(last - first);
    // Each path's handed indexes as a chain, first to last.
    for (size_t k = last; k-- > first;) {
      auto [it, fresh] = where_.try_emplace(handed[k], k - first);
      if (!fresh) {
        next_[k - first] = it->second;
        it->second = k - first;
      }
    }
  }

  // False when the records do not fit the files handed over.
  bool Line(std::string_view line) {
    RgRecord& rec = rec_;
    if (!RgJSON(line).Record(rec)) return true;  // undecodable: skipped
    if (rec.type == "begin") {
      if (!Finish() || !rec.has_path) return false;
      if (by_path_) {
        auto [at, fresh] = found_.try_emplace(rec.path);
        if (!fresh) return false;  // rg's walk gives each file once
        printed_ = &at->second;
        scratch_.matches.clear();
        scratch_.windows.clear();
        scratch_.lines.clear();
        scratch_.over_at = 0;
        cur_ = &scratch_;
        open_ = true;
        return true;
      }
      auto it = where_.find(rec.path);
      if (it == where_.end() || it->second == kNone) {
        // A file below a directory rg walked that the walk did not list
        // (made since) is not part of the search.
        if (it != where_.end() || !BelowDirs(rec.path)) return false;
        passing_ = true;
        return true;
      }
      cur_ = &hits_[it->second];
      it->second = next_[it->second];
      open_ = true;
      return true;
    }
    if (rec.type == "end") {
      passing_ = false;
      return Finish();
    }
    if (rec.type != "match" && rec.type != "context") return true;
    if (passing_) return true;
    if (!open_ || !rec.has_lines || !rec.line_number) return false;
    const int64_t ln = *rec.line_number;
    // rg prints a file's lines once each, in order.
    if (ln <= last_ln_) return false;
    last_ln_ = ln;
    if (cut_) {
      // Past the bound: only whether a further match comes is of use.
      if (rec.type == "match" && !full_) cut_next_ = true;
      return true;
    }
    if (full_) {
      // The file gave all the matches one file can: only the last one's
      // after-context is needed.
      if (ln > stop_after_) return true;
    } else if (rec.type == "match") {
      matches_.push_back(ln - 1);
      if (static_cast<int64_t>(matches_.size()) >= TakeCap(o_)) {
        full_ = true;
        stop_after_ = SatAdd(ln, o_.context_after);
      }
    }
    std::string_view text = rec.lines;
    bool nl = !text.empty() && text.back() == '\n';
    if (nl) text.remove_suffix(1);
    seen_.push_back({ln, CutLine(text), nl});
    // Each line rg prints lies in the window of a match kept so far, or
    // of the next one (before-context comes only ahead of a match), and
    // is printed once at least: once these pass the bound, so does the
    // part of those matches, and nothing more of the file is kept.
    seen_bytes_ += PrintedLineBytes(ln - 1, seen_.back().shown.size());
    if (seen_bytes_ > kMaxAnswerBytes) {
      cut_ = true;
      cut_matches_ = matches_.size();
      seen_ = std::vector<Seen>();
    }
    return true;
  }

  // Ends the last file; false when the records did not fit.
  bool Close() { return Finish(); }
  // The hits of handed file `k` (empty when rg printed nothing of it).
  const FileHits& hits(size_t k) const { return hits_[k - first_]; }
  // The matches kept by path so far.
  int64_t kept() const { return kept_; }
  // By path, for a reader of a walked run: printed as the file's records
  // end, while they are at hand.
  const PrintedHits& printed(const std::string& path) const {
    static const PrintedHits kNone;
    auto it = found_.find(path);
    return it == found_.end() ? kNone : it->second;
  }

 private:
  // A line rg printed: its number, its shown text, and whether a line
  // break ended it.
  struct Seen {
    int64_t ln;
    std::string shown;
    bool newline;
  };

  bool BelowDirs(std::string_view p) const {
    for (const auto& d : dirs_) {
      if (p.size() > d.size() && p.compare(0, d.size(), d) == 0 && (d.back() == '/' || p[d.size()] == '/')) return true;
    }
    return false;
  }

  // The first seen line numbered `ln` or after.
  std::vector<Seen>::iterator From(int64_t ln) {
    return std::lower_bound(seen_.begin(), seen_.end(), ln, [](const Seen& s, int64_t v) { return s.ln < v; });
  }

  bool Finish() {
    if (!open_) return true;
    open_ = false;
    FileHits& h = *cur_;
    last_ln_ = 0;
    if (cut_) {
      cut_ = false;
      h.over_at = cut_next_ ? cut_matches_ + 1 : cut_matches_;
      cut_next_ = false;
      seen_bytes_ = 0;
      matches_.clear();
      full_ = false;
      if (h.over_at == 0) return false;  // context with no match: not as rg prints
      if (by_path_) {
        Answer::Print(h, o_, *printed_);
        kept_ += static_cast<int64_t>(h.over_at);
      }
      return true;
    }
    seen_bytes_ = 0;
    // Where each run of consecutive printed lines ends, so that finding a
    // window's end takes constant time however long the context.
    std::vector<size_t> block_end(seen_.size());
    for (size_t k = seen_.size(); k-- > 0;) {
      block_end[k] = k + 1 < seen_.size() && seen_[k + 1].ln == seen_[k].ln + 1 ? block_end[k + 1] : k;
    }
    for (int64_t idx : matches_) {
      // The built-in line count is known only where a window reaches past
      // the last line rg printed: the end of the run of lines printed from
      // the match on.
      auto run = From(idx + 1);
      if (run == seen_.end() || run->ln != idx + 1) return false;
      const int64_t last_wanted = SatAdd(idx, SatAdd(o_.context_after, 1));
      if (run->ln < last_wanted) {
        const size_t at = static_cast<size_t>(run - seen_.begin());
        run = seen_.begin() + static_cast<std::ptrdiff_t>(
                                  std::min<uint64_t>(block_end[at], at + static_cast<uint64_t>(last_wanted - run->ln)));
      }
      const int64_t lines = run->ln < last_wanted ? run->ln + (run->newline ? 1 : 0) : INT64_MAX;
      auto w = Window(idx, lines, o_);
      h.matches.push_back(idx);
      h.windows.push_back(w);
      const int64_t first = h.lines.empty() ? w.first : std::max(w.first, h.lines.back().first + 1);
      auto it = From(first + 1);
      for (int64_t k = first; k < w.second; ++k) {
        while (it != seen_.end() && it->ln < k + 1) ++it;
        if (it == seen_.end() || it->ln != k + 1) {
          if (k + 1 != lines) return false;
          h.lines.emplace_back(k, std::string());
          continue;
        }
        // Each line goes into one window only.
        h.lines.emplace_back(k, std::move(it->shown));
      }
    }
    if (by_path_) {
      Answer::Print(h, o_, *printed_);
      kept_ += static_cast<int64_t>(printed_->ends.size());
    }
    matches_.clear();
    seen_.clear();
    full_ = false;
    return true;
  }

  static constexpr size_t kNone = SIZE_MAX;
  const size_t first_;
  const GrepOptions& o_;
  std::vector<FileHits> hits_;  // by handed index - first_
  // Where each path of the run stands among the handed files (elements of
  // a deque stay where they are as it grows): the first index not yet
  // seen, relative to first_, and after each index the path's next one.
  std::unordered_map<std::string_view, size_t> where_;
  std::vector<size_t> next_;
  std::vector<std::string> dirs_;
  const bool by_path_ = false;
  std::unordered_map<std::string, PrintedHits> found_;  // by path, for `by_path_`
  FileHits scratch_;                                      // the open file's hits, for `by_path_`
  PrintedHits* printed_ = nullptr;                        // where they go
  int64_t kept_ = 0;
  FileHits* cur_ = nullptr;                               // the open file's
  bool open_ = false;
  bool passing_ = false;  // records of a file not handed over
  bool full_ = false;
  int64_t stop_after_ = 0;
  std::vector<int64_t> matches_;
  std::vector<Seen> seen_;  // in line order
  int64_t last_ln_ = 0;     // the open file's last line number printed
  size_t seen_bytes_ = 0;   // what `seen_` takes printed once
  bool cut_ = false;        // the open file's lines passed the bound...
  size_t cut_matches_ = 0;  // ...with these matches kept
  bool cut_next_ = false;   // and a match came after them
  RgRecord rec_;
};

// What a run names to rg: one regular file, or a directory that rg walks
// in place of the files below it, with those of them that rg's walk would
// not search (links to files) named as well.
struct RgItem {
  size_t first = 0, last = 0;  // the handed files it covers
  size_t walk_first = 0;       // the walk's files before its first one
  bool listed = false;         // a regular file as its directory lists it: rg's walk of it searches it
  std::string dir;             // the directory, else empty (the file is handed[first])
  std::vector<size_t> named;   // below `dir`: the handed files named as well
};

// Whether rg, walking `dir`, names the files below it as the walk did:
// it joins their names to `dir` as given, and only a plain path (no empty,
// "." or ".." element, no final "/") is the walk's own spelling.
bool JoinsAsTheWalk(std::string_view dir) {
  if (dir == "/") return true;
  if (dir.empty() || dir.back() == '/') return false;
  size_t i = dir[0] == '/' ? 1 : 0;
  while (i <= dir.size()) {
    size_t j = dir.find('/', i);
    if (j == std::string_view::npos) j = dir.size();
    std::string_view e = dir.substr(i, j - i);
    if (e.empty() || e == "." || e == "..") return false;
    i = j + 1;
  }
  return true;
}

// One rg run over a slice [first, last) of the handed files.
struct RgRun {
  std::shared_ptr<Process> proc;
  size_t first = 0, last = 0;
  std::unique_ptr<RgRunReader> reader;
  std::string partial;  // a line not yet ended
  std::string err;
  bool out_open = true, err_open = true;
  bool ended = false;     // waited for
  bool complete = false;  // ended cleanly, every record read
};

}  // namespace

std::optional<Result<std::string>> RgFeed::Run(const Context& ctx, const std::string& rg, const GrepOptions& o,
                                               const fs::View* view, const RgWall& wall) {
  auto answer = RunSearch(ctx, rg, o, view, wall);
  if (answer) stopped_ = true;
  return answer;
}

std::shared_ptr<const RgExclusions> RgExclusions::At(const GitignoreChecker& checker, const std::string& dir,
                                                     bool include_ignored) {
  auto out = std::make_shared<RgExclusions>();
  if (include_ignored) return out;  // only the names always left out
  for (auto f = checker.Start(dir, false); f != nullptr; f = f->parent) {
    if (f->rules) {
      f->rules->ForEachPlain([&](std::string_view t, bool suffix, bool dir_only) { out->Add(t, suffix, dir_only); });
    }
  }
  return out;
}

void RgExclusions::Add(std::string_view text, bool suffix, bool dir_only) {
  if (text.empty()) return;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr("._-+@%=~", c) == nullptr) return;
  }
  if (suffix) {
    (dir_only ? dir_suffixes_ : suffixes_).emplace_back(text);
  } else {
    (dir_only ? dir_names_ : names_).emplace(text);
  }
}

bool RgExclusions::Excludes(std::string_view name, bool dir) const {
  if (name.empty()) return false;
  if (IsHardExcluded(name) || names_.count(name) != 0 || (dir && dir_names_.count(name) != 0)) return true;
  auto ends = [&](const std::vector<std::string>& v) {
    for (const auto& s : v) {
      if (name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) return true;
    }
    return false;
  };
  return ends(suffixes_) || (dir && ends(dir_suffixes_));
}

std::vector<std::string> RgExclusions::Globs() const {
  std::vector<std::string> out;
  auto add = [&](std::string_view star, std::string_view text, std::string_view slash) {
    out.push_back("--glob");
    out.push_back(std::string("!").append(star).append(text).append(slash));
  };
  for (std::string_view n : HardExcludedNames()) add("", n, "");
  for (const auto& n : names_) add("", n, "");
  for (const auto& n : dir_names_) add("", n, "/");
  for (const auto& s : suffixes_) add("*", s, "");
  for (const auto& s : dir_suffixes_) add("*", s, "/");
  return out;
}

void RgFeed::Root(std::string dir, std::shared_ptr<const RgExclusions> leave_out) {
  std::lock_guard lk(mu_);
  root_ = std::move(dir);
  leave_out_ = std::move(leave_out);
}

void RgFeed::Gap() {
  std::lock_guard lk(mu_);
  if (gap_) return;
  gap_ = true;
  more_.notify_all();
}

void RgFeed::Add(std::string path, unsigned char type) {
  std::lock_guard lk(mu_);
  incoming_.push_back(In{std::move(path), type, 0, false});
  if ((incoming_.size() & 31) == 1) more_.notify_all();
}

void RgFeed::Left(std::string_view dir, size_t files) {
  std::lock_guard lk(mu_);
  incoming_.push_back(In{std::string(dir), 0, files, true});
}

void RgFeed::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  more_.notify_all();
}

std::optional<Result<std::string>> RgFeed::RunSearch(const Context& ctx, const std::string& rg, const GrepOptions& o,
                                                     const fs::View* view, const RgWall& wall) {
  // Only what rg reads exactly as the built-in search does is handed over.
  if (o.context_before < 0 || o.context_after < 0 || o.line_limit < 1) return std::nullopt;
  auto compiled = Compile(o);
  if (!compiled) return std::nullopt;
  // A pattern that matches an empty line also matches the empty last line
  // after a final line break, which rg does not see.
  if (RE2::PartialMatch("", *(*compiled)->line_re)) return std::nullopt;
  auto rg_pattern = ForRipgrep(o.pattern, o.case_sensitive);
  if (!rg_pattern) return std::nullopt;
  // Under a view rg runs behind the wall the caller gives, or not at all
  // (RgWall).
  fs::UniqueFd domain;
  if (view != nullptr) {
    if (!wall) return std::nullopt;
    auto d = wall(rg, *view);
    if (!d || d->get() < 0) return std::nullopt;
    domain = std::move(*d);
  }

  // Each rg process costs its start (tens of milliseconds on a busy
  // machine), so the runs take as many files as the argument limit allows:
  // half of it, less what the environment already takes.
  size_t arg_budget = kRgMaxArgBytes;
  if (long max = ::sysconf(_SC_ARG_MAX); max > 0) arg_budget = std::min(arg_budget, static_cast<size_t>(max) / 2);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const size_t n = std::strlen(*e) + 1 + sizeof(char*);
    arg_budget = arg_budget > n + kRgMinArgBytes ? arg_budget - n : kRgMinArgBytes;
  }
  std::vector<std::string> argv = {rg, "--json", "--no-ignore", "--no-config", "--text", "--encoding", "none"};
  if (!o.case_sensitive) argv.push_back("-i");
  if (o.context_before > 0) {
    argv.push_back("-B");
    argv.push_back(std::to_string(std::min(o.context_before, kMaxContextLines)));
  }
  if (o.context_after > 0) {
    argv.push_back("-A");
    argv.push_back(std::to_string(std::min(o.context_after, kMaxContextLines)));
  }
  argv.push_back("-e");
  argv.push_back(*rg_pattern);
  argv.push_back("--");

  // The files go as arguments, in runs under the argument limit, formed as
  // the walk finds them; each run searches its files on rg's own threads
  // and is read as its output comes, and the runs' hits join the answer in
  // list order once each run has ended. The first run is small, so a
  // search that fills its answer early ends early; the rest wait for the
  // walk's end (or for many files), so that few processes start and so
  // that whole directories can go in place of their files: rg walks a
  // directory much faster than it looks up each file named (one after the
  // other, before it searches any).
  //
  // A walk of a whole directory (every name below it wanted) does not make
  // rg wait for it: at once for an answer of many matches, else once the
  // first run has not filled the answer, rg walks that directory itself
  // beside our walk, leaving out what RgExclusions names, and its hits are
  // kept by path. What the walk lists that rg's walk passes over (links,
  // files those exclusions name that the walk keeps) goes to one more run
  // once the walk has ended, and the answer takes each listed file's hits
  // from the one run that searched it. Anything else the walk leaves out
  // (an ignored name no exclusion names, a listing it cannot read) would be
  // searched for nothing there, or differ: that run is dropped and the runs
  // go on as above, and so they do for a tree too large for a small answer
  // to wait for all of it, and once it keeps more matches than the answer
  // takes.
  std::deque<std::string> handed;  // the regular files, in list order; only this thread
  std::vector<bool> named_only;    // by handed index: rg's walk of its directory passes over it
  std::deque<In> unchecked;        // taken from the walk
  std::deque<RgItem> ready;        // not yet in a run, in list order
  size_t ready_files = 0;          // the handed files `ready` covers
  size_t walked = 0;               // files taken from the walk
  size_t walked_in_runs = 0;       // of those, the ones before every item still ready
  bool all_in = false;
  bool gap = false;
  std::string root;
  std::shared_ptr<const RgExclusions> leave_out;
  bool first_run = true;
  std::deque<RgRun> runs;
  enum class Beside { kOff, kWaiting, kRunning, kDropped } beside = Beside::kOff;
  std::optional<RgRun> root_run, named_run;  // beside the walk, and the links it passes over
  bool named_started = false;
  size_t beside_from = 0;  // the first handed file the two answer for
  std::mutex procs_mu;  // the cancel callback runs on the cancelling thread
  bool failed = false;
  auto arg_size = [](const std::string& a) { return a.size() + 1 + sizeof(char*); };
  // A directory the walk has left: the items of its last `files` files go
  // into one that names the directory, and only those of its files that
  // rg's walk would not search (links) as well. Not when any went to a run
  // already, nor when rg would name its files otherwise than the walk did.
  auto collapse = [&](const std::string& dir, size_t files) {
    if (files == 0 || files > walked || walked - files < walked_in_runs || !JoinsAsTheWalk(dir)) return;
    const size_t from = walked - files;
    RgItem d;
    d.dir = dir;
    d.walk_first = from;
    d.first = SIZE_MAX;
    size_t bytes = arg_size(dir);
    std::vector<size_t> named;  // last first
    size_t k = ready.size();
    for (; k > 0 && ready[k - 1].walk_first >= from; --k) {
      const RgItem& b = ready[k - 1];
      d.first = b.first;
      d.last = std::max(d.last, b.last);
      if (!b.dir.empty()) {
        named.insert(named.end(), b.named.rbegin(), b.named.rend());
      } else if (!b.listed) {
        named.push_back(b.first);
      }
    }
    if (d.first == SIZE_MAX) return;  // no regular file below it
    for (size_t n : named) bytes += arg_size(handed[n]);
    if (bytes > arg_budget / 4) return;  // a tree of links: named one by one
    d.named.assign(named.rbegin(), named.rend());
    ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(k), ready.end());
    ready.push_back(std::move(d));
  };
  // Whether rg's walk of the root leaves out file `p` (by any element
  // below the root): named to rg instead. The last directory's answer is
  // kept, as the walk gives a directory's files together.
  std::string checked_dir;
  bool checked_dir_out = false;
  auto LeftOutBelowRoot = [&](std::string_view p) {
    if (root.empty() || !leave_out) return false;
    // Below "/" the walk names "/x", below "/a" it names "/a/x".
    const size_t at = root == "/" ? 1 : root.size() + 1;
    if (p.size() <= at || p.compare(0, at - 1, root, 0, at - 1) != 0 || p[at - 1] != '/') return true;
    std::string_view rel = p.substr(at);
    const size_t slash = rel.rfind('/');
    std::string_view dir = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
    if (dir != checked_dir) {
      checked_dir.assign(dir);
      checked_dir_out = false;
      for (auto e : text::Split(dir, '/')) checked_dir_out = checked_dir_out || leave_out->Excludes(e, true);
    }
    return checked_dir_out || leave_out->Excludes(slash == std::string_view::npos ? rel : rel.substr(slash + 1), false);
  };
  auto take = [&] {
    {
      std::lock_guard lk(mu_);
      for (auto& f : incoming_) unchecked.push_back(std::move(f));
      incoming_.clear();
      all_in = closed_;
      gap = gap_;
      root = root_;  // set before the first file, by the walk that adds them
      leave_out = leave_out_;
    }
    for (auto& in : unchecked) {
      if (in.dir) {
        collapse(in.path, in.files);
        continue;
      }
      ++walked;
      // Only regular files are handed over: rg would block on a FIFO.
      // In a view, rg is given no link (it would follow it as the kernel
      // does, not as the view does): the built-in search answers instead.
      struct stat st;
      unsigned char type = in.type;
      if (view && type == DT_UNKNOWN) {
        auto l = view->Lstat(in.path);
        type = !l ? DT_UNKNOWN : S_ISREG(l->st_mode) ? DT_REG : S_ISLNK(l->st_mode) ? DT_LNK : DT_UNKNOWN;
        if (!l && l.error().sys_errno() == EXDEV) type = DT_LNK;
      }
      if (view && type == DT_LNK) {
        failed = true;
        break;
      }
      if (type == DT_REG ||
          (!view && (type == DT_UNKNOWN || type == DT_LNK) && stat(in.path.c_str(), &st) == 0 && S_ISREG(st.st_mode))) {
        RgItem it;
        it.first = handed.size();
        it.last = it.first + 1;
        it.walk_first = walked - 1;
        it.listed = type == DT_REG;
        named_only.push_back(!it.listed || LeftOutBelowRoot(in.path));
        handed.push_back(std::move(in.path));
        ready.push_back(std::move(it));
        ++ready_files;
      }
    }
    unchecked.clear();
  };
  size_t running = 0;
  // Starts `run` as rg over `args`, with `opts` among the options.
  auto launch = [&](RgRun& run, const std::vector<std::string>& opts, std::vector<std::string>& args) {
    ProcessOptions po;
    po.argv = argv;
    po.argv.insert(po.argv.end() - 1, opts.begin(), opts.end());
    po.argv.insert(po.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    po.out = Stdio::kPipe;
    po.err = Stdio::kPipe;
    po.group = ProcessGroup::kNewGroup;
    po.landlock_ruleset_fd = domain.get();
    auto p = Process::Start(po);
    if (!p) return false;
    std::lock_guard lk(procs_mu);
    run.proc = *p;
    ++running;
    // A larger pipe lets a run go on while this thread reads the others.
    ::fcntl((*p)->stdout_fd(), F_SETPIPE_SZ, static_cast<int>(kRgPipeSize));
    return true;
  };
  auto drop_beside = [&] {
    for (auto* r : {&root_run, &named_run}) {
      if (!*r) continue;
      if ((*r)->proc) {
        (*r)->proc->SignalGroup(SIGKILL);
        (*r)->proc->Wait();
        if (!(*r)->ended) --running;
      }
      std::lock_guard lk(procs_mu);
      r->reset();
    }
    beside = Beside::kDropped;
    // Made in its place, a first run searches while the walk goes on.
    if (runs.empty()) first_run = true;
  };
  auto start_beside = [&] {
    std::vector<std::string> opts = leave_out->Globs();
    opts.push_back("--hidden");
    std::vector<std::string> args = {root};
    {
      std::lock_guard lk(procs_mu);  // the cancel callback looks at it
      root_run.emplace();
    }
    root_run->reader = std::make_unique<RgRunReader>(o);
    beside_from = runs.empty() ? 0 : runs.front().last;
    beside = Beside::kRunning;
    if (!launch(*root_run, opts, args)) drop_beside();
  };
  // Once the walk has ended: the files below the root that rg's walk
  // passes over, named.
  auto start_named = [&] {
    named_started = true;
    std::vector<std::string> args;
    size_t bytes = 0;
    for (size_t k = beside_from; k < handed.size(); ++k) {
      if (!named_only[k]) continue;
      bytes += arg_size(handed[k]);
      args.push_back(handed[k]);
    }
    if (args.empty()) return;
    if (bytes > arg_budget) {
      drop_beside();
      return;
    }
    {
      std::lock_guard lk(procs_mu);
      named_run.emplace();
    }
    named_run->reader = std::make_unique<RgRunReader>(o);
    if (!launch(*named_run, {}, args)) drop_beside();
  };
  auto start_more = [&] {
    take();
    // A search that wants more matches than a first run is likely to give
    // does without one: rg walks the root at once.
    if (first_run && beside == Beside::kOff && o.line_limit > kRgEarlyLimit && walked > 0 && !all_in && !gap &&
        leave_out && JoinsAsTheWalk(root)) {
      first_run = false;
      start_beside();
    }
    if (beside == Beside::kWaiting && (gap || all_in)) beside = Beside::kDropped;
    // A small answer from a large tree comes sooner from runs in list order.
    if (beside == Beside::kRunning && (gap || (o.line_limit <= kRgEarlyLimit && walked > kRgWalkBatch))) {
      drop_beside();
    }
    if (beside == Beside::kWaiting && running == 0 && runs.front().complete) {
      // Not for a tree already too large for a small answer to wait for.
      if (walked > kRgWalkBatch) {
        beside = Beside::kDropped;
      } else {
        start_beside();
      }
    }
    if (beside == Beside::kRunning && all_in && !named_started) start_named();
    while (!failed && running < kRgParallel && !ready.empty() &&
           (first_run || beside == Beside::kOff || beside == Beside::kDropped) &&
           (all_in || ready_files >= (first_run ? kRgFirstBatch : kRgWalkBatch))) {
      const size_t first = ready.front().first;
      size_t last = first;
      size_t bytes = 0;
      std::vector<std::string> dirs;
      std::vector<std::string> args;
      auto add = [&](const std::string& a) {
        bytes += arg_size(a);
        args.push_back(a);
      };
      while (!ready.empty() && bytes < arg_budget && (!first_run || last - first < kRgFirstBatch)) {
        RgItem& it = ready.front();
        if (it.dir.empty()) {
          add(handed[it.first]);
        } else {
          add(it.dir);
          dirs.push_back(it.dir);
          for (size_t n : it.named) add(handed[n]);
        }
        ready_files -= it.last - it.first;
        last = it.last;
        ready.pop_front();
      }
      walked_in_runs = ready.empty() ? walked : ready.front().walk_first;
      // (Once dropped, it is not begun again.)
      if (first_run && beside == Beside::kOff && !all_in && leave_out && JoinsAsTheWalk(root)) {
        beside = Beside::kWaiting;
      }
      first_run = false;
      {
        std::lock_guard lk(procs_mu);
        runs.emplace_back();
      }
      RgRun& run = runs.back();
      run.first = first;
      run.last = last;
      run.reader = std::make_unique<RgRunReader>(handed, run.first, run.last, dirs, o);
      // rg's walk of a directory passes over hidden names unless told.
      std::vector<std::string> opts;
      if (!dirs.empty()) opts.push_back("--hidden");
      if (!launch(run, opts, args)) {
        failed = true;
        return;
      }
    }
  };
  auto kill_all = [&] {
    std::lock_guard lk(procs_mu);
    for (auto& r : runs) {
      if (r.proc) r.proc->SignalGroup(SIGKILL);  // safe on an ended run
    }
    for (auto* r : {&root_run, &named_run}) {
      if (*r && (*r)->proc) (*r)->proc->SignalGroup(SIGKILL);
    }
  };
  CancelRegistration on_cancel = ctx.on_cancel(kill_all);

  // Feeds whole lines of `data` to the run's reader; keeps a partial one.
  // False when the records do not fit.
  auto feed = [&](RgRun& r, std::string_view data) {
    for (;;) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        r.partial.append(data);
        return r.partial.size() <= kRgMaxLine;
      }
      bool ok;
      if (r.partial.empty()) {
        ok = r.reader->Line(data.substr(0, nl));
      } else {
        r.partial.append(data.substr(0, nl));
        ok = r.partial.size() <= kRgMaxLine && r.reader->Line(r.partial);
        r.partial.clear();
      }
      data.remove_prefix(nl + 1);
      if (!ok) return false;
    }
  };
  // A run whose streams have both ended: only a clean one with nothing on
  // standard error (an unreadable file, a refused pattern) counts.
  auto end_run = [&](RgRun& r) {
    int st = r.proc->Wait();
    r.ended = true;
    --running;
    if (!WIFEXITED(st) || (WEXITSTATUS(st) != 0 && WEXITSTATUS(st) != 1) || !r.err.empty()) return false;
    if (!r.partial.empty()) {
      std::string last = std::move(r.partial);
      r.partial.clear();
      if (!r.reader->Line(last)) return false;
    }
    if (!r.reader->Close()) return false;
    r.complete = true;
    return true;
  };

  Answer answer(o, view != nullptr ? std::optional<fs::View>(*view) : std::nullopt);
  size_t assembled = 0;   // the first run not yet in the answer
  size_t full_at = SIZE_MAX;  // the handed file that filled the answer
  // FileHits, or PrintedHits of a run beside the walk.
  auto add_hits = [&](size_t k, const auto& h) {
    if (!answer.Add(handed[k], h)) {
      // Fewer of its matches were kept than the answer takes: the
      // built-in search answers.
      failed = true;
      return false;
    }
    if (!answer.full()) return true;
    full_at = k;
    stopped_ = true;  // the walk may stop
    return false;
  };
  // Takes the ended runs, in order, into the answer.
  auto assemble = [&] {
    for (; assembled < runs.size() && runs[assembled].complete && full_at == SIZE_MAX; ++assembled) {
      RgRun& r = runs[assembled];
      for (size_t k = r.first; k < r.last && add_hits(k, r.reader->hits(k)); ++k) {
      }
      r.reader.reset();
    }
  };
  auto beside_done = [&] {
    return beside == Beside::kRunning && all_in && named_started && root_run->complete &&
           (!named_run || named_run->complete);
  };

  std::vector<char> buf(kRgReadChunk);
  start_more();
  while (!failed && full_at == SIZE_MAX && !ctx.done()) {
    if (beside_done()) {
      // The first run is in the answer: it ended before rg's walk began.
      // Its hits are printed: the rest of the answer is put together
      // in one buffer.
      std::vector<const PrintedHits*> parts;
      parts.reserve(handed.size() - beside_from);
      size_t bytes = 0;
      for (size_t k = beside_from; k < handed.size(); ++k) {
        const RgRunReader& from = named_only[k] ? *named_run->reader : *root_run->reader;
        parts.push_back(&from.printed(handed[k]));
        if (!parts.back()->ends.empty()) bytes += handed[k].size() + parts.back()->text.size() + 16;
      }
      answer.Reserve(bytes);
      for (size_t k = beside_from; k < handed.size() && add_hits(k, *parts[k - beside_from]); ++k) {
      }
      break;
    }
    if (running == 0) {
      if (all_in && ready.empty()) break;  // every file was handed over and read
      {
        std::unique_lock lk(mu_);
        more_.wait_for(lk, std::chrono::milliseconds(kRgPollMillis),
                       [&] { return !incoming_.empty() || closed_ || gap_ != gap; });
      }
      start_more();
      continue;
    }
    std::vector<pollfd> fds;
    std::vector<std::pair<RgRun*, bool>> who;  // run, is stdout
    auto watch = [&](RgRun& r) {
      if (r.out_open) {
        fds.push_back({r.proc->stdout_fd(), POLLIN, 0});
        who.emplace_back(&r, true);
      }
      if (r.err_open) {
        fds.push_back({r.proc->stderr_fd(), POLLIN, 0});
        who.emplace_back(&r, false);
      }
    };
    for (size_t k = assembled; k < runs.size(); ++k) watch(runs[k]);
    if (root_run) watch(*root_run);
    if (named_run) watch(*named_run);
    // While the walk goes on, its files are looked at often, so that the
    // next run starts as soon as it can.
    int rc = ::poll(fds.data(), fds.size(), all_in ? kRgPollMillis : kRgWalkPollMillis);
    if (rc < 0 && errno != EINTR) {
      failed = true;
      break;
    }
    bool beside_failed = false;
    for (size_t f = 0; f < fds.size() && !failed; ++f) {
      if (fds[f].revents == 0) continue;
      RgRun& r = *who[f].first;
      const bool is_beside = &r == (root_run ? &*root_run : nullptr) || &r == (named_run ? &*named_run : nullptr);
      if (is_beside && beside_failed) continue;
      const bool is_out = who[f].second;
      ssize_t n = ::read(fds[f].fd, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      bool ok = true;
      if (n <= 0) {
        if (is_out) {
          r.out_open = false;
          r.proc->CloseStdout();
        } else {
          r.err_open = false;
          r.proc->CloseStderr();
        }
        if (!r.out_open && !r.err_open) ok = end_run(r);
      } else if (std::string_view data(buf.data(), static_cast<size_t>(n)); !is_out) {
        if (r.err.size() < kRgMaxLine) r.err.append(data);
      } else {
        ok = feed(r, data);
      }
      // A run beside the walk that does not answer leaves its files to
      // the runs as the walk hands them over.
      // Nor does one that kept more matches than the answer takes: which of
      // them it takes only the list order tells, and runs in that order end
      // as soon as it is full, holding no more than their own files'.
      if (ok && is_beside && root_run->reader->kept() + (named_run ? named_run->reader->kept() : 0) > o.line_limit) {
        ok = false;
      }
      if (!ok) (is_beside ? beside_failed : failed) = true;
    }
    if (beside_failed) drop_beside();
    assemble();
    if (!failed && full_at == SIZE_MAX) start_more();
  }
  kill_all();
  for (auto& r : runs) {
    if (r.proc) r.proc->Wait();  // at once for an ended run
  }
  for (auto* r : {&root_run, &named_run}) {
    if (*r && (*r)->proc) (*r)->proc->Wait();
  }
  on_cancel.reset();
  if (failed || (full_at == SIZE_MAX && ctx.done())) return std::nullopt;
  // Every file counts up to the one that filled the answer, as the
  // built-in search counts them.
  answer.SetSearched(static_cast<int64_t>(full_at == SIZE_MAX ? handed.size() : full_at + 1));
  // Too large an answer: the built-in search would find the same.
  if (answer.over()) return Fail(AnswerTooLarge());
  return answer.Text(true);
}

}  // namespace grep

std::optional<std::string> ripgrepAvailable() {
  static const std::optional<std::string> found = []() -> std::optional<std::string> {
    auto p = LookPath("rg");
    if (!p) return std::nullopt;
    return *p;
  }();
  return found;
}

std::optional<Result<std::string>> searchWithRipgrep(const Context& ctx, const std::string& rg, const FileList& files,
                                                     const GrepOptions& o, const fs::View* view, const RgWall& wall) {
  grep::RgFeed feed;
  for (size_t i = 0; i < files.size(); ++i) feed.Add(files.paths[i], files.types[i]);
  feed.Close();
  return feed.Run(ctx, rg, o, view, wall);
}

}  // namespace ferrow::search
