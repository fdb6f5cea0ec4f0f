#include "skills/grep.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>
#include <sys/stat.h>

#include <poll.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <re2/re2.h>

#include "base/fs.h"
#include "base/gotext.h"
#include "base/path.h"
#include "base/process.h"
#include "base/task.h"
#include "base/text.h"
#include "skills/ignore.h"
#include "skills/params.h"
#include "skills/walk.h"
#include "skills/workdir.h"

extern char** environ;

namespace ferrow::skills {

namespace {

constexpr int kSearchWorkers = 8;
constexpr size_t kRgMaxLine = size_t{10} << 20;
constexpr size_t kMaxLineShown = 100;
constexpr size_t kLineCut = 97;
// The hand-off: files per rg run (the first run small, so that an answer
// filled early ends early, each next one kRgBatchGrowth times larger), the
// bytes of paths per run (well under the argument limit, whatever the
// environment takes), runs at once (each on rg's own threads), the pipe
// size and read size of their output, and how often the walk's files are
// looked at while it goes on (else how long a wait for output lasts).
constexpr size_t kRgFirstBatch = 2048;
constexpr size_t kRgBatchGrowth = 8;
constexpr size_t kRgMaxBatch = 65536;
constexpr size_t kRgMaxArgBytes = 1024 * 1024;
constexpr size_t kRgMinArgBytes = 64 * 1024;
constexpr size_t kRgParallel = 3;
constexpr size_t kRgPipeSize = 1 << 20;
constexpr size_t kRgReadChunk = 256 * 1024;
constexpr int kRgWalkPollMillis = 2;
constexpr int kRgPollMillis = 100;

const char kInstallTip[] =
    "\n💡 Tip: install ripgrep (rg) for faster, more robust searches on large repos — e.g. `brew install ripgrep` "
    "(macOS) or `apt install ripgrep` (Debian/Ubuntu); see: https://github.com/BurntSushi/ripgrep#installation\n";

std::string CaseLabel(bool cs) { return cs ? " (case sensitive)" : " (case insensitive)"; }
std::string ContextLabel(const GrepOptions& o) {
  if (o.context_before > 0 || o.context_after > 0) {
    return fmt::format(" (±{}/{} lines context)", o.context_before, o.context_after);
  }
  return "";
}

std::string CutLine(std::string_view s) {
  if (s.size() > kMaxLineShown) return std::string(s.substr(0, kLineCut)) + "...";
  return std::string(s);
}

bool GetBool(const Args& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Go-style text of a refused expression.
std::string RegexError(const RE2& re) {
  const char* what = "invalid syntax";
  switch (re.error_code()) {
    case RE2::ErrorMissingParen: what = "missing closing )"; break;
    case RE2::ErrorUnexpectedParen: what = "unexpected )"; break;
    case RE2::ErrorMissingBracket: what = "missing closing ]"; break;
    case RE2::ErrorBadEscape: what = "invalid escape sequence"; break;
    case RE2::ErrorBadCharRange: what = "invalid character class range"; break;
    case RE2::ErrorBadCharClass: what = "invalid character class"; break;
    case RE2::ErrorRepeatArgument: what = "missing argument to repetition operator"; break;
    case RE2::ErrorRepeatSize: what = "invalid repeat count"; break;
    case RE2::ErrorRepeatOp: what = "bad repetition operator"; break;
    case RE2::ErrorBadPerlOp: what = "invalid or unsupported Perl syntax"; break;
    case RE2::ErrorBadUTF8: what = "invalid UTF-8"; break;
    case RE2::ErrorBadNamedCapture: what = "invalid named capture"; break;
    case RE2::ErrorTrailingBackslash: what = "trailing backslash at end of expression"; break;
    default: break;
  }
  return fmt::format("error parsing regexp: {}: `{}`", what, re.error_arg());
}

// Walks `dir` in lexical order: skipped directories are not entered, kept
// files for which `want` holds are collected. `dir` itself may be a link to
// a directory (as a named root it is followed); links below it never are.
// With `view`, `dir` is found and walked in that mission view (fs::View).
void WalkFiles(const Context& ctx, const std::string& dir, const GitignoreChecker& checker, bool include_ignored,
               const std::function<bool(std::string_view)>& want,
               const std::function<bool(std::string, unsigned char)>& out, const fs::View* view) {
  auto stat_of = [&](bool follow) -> std::optional<struct stat> {
    struct stat st;
    if (view != nullptr) {
      auto r = follow ? view->Stat(dir) : view->Lstat(dir);
      return r ? std::optional(*r) : std::nullopt;
    }
    if ((follow ? stat(dir.c_str(), &st) : lstat(dir.c_str(), &st)) != 0) return std::nullopt;
    return st;
  };
  auto st = stat_of(true);
  if (!st || !S_ISDIR(st->st_mode)) {
    if (!stat_of(false)) return;
    if (!checker.ShouldSkip(dir, include_ignored) && want(path::Base(dir))) out(dir, DT_UNKNOWN);
    return;
  }
  if (checker.ShouldSkip(dir, include_ignored)) return;
  WalkOptions wo;
  wo.include_ignored = include_ignored;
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
Status CheckReadable(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return {};
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0));
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  const int err = errno;
  if (err == ENOENT) return {};  // gone meanwhile: nothing to search, as before
  return Fail(Errorf("cannot read {}: {}", p, gotext::ErrnoText(err)));
}

// What one file adds to the answer: its first matches (0-based line
// indexes), the window of each, and the printed text of the lines inside
// those windows (trimmed and cut, by line index in increasing order),
// nothing more.
struct FileHits {
  std::vector<int64_t> matches;
  std::vector<std::pair<int64_t, int64_t>> windows;
  std::vector<std::pair<int64_t, std::string>> lines;
};

// Saturating: the context counts may be any 64-bit value.
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t v;
  if (!__builtin_add_overflow(a, b, &v)) return v;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

std::pair<int64_t, int64_t> Window(int64_t idx, int64_t lines, const GrepOptions& o) {
  int64_t start = std::max<int64_t>(SatAdd(idx, o.context_before == INT64_MIN ? INT64_MAX : -o.context_before), 0);
  int64_t end = std::min<int64_t>(lines, SatAdd(SatAdd(idx, o.context_after), 1));
  return {start, end};
}

std::string ShownLine(std::string_view line) { return CutLine(text::TrimSpace(line)); }

// The most matches any one file can contribute.
int64_t TakeCap(const GrepOptions& o) { return std::max<int64_t>(o.line_limit, 1); }

// A literal that every match must contain, found by a conservative reading
// of the expression (nullopt when in doubt): a run of plain characters at
// the top level of a pattern without top-level alternation. Case-folded
// search keeps only ASCII letters other than k and s, whose Unicode folds
// leave ASCII.
std::optional<std::string> RequiredLiteral(std::string_view p, bool case_sensitive) {
  std::string best, run;
  auto flush = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  int depth = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return std::nullopt;
      char n = p[++i];
      if (depth > 0) continue;
      if (n == 'Q') return std::nullopt;
      if (n == 'b' || n == 'B' || n == 'A' || n == 'z') continue;  // zero-width
      if (std::isalnum(static_cast<unsigned char>(n)) || static_cast<unsigned char>(n) >= 0x80) {
        flush();
        if ((n == 'p' || n == 'P' || n == 'x') && i + 1 < p.size() && p[i + 1] == '{') {
          size_t close = p.find('}', i);
          if (close == std::string_view::npos) return std::nullopt;
          i = close;
        } else if (n == 'p' || n == 'P') {
          ++i;  // a one-letter class name
        } else if (n == 'x') {
          i += 2;  // two hex digits
        } else if (n >= '0' && n <= '7') {
          for (int k = 0; k < 2 && i + 1 < p.size() && p[i + 1] >= '0' && p[i + 1] <= '7'; ++k) ++i;  // octal
        }
        continue;
      }
      c = n;  // an escaped punctuation character is itself
    } else if (c == '(') {
      if (depth == 0 && i + 1 < p.size() && p[i + 1] == '?' && !(i + 2 < p.size() && p[i + 2] == ':')) {
        if (!(i + 2 < p.size() && p[i + 2] == 'P')) return std::nullopt;  // flags
      }
      if (depth == 0) flush();
      ++depth;
      continue;
    } else if (c == ')') {
      if (--depth < 0) return std::nullopt;
      continue;
    } else if (c == '[') {
      if (depth == 0) flush();
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      if (j < p.size() && p[j] == ']') ++j;
      for (; j < p.size() && p[j] != ']'; ++j) {
        if (p[j] == '\\') {
          ++j;
        } else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
          size_t close = p.find(":]", j + 2);
          if (close == std::string_view::npos) return std::nullopt;
          j = close + 1;
        }
      }
      if (j >= p.size()) return std::nullopt;
      i = j;
      continue;
    } else if (depth > 0) {
      continue;
    } else if (c == '|') {
      return std::nullopt;
    } else if (c == '*' || c == '?' || c == '{') {
      // The repeated character may be absent: all of its bytes go, not
      // only the last one of a character of several.
      while (!run.empty() && (static_cast<unsigned char>(run.back()) & 0xC0) == 0x80) run.pop_back();
      if (!run.empty()) run.pop_back();
      flush();
      if (c == '{') {
        size_t close = p.find('}', i);
        if (close == std::string_view::npos) return std::nullopt;
        i = close;
      }
      continue;
    } else if (c == '+') {
      flush();
      continue;
    } else if (c == '.' || c == '^' || c == '$') {
      flush();
      continue;
    }
    if (depth > 0) continue;
    // A character that the next one may repeat is settled when it comes.
    unsigned char u = static_cast<unsigned char>(c);
    if (!case_sensitive && (u >= 0x80 || c == 'k' || c == 'K' || c == 's' || c == 'S')) {
      flush();
      continue;
    }
    run += case_sensitive ? c : static_cast<char>(std::tolower(u));
  }
  if (depth != 0) return std::nullopt;
  flush();
  if (best.size() < 2) return std::nullopt;
  return best;
}

// Finds `lit` (lower-case ASCII) in `hay` from `from`, ignoring ASCII case.
size_t FindFolded(std::string_view hay, size_t from, const std::string& lit) {
  // Anchor on the literal's first byte that is no letter when it has one.
  size_t a = 0;
  while (a < lit.size() && std::isalpha(static_cast<unsigned char>(lit[a]))) ++a;
  if (a == lit.size()) a = 0;
  const char lo = lit[a];
  const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(lo)));
  size_t pos = from + a;
  while (pos < hay.size()) {
    const char* base = hay.data() + pos;
    size_t rest = hay.size() - pos;
    const void* x = memchr(base, lo, rest);
    if (up != lo) {
      const void* y = memchr(base, up, x == nullptr ? rest : static_cast<const char*>(x) - base);
      if (y != nullptr) x = y;
    }
    if (x == nullptr) return std::string_view::npos;
    size_t at = static_cast<size_t>(static_cast<const char*>(x) - hay.data());
    size_t start = at - a;
    if (start + lit.size() <= hay.size() && strncasecmp(hay.data() + start, lit.data(), lit.size()) == 0) return start;
    pos = at + 1;
  }
  return std::string_view::npos;
}

// How common a byte is in source text: its place in this list, most
// common first; bytes not listed are rarer than all of these.
constexpr std::string_view kCommonBytes =
    " e\tt\nrisnao_cldupfm();,h*bgy./0xvkw=1ETSARINCLDOP2FMU-\"{}<>#:[]&+3456789BGHKVWYXzqjZQJ";

int ByteRank(unsigned char c) {
  size_t at = kCommonBytes.find(static_cast<char>(c));
  return at == std::string_view::npos ? static_cast<int>(kCommonBytes.size()) : static_cast<int>(at);
}

// The place in `lit` of its rarest byte, where a search anchors.
size_t AnchorOf(const std::string& lit) {
  size_t best = 0;
  for (size_t i = 1; i < lit.size(); ++i) {
    if (ByteRank(static_cast<unsigned char>(lit[i])) > ByteRank(static_cast<unsigned char>(lit[best]))) best = i;
  }
  return best;
}

// Finds `lit` in `hay` from `from`, looking with memchr for its byte at
// `anchor` (its rarest), then comparing the whole.
size_t FindLiteral(std::string_view hay, size_t from, const std::string& lit, size_t anchor) {
  const char c = lit[anchor];
  size_t pos = from + anchor;
  while (pos < hay.size()) {
    const void* x = memchr(hay.data() + pos, c, hay.size() - pos);
    if (x == nullptr) return std::string_view::npos;
    const size_t at = static_cast<size_t>(static_cast<const char*>(x) - hay.data());
    const size_t start = at - anchor;
    if (start + lit.size() <= hay.size() && memcmp(hay.data() + start, lit.data(), lit.size()) == 0) return start;
    pos = at + 1;
  }
  return std::string_view::npos;
}

// The compiled expression of one call, and how it looks for lines.
struct LineSearcher {
  std::unique_ptr<RE2> line_re;
  std::unique_ptr<RE2> buffer_re;  // null: test line by line
  std::optional<std::string> literal;
  size_t anchor = 0;  // in `literal`, for a case-sensitive search
  bool case_sensitive = false;

  // Appends the start offsets of the matching lines of `data` (split at
  // "\n"; a final line break yields one last empty line), at most `cap`.
  void Find(std::string_view data, int64_t cap, std::vector<size_t>& hits) const {
    auto line_end = [&](size_t b) {
      size_t e = data.find('\n', b);
      return e == std::string_view::npos ? data.size() : e;
    };
    auto line_start = [&](size_t at, size_t floor) -> size_t {
      if (at <= floor) return floor;
      const void* nl = memrchr(data.data() + floor, '\n', at - floor);
      return nl == nullptr ? floor : static_cast<size_t>(static_cast<const char*>(nl) - data.data()) + 1;
    };
    size_t pos = 0;
    while (static_cast<int64_t>(hits.size()) < cap) {
      size_t b = pos;
      if (literal) {
        size_t at = case_sensitive ? FindLiteral(data, pos, *literal, anchor) : FindFolded(data, pos, *literal);
        if (at == std::string_view::npos) break;
        b = line_start(at, pos);
      } else if (buffer_re) {
        re2::StringPiece input(data.data(), data.size());
        re2::StringPiece m;
        if (!buffer_re->Match(input, pos, data.size(), RE2::UNANCHORED, &m, 1)) break;
        b = line_start(static_cast<size_t>(m.data() - data.data()), pos);
      }
      size_t e = line_end(b);
      if (RE2::PartialMatch(re2::StringPiece(data.data() + b, e - b), *line_re)) hits.push_back(b);
      if (e >= data.size()) break;
      pos = e + 1;
    }
  }
};

Result<std::shared_ptr<LineSearcher>> Compile(const GrepOptions& o) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto s = std::make_shared<LineSearcher>();
  const std::string prefix = o.case_sensitive ? "" : "(?i)";
  s->line_re = std::make_unique<RE2>(prefix + o.pattern, opts);
  if (!s->line_re->ok()) return Failf("invalid regex pattern: {}", RegexError(*s->line_re));
  s->case_sensitive = o.case_sensitive;
  s->literal = RequiredLiteral(o.pattern, o.case_sensitive);
  if (s->literal) s->anchor = AnchorOf(*s->literal);
  // \A and \z (and a pattern that turns multi-line mode off) mean something
  // else in a whole buffer than in one line: such patterns test line by line.
  const bool per_line_only = o.pattern.find("\\A") != std::string::npos ||
                             o.pattern.find("\\z") != std::string::npos || o.pattern.find("-m") != std::string::npos;
  if (!s->literal && !per_line_only) {
    auto b = std::make_unique<RE2>("(?m)" + prefix + "(?:" + o.pattern + ")", opts);
    if (b->ok()) s->buffer_re = std::move(b);
  }
  return s;
}

// The hits of one file's content.
bool SearchContent(const LineSearcher& s, const GrepOptions& o, std::string_view data, FileHits& h) {
  std::vector<size_t> hits;
  s.Find(data, TakeCap(o), hits);
  if (hits.empty()) return false;
  std::vector<size_t> starts{0};
  for (size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1)) starts.push_back(i + 1);
  const int64_t n = static_cast<int64_t>(starts.size());
  size_t li = 0;
  for (size_t hit : hits) {
    while (li + 1 < starts.size() && starts[li + 1] <= hit) ++li;
    const int64_t idx = static_cast<int64_t>(li);
    auto w = Window(idx, n, o);
    h.matches.push_back(idx);
    h.windows.push_back(w);
    for (int64_t k = std::max(w.first, h.lines.empty() ? w.first : h.lines.back().first + 1); k < w.second; ++k) {
      size_t b = starts[static_cast<size_t>(k)];
      size_t e = k + 1 < n ? starts[static_cast<size_t>(k + 1)] - 1 : data.size();
      h.lines.emplace_back(k, ShownLine(data.substr(b, e - b)));
    }
  }
  return true;
}

// Builds the answer from the files' hits taken in file-list order.
class Answer {
 public:
  explicit Answer(const GrepOptions& o) : o_(o), cap_(TakeCap(o)) {}
  bool full() const { return taken_ >= cap_; }
  void Searched() { ++searched_; }
  void Add(const std::string& path, const FileHits& h) {
    if (h.matches.empty() || full()) return;
    if (taken_ > 0) body_ += "\n";
    auto out = std::back_inserter(body_);
    fmt::format_to(out, "📄 {}:\n", path);
    std::set<std::pair<int64_t, int64_t>> printed;
    for (size_t j = 0; j < h.matches.size() && !full(); ++j) {
      ++taken_;
      if (!printed.insert(h.windows[j]).second) continue;
      auto it = std::lower_bound(h.lines.begin(), h.lines.end(), h.windows[j].first,
                                 [](const auto& l, int64_t k) { return l.first < k; });
      for (int64_t k = h.windows[j].first; k < h.windows[j].second; ++k) {
        while (it != h.lines.end() && it->first < k) ++it;
        std::string_view text = it != h.lines.end() && it->first == k ? std::string_view(it->second) : std::string_view();
        fmt::format_to(out, "{} {:4d}: {}\n", k == h.matches[j] ? ">>>" : "   ", k + 1, text);
      }
    }
  }
  void SetSearched(int64_t n) { searched_ = n; }
  std::string Text(bool rg_available) const {
    const std::string tip = rg_available ? "" : kInstallTip;
    if (taken_ == 0) {
      return fmt::format("❌ No matches found for '{}'{} in {} files{}", o_.pattern, CaseLabel(o_.case_sensitive),
                         searched_, tip);
    }
    std::string out = fmt::format("🔍 Grep results for '{}'{}{} ({} matches in {} files):\n\n", o_.pattern,
                                  CaseLabel(o_.case_sensitive), ContextLabel(o_), taken_, searched_);
    out += body_;
    if (taken_ >= o_.line_limit) out += fmt::format("\n... (showing first {} matches)\n", o_.line_limit);
    out += tip;
    return out;
  }

 private:
  const GrepOptions& o_;
  const int64_t cap_;
  int64_t taken_ = 0;
  int64_t searched_ = 0;
  std::string body_;
};

// Reads a whole regular file into `buf` (reused between files, never
// zero-filled); anything else is refused without reading, so a FIFO or a
// device cannot block the search.
bool ReadRegular(const std::string& path, std::vector<char>& buf, size_t* len) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  size_t want = static_cast<size_t>(st.st_size) + 1;
  if (buf.size() < want) buf.resize(want);
  size_t have = 0;
  for (;;) {
    if (have == buf.size()) buf.resize(buf.size() + 64 * 1024 + buf.size() / 2);
    ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  *len = have;
  return true;
}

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

  Result<Blocks> Run(const Context& ctx, const GrepOptions& o, bool rg_available) {
    auto compiled = Compile(o);
    if (!compiled) return Fail(compiled.error());
    const LineSearcher& searcher = **compiled;
    auto overlay = OverlayFromContext(ctx);
    Answer answer(o);
    {
      TaskGroup workers;
      // Fewer workers search the same list, only slower; none cannot.
      Status started;
      for (int w = 0; w < kSearchWorkers && started; ++w) {
        started = workers.spawn([&] {
          std::vector<char> buf;
          std::vector<const std::string*> claimed;
          std::vector<Slot> results;
          for (;;) {
            // A few files at a time: one lock for all of them.
            size_t first;
            {
              std::unique_lock lk(mu_);
              more_.wait(lk, [&] { return paths_.size() > next_ || closed_ || next_ > last_needed_; });
              if (next_ >= paths_.size() || next_ > last_needed_) return;
              first = next_;
              const size_t avail = std::min(paths_.size(), last_needed_ == SIZE_MAX ? SIZE_MAX : last_needed_ + 1) - first;
              const size_t n = std::clamp<size_t>(avail / kSearchWorkers, 1, kClaim);
              next_ += n;
              claimed.clear();
              // Elements of a deque stay where they are as it grows.
              for (size_t k = 0; k < n; ++k) claimed.push_back(&paths_[first + k]);
            }
            results.assign(claimed.size(), Slot());
            for (size_t k = 0; k < claimed.size(); ++k) {
              Slot& slot = results[k];
              const std::string& path = *claimed[k];
              if (ctx.done() || stopped_.load(std::memory_order_relaxed)) {
                // Cancelled, or the answer filled before this file: not awaited.
              } else if (overlay) {
                if (auto content = overlay->ReadFile(path)) {
                  slot.searched = true;
                  SearchContent(searcher, o, *content, slot.hits);
                }
              } else {
                size_t len = 0;
                if (ReadRegular(path, buf, &len)) {
                  slot.searched = true;
                  SearchContent(searcher, o, std::string_view(buf.data(), len), slot.hits);
                }
              }
              slot.ready = true;
            }
            std::lock_guard lk(mu_);
            const size_t end = first + results.size();
            if (slots_.size() < end) slots_.resize(end);
            for (size_t k = 0; k < results.size(); ++k) slots_[first + k] = std::move(results[k]);
            if (awaited_ >= first && awaited_ < end) done_.notify_one();
          }
        });
        if (!started && w == 0) {
          stopped_ = true;
          return Fail(started.error());
        }
      }
      std::vector<std::pair<Slot, const std::string*>> got;
      for (size_t i = 0; !answer.full();) {
        got.clear();
        {
          std::unique_lock lk(mu_);
          awaited_ = i;
          done_.wait(lk, [&] { return (slots_.size() > i && slots_[i].ready) || (closed_ && i >= paths_.size()); });
          awaited_ = SIZE_MAX;
          // Every result that is in, in order.
          for (; slots_.size() > i && slots_[i].ready; ++i) {
            got.emplace_back(std::move(slots_[i]), &paths_[i]);
            slots_[i] = Slot();
          }
        }
        if (got.empty()) break;
        const size_t base = i - got.size();
        for (size_t k = 0; k < got.size() && !answer.full(); ++k) {
          if (!got[k].first.searched) continue;
          answer.Searched();
          answer.Add(*got[k].second, got[k].first.hits);
          if (answer.full()) {
            std::lock_guard lk(mu_);
            last_needed_ = base + k;
            stopped_ = true;
            more_.notify_all();
          }
        }
      }
    }
    return TextResult(answer.Text(rg_available));
  }

 private:
  struct Slot {
    bool ready = false;
    bool searched = false;
    FileHits hits;
  };
  void Publish(bool close) {
    std::lock_guard lk(mu_);
    for (auto& p : pending_) paths_.push_back(std::move(p));
    pending_.clear();
    closed_ = closed_ || close;
    more_.notify_all();
    // The answer may wait for a file that will never come: the close ends it.
    if (close) done_.notify_all();
  }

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
  std::atomic<bool> stopped_{false};
};

// The hand-off to rg over a list that may still be growing: the walk adds
// files while rg runs over those found so far.
class RgFeed {
 public:
  // Called by the one producer.
  void Add(std::string path, unsigned char type);
  void Close();
  // True once the hand-off has answered: the walk may stop.
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
  std::optional<Blocks> Run(const Context& ctx, const std::string& rg, const GrepOptions& o);

 private:
  std::optional<Blocks> RunSearch(const Context& ctx, const std::string& rg, const GrepOptions& o);
  std::mutex mu_;
  std::condition_variable more_;
  std::deque<std::pair<std::string, unsigned char>> incoming_;
  bool closed_ = false;
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::optional<std::string> ripgrepAvailable() {
  static const std::optional<std::string> found = []() -> std::optional<std::string> {
    auto p = LookPath("rg");
    if (!p) return std::nullopt;
    return *p;
  }();
  return found;
}

std::shared_ptr<Skill> NewGrepContentSkill(log::Logger logger) {
  return std::make_shared<GrepContentSkill>(std::move(logger));
}

std::string GrepContentSkill::Description() const {
  std::string d =
      "Search for text patterns within file contents using grep-like functionality. Supports absolute paths, glob "
      "patterns, directories, and context lines. Respects .gitignore rules. Uses RE2 regex syntax: use | for "
      "alternation (not \\|), use ( ) for grouping (not \\( \\)). Use small context_before/context_after values to "
      "locate matches, and prefer a single follow-up read_symbols or read_file call to view the surrounding code, "
      "rather than requesting large context windows here and separately re-reading the same lines afterward.";
  if (ripgrepAvailable()) {
    d += " Backed by ripgrep (rg) on this machine for faster, more robust searching.";
  } else {
    d += " ripgrep (rg) was not found on PATH; falling back to a built-in RE2 search engine."
         " Install ripgrep for faster searches on large repositories.";
  }
  return d;
}

json GrepContentSkill::Schema() const {
  return json{
      {"type", "object"},
      {"properties",
       {{"pattern", Property("string", "Text pattern or regex to search for")},
        {"file_pattern", Property("string", "File path, glob pattern, or directory to search (e.g., "
                                            "'/work/server/**/*.py', '/work/server/app.py', '*.js')")},
        {"case_sensitive", Property("boolean", "Whether search is case sensitive (default: false)")},
        {"context_before", Property("integer", "Number of lines to show before each match (default: 0)")},
        {"context_after", Property("integer", "Number of lines to show after each match (default: 0)")},
        {"line_limit", Property("integer", "Maximum number of matching lines to return (default: 20)")},
        {"include_ignored", Property("boolean", "Include files normally excluded by .gitignore (default: false). "
                                                "Hard excludes like node_modules and .git always apply.")}}},
      {"required", {"pattern"}}};
}

Result<Blocks> GrepContentSkill::Execute(const Context& ctx, const Args& args) {
  const std::string* pattern = jsonx::FindString(args, "pattern");
  if (pattern == nullptr || pattern->empty()) return Failf("missing or invalid 'pattern' parameter");
  const std::string* fp_p = jsonx::FindString(args, "file_pattern");
  const std::string file_pattern = fp_p != nullptr ? *fp_p : "*";
  GrepOptions o;
  o.pattern = *pattern;
  o.case_sensitive = GetBool(args, "case_sensitive");
  o.context_before = getIntParam(args, "context_before", 0);
  o.context_after = getIntParam(args, "context_after", 0);
  o.line_limit = getIntParam(args, "line_limit", 20);
  const bool include_ignored = GetBool(args, "include_ignored");
  logger_.info("Executing grep", {log::F("pattern", o.pattern), log::F("file_pattern", file_pattern),
                                  log::F("case_sensitive", o.case_sensitive),
                                  log::F("context_before", o.context_before),
                                  log::F("context_after", o.context_after), log::F("line_limit", o.line_limit)});

  auto overlay = OverlayFromContext(ctx);
  // Paths are found in the mission's view: links there stay in it.
  const auto view = ViewFromContext(ctx);
  const fs::View* view_p = view ? &*view : nullptr;
  std::string base;
  Error cwd_err;
  bool have_base = true;
  if (overlay) {
    base = overlay->BaseDir;
  } else if (auto wd = path::Getwd()) {
    base = *wd;
  } else {
    cwd_err = wd.error();
    have_base = false;
  }
  auto checker = NewGitignoreChecker(have_base ? base : ".");
  auto need_base = [&](const char* what) -> Result<std::string> {
    if (!have_base) {
      return Fail(cwd_err.rewrap(fmt::format("{} {} requires a working directory, but cwd is unavailable: {}", what,
                                             gotext::Quote(file_pattern), cwd_err.message())));
    }
    return base;
  };

  // The search (the hand-off to rg, else the built-in one) runs while the
  // files are collected; a hand-off that does not answer leaves the whole
  // list to the built-in search.
  auto rg = ripgrepAvailable();
  const bool stream = overlay || !rg;
  FileList files;
  SearchFeed feed;
  std::optional<Result<Blocks>> streamed;
  RgFeed rg_feed;
  std::optional<Blocks> handed;
  TaskGroup search;
  struct Closer {
    SearchFeed& f;
    ~Closer() { f.Close(); }  // before `search` is joined, on every return
  } closer{feed};
  struct RgCloser {
    RgFeed& f;
    ~RgCloser() { f.Close(); }
  } rg_closer{rg_feed};
  Status searching = stream ? search.spawn([&] { streamed = feed.Run(ctx, o, rg.has_value()); })
                            : search.spawn([&] { handed = rg_feed.Run(ctx, *rg, o); });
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

  const bool is_glob = containsGlob(file_pattern);
  if (file_pattern != "*" && is_glob) {
    std::string joined = file_pattern;
    if (file_pattern.empty() || file_pattern[0] != '/') {
      auto b = need_base("relative glob");
      if (!b) return Fail(b.error());
      joined = *b + "/" + file_pattern;
    }
    const std::string resolved = ResolvePath(ctx, joined);
    if (auto st = CheckReadable(GlobBaseDir(resolved)); !st) return Fail(st.error());
    auto listed = GlobWalkFiltered(resolved, *checker, include_ignored, ctx, view_p);
    if (listed) {
      for (auto& p : *listed) add(std::move(p), DT_UNKNOWN);
    } else if (listed.error().message().rfind("pattern ", 0) == 0) {
      return Fail(Wrap(listed.error(), "file_pattern " + gotext::Quote(file_pattern)));  // a bound, not a typo
    }
  } else if (file_pattern != "*") {
    std::string joined = file_pattern;
    if (file_pattern.empty() || file_pattern[0] != '/') {
      auto b = need_base("relative path");
      if (!b) return Fail(b.error());
      joined = path::Join(*b, file_pattern);
    }
    std::string target = ResolvePath(ctx, joined);
    if (auto readable = CheckReadable(target); !readable) return Fail(readable.error());
    auto st = view ? view->Stat(target) : fs::Stat(target);
    if (st && S_ISDIR(st->st_mode)) {
      WalkFiles(ctx, target, *checker, include_ignored, [](std::string_view) { return true; }, add, view_p);
    } else if (st) {
      add(target, S_ISREG(st->st_mode) ? DT_REG : DT_UNKNOWN);  // named explicitly: searched whatever the ignore rules say
    }
  }
  if (collected == 0) {
    auto b = need_base("pattern");
    if (!b) return Fail(b.error());
    const NamePattern name(file_pattern);
    const bool all = file_pattern == "*";
    const std::string root = ResolvePath(ctx, *b);
    if (auto readable = CheckReadable(root); !readable) return Fail(readable.error());
    WalkFiles(ctx, root, *checker, include_ignored,
              [&](std::string_view n) { return all || name.Match(n); }, add, view_p);
  }
  feed.Close();
  rg_feed.Close();
  search.wait();
  // A walk or search cut short by the end of the call answers nothing partial.
  if (ctx.done()) return Fail(ctx.err());
  if (collected == 0) return TextResult(fmt::format("❌ No files match pattern '{}'", file_pattern));
  if (stream) return std::move(*streamed);
  if (handed) return std::move(*handed);
  return builtinSearch(ctx, files, o, rg.has_value());
}

Result<Blocks> builtinSearch(const Context& ctx, const FileList& files, const GrepOptions& o, bool rg_available) {
  SearchFeed feed;
  for (const auto& p : files.paths) feed.Add(p);
  feed.Close();
  return feed.Run(ctx, o, rg_available);
}

namespace {

// The expression as rg must read it to select the same lines as RE2 does:
// RE2's \d, \w, \s and \b are ASCII, rg's are Unicode, so they are spelled
// out; what rg would read otherwise (nested classes and their set
// operations, \Q...\E, \C) keeps the search built in (nullopt).
std::optional<std::string> ForRipgrep(std::string_view p) {
  static const char kSpace[] = "\\t\\n\\f\\r\\x20";
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return std::nullopt;
      char e = p[++i];
      if (e == 'Q' || e == 'C') return std::nullopt;
      if (in_class) {
        if (e == 'd') {
          out += "0-9";
        } else if (e == 'w') {
          out += "0-9A-Za-z_";
        } else if (e == 's') {
          out += kSpace;
        } else if (e == 'D' || e == 'W' || e == 'S') {
          return std::nullopt;
        } else {
          out += c;
          out += e;
        }
      } else if (e == 'd' || e == 'D' || e == 'w' || e == 'W' || e == 'b' || e == 'B') {
        out += "(?-u:\\";
        out += e;
        out += ")";
      } else if (e == 's') {
        out += std::string("[") + kSpace + "]";
      } else if (e == 'S') {
        out += std::string("[^") + kSpace + "]";
      } else {
        out += c;
        out += e;
      }
      continue;
    }
    if (in_class) {
      if (c == ']') {
        in_class = false;
      } else if (c == '[') {
        if (i + 1 < p.size() && p[i + 1] == ':') {
          size_t close = p.find(":]", i + 2);
          if (close == std::string_view::npos) return std::nullopt;
          out.append(p.substr(i, close + 2 - i));
          i = close + 1;
          continue;
        }
        return std::nullopt;
      } else if ((c == '&' || c == '-' || c == '~') && i + 1 < p.size() && p[i + 1] == c) {
        return std::nullopt;
      }
      out += c;
      continue;
    }
    out += c;
    if (c == '[') {
      in_class = true;
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
    }
  }
  return out;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string Base64Decode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = Base64Value(c);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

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
        if (!String(&r.type)) return false;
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
  void Ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
  }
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
    if (!String(&decoded)) return false;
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
        if (!String(&out)) return false;
        *has = true;
        return true;
      }
      if (k == "bytes") {
        std::string v;
        if (!String(&v)) return false;
        out = Base64Decode(v);
        *has = true;
        return true;
      }
      return Skip();
    });
  }
  static void PutUtf8(std::string& o, uint32_t c) {
    if (c < 0x80) {
      o += static_cast<char>(c);
    } else if (c < 0x800) {
      o += static_cast<char>(0xC0 | (c >> 6));
      o += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      o += static_cast<char>(0xE0 | (c >> 12));
      o += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      o += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      o += static_cast<char>(0xF0 | (c >> 18));
      o += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      o += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      o += static_cast<char>(0x80 | (c & 0x3F));
    }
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
  // A string; `out` null skips it.
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    for (;;) {
      size_t j = i_;
      while (j < s_.size() && s_[j] != '"' && s_[j] != '\\') ++j;
      if (j >= s_.size()) return false;
      if (out != nullptr) out->append(s_.substr(i_, j - i_));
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
          if (out != nullptr) PutUtf8(*out, v);
          continue;
        }
        default: return false;
      }
      if (out != nullptr) *out += c;
    }
  }
  bool Skip(int depth = 0) {
    if (depth > 64) return false;
    Ws();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '"') return String(nullptr);
    if (c == '{') {
      return Object([&](std::string_view) { return Skip(depth + 1); });
    }
    if (c == '[') {
      ++i_;
      if (Eat(']')) return true;
      for (;;) {
        if (!Skip(depth + 1)) return false;
        if (Eat(']')) return true;
        if (!Eat(',')) return false;
      }
    }
    // A number or a literal.
    size_t j = i_;
    while (j < s_.size() && s_[j] != ',' && s_[j] != '}' && s_[j] != ']' && s_[j] != ' ') ++j;
    if (j == i_) return false;
    i_ = j;
    return true;
  }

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
  RgRunReader(const std::deque<std::string>& handed, size_t first, size_t last, const GrepOptions& o)
      : handed_(handed), first_(first), o_(o), hits_(last - first) {
    for (size_t k = first; k < last; ++k) where_[handed[k]].push_back(k);
  }

  // False when the records do not fit the files handed over.
  bool Line(std::string_view line) {
    RgRecord& rec = rec_;
    if (!RgJSON(line).Record(rec)) return true;  // undecodable: skipped
    if (rec.type == "begin") {
      if (!Finish() || !rec.has_path) return false;
      auto it = where_.find(rec.path);
      if (it == where_.end() || it->second.empty()) return false;
      idx_ = it->second.front();
      it->second.pop_front();
      open_ = true;
      return true;
    }
    if (rec.type == "end") return Finish();
    if (rec.type != "match" && rec.type != "context") return true;
    if (!open_ || !rec.has_lines || !rec.line_number) return false;
    const int64_t ln = *rec.line_number;
    // rg prints a file's lines once each, in order.
    if (!seen_.empty() && ln <= seen_.back().ln) return false;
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
    return true;
  }

  // Ends the last file; false when the records did not fit.
  bool Close() { return Finish(); }
  // The hits of handed file `k` (empty when rg printed nothing of it).
  const FileHits& hits(size_t k) const { return hits_[k - first_]; }

 private:
  // A line rg printed: its number, its shown text, and whether a line
  // break ended it.
  struct Seen {
    int64_t ln;
    std::string shown;
    bool newline;
  };

  // The first seen line numbered `ln` or after.
  std::vector<Seen>::iterator From(int64_t ln) {
    return std::lower_bound(seen_.begin(), seen_.end(), ln, [](const Seen& s, int64_t v) { return s.ln < v; });
  }

  bool Finish() {
    if (!open_) return true;
    open_ = false;
    FileHits& h = hits_[idx_ - first_];
    for (int64_t idx : matches_) {
      // The built-in line count is known only where a window reaches past
      // the last line rg printed: the end of the run of lines printed from
      // the match on.
      auto run = From(idx + 1);
      if (run == seen_.end() || run->ln != idx + 1) return false;
      const int64_t last_wanted = SatAdd(idx, SatAdd(o_.context_after, 1));
      while (run + 1 != seen_.end() && run->ln < last_wanted && run[1].ln == run->ln + 1) ++run;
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
    matches_.clear();
    seen_.clear();
    full_ = false;
    return true;
  }

  const std::deque<std::string>& handed_;  // the regular files handed over, in order
  const size_t first_;
  const GrepOptions& o_;
  std::vector<FileHits> hits_;  // by handed index - first_
  // Where each path of the run stands in `handed_` (elements of a deque
  // stay where they are as it grows).
  std::unordered_map<std::string_view, std::deque<size_t>> where_;
  size_t idx_ = 0;  // the open file's handed index
  bool open_ = false;
  bool full_ = false;
  int64_t stop_after_ = 0;
  std::vector<int64_t> matches_;
  std::vector<Seen> seen_;  // in line order
  RgRecord rec_;
};

// One rg run over a slice [first, last) of the handed files.
struct RgRun {
  std::shared_ptr<Process> proc;
  size_t first = 0, last = 0;
  std::unique_ptr<RgRunReader> reader;
  std::string partial;  // a line not yet ended
  std::string err;
  bool out_open = true, err_open = true;
  bool complete = false;  // ended cleanly, every record read
};

}  // namespace

std::optional<Blocks> RgFeed::Run(const Context& ctx, const std::string& rg, const GrepOptions& o) {
  auto answer = RunSearch(ctx, rg, o);
  if (answer) stopped_ = true;
  return answer;
}

void RgFeed::Add(std::string path, unsigned char type) {
  std::lock_guard lk(mu_);
  incoming_.emplace_back(std::move(path), type);
  if ((incoming_.size() & 31) == 1) more_.notify_all();
}

void RgFeed::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  more_.notify_all();
}

std::optional<Blocks> RgFeed::RunSearch(const Context& ctx, const std::string& rg, const GrepOptions& o) {
  // Only what rg reads exactly as the built-in search does is handed over.
  if (o.context_before < 0 || o.context_after < 0 || o.line_limit < 1) return std::nullopt;
  auto compiled = Compile(o);
  if (!compiled) return std::nullopt;
  // A pattern that matches an empty line also matches the empty last line
  // after a final line break, which rg does not see.
  if (RE2::PartialMatch("", *(*compiled)->line_re)) return std::nullopt;
  auto rg_pattern = ForRipgrep(o.pattern);
  if (!rg_pattern) return std::nullopt;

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
    argv.push_back(std::to_string(o.context_before));
  }
  if (o.context_after > 0) {
    argv.push_back("-A");
    argv.push_back(std::to_string(o.context_after));
  }
  argv.push_back("-e");
  argv.push_back(*rg_pattern);
  argv.push_back("--");

  // The files go as arguments, in runs under the argument limit, formed as
  // the walk finds them; each run searches its files on rg's own threads
  // and is read as its output comes, and the runs' hits join the answer in
  // list order once each run has ended. The first runs are small, so a
  // search that fills its answer early ends early; the later ones large,
  // so that few processes start.
  std::deque<std::string> handed;                                // only this thread
  std::deque<std::pair<std::string, unsigned char>> unchecked;  // taken from the walk
  std::deque<std::string> ready;                                 // regular, not yet handed
  bool all_in = false;
  size_t want = kRgFirstBatch;
  std::deque<RgRun> runs;
  std::mutex procs_mu;  // the cancel callback runs on the cancelling thread
  bool failed = false;
  auto take = [&] {
    {
      std::lock_guard lk(mu_);
      for (auto& f : incoming_) unchecked.push_back(std::move(f));
      incoming_.clear();
      all_in = closed_;
    }
    // Only regular files are handed over: rg would block on a FIFO.
    for (auto& [p, type] : unchecked) {
      struct stat st;
      if (type == DT_REG || ((type == DT_UNKNOWN || type == DT_LNK) && stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))) {
        ready.push_back(std::move(p));
      }
    }
    unchecked.clear();
  };
  size_t running = 0;
  auto start_more = [&] {
    take();
    while (!failed && running < kRgParallel && !ready.empty() && (ready.size() >= want || all_in)) {
      ProcessOptions po;
      po.argv = argv;
      const size_t first = handed.size();
      size_t bytes = 0;
      for (size_t n = 0; n < want && !ready.empty() && bytes < arg_budget; ++n) {
        bytes += ready.front().size() + 1 + sizeof(char*);
        po.argv.push_back(ready.front());
        handed.push_back(std::move(ready.front()));
        ready.pop_front();
      }
      want = std::min(want * kRgBatchGrowth, kRgMaxBatch);
      po.out = Stdio::kPipe;
      po.err = Stdio::kPipe;
      po.group = ProcessGroup::kNewGroup;
      auto p = Process::Start(po);
      std::lock_guard lk(procs_mu);
      runs.emplace_back();
      RgRun& run = runs.back();
      run.first = first;
      run.last = handed.size();
      if (!p) {
        failed = true;
        return;
      }
      run.proc = *p;
      run.reader = std::make_unique<RgRunReader>(handed, run.first, run.last, o);
      ++running;
      // A larger pipe lets a run go on while this thread reads the others.
      ::fcntl((*p)->stdout_fd(), F_SETPIPE_SZ, static_cast<int>(kRgPipeSize));
    }
  };
  auto kill_all = [&] {
    std::lock_guard lk(procs_mu);
    for (auto& r : runs) {
      if (r.proc) r.proc->SignalGroup(SIGKILL);  // safe on an ended run
    }
  };
  CancelRegistration on_cancel = ctx.on_cancel(kill_all);

  // Feeds whole lines of `data` to the run's reader; keeps a partial one.
  auto feed = [&](RgRun& r, std::string_view data) {
    for (;;) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        r.partial.append(data);
        if (r.partial.size() > kRgMaxLine) failed = true;
        return;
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
      if (!ok) {
        failed = true;
        return;
      }
    }
  };
  // A run whose streams have both ended: only a clean one with nothing on
  // standard error (an unreadable file, a refused pattern) counts.
  auto end_run = [&](RgRun& r) {
    int st = r.proc->Wait();
    --running;
    if (!WIFEXITED(st) || (WEXITSTATUS(st) != 0 && WEXITSTATUS(st) != 1) || !r.err.empty()) {
      failed = true;
      return;
    }
    if (!r.partial.empty()) {
      std::string last = std::move(r.partial);
      r.partial.clear();
      if (!r.reader->Line(last)) failed = true;
    }
    if (!failed && !r.reader->Close()) failed = true;
    r.complete = !failed;
  };

  Answer answer(o);
  size_t assembled = 0;   // the first run not yet in the answer
  size_t full_at = SIZE_MAX;  // the handed file that filled the answer
  // Takes the ended runs, in order, into the answer.
  auto assemble = [&] {
    for (; assembled < runs.size() && runs[assembled].complete && full_at == SIZE_MAX; ++assembled) {
      RgRun& r = runs[assembled];
      for (size_t k = r.first; k < r.last; ++k) {
        answer.Add(handed[k], r.reader->hits(k));
        if (answer.full()) {
          full_at = k;
          stopped_ = true;  // the walk may stop
          break;
        }
      }
      r.reader.reset();
    }
  };

  std::vector<char> buf(kRgReadChunk);
  start_more();
  while (!failed && full_at == SIZE_MAX && !ctx.done()) {
    if (running == 0) {
      if (all_in && ready.empty()) break;  // every file was handed over and read
      {
        std::unique_lock lk(mu_);
        more_.wait_for(lk, std::chrono::milliseconds(kRgPollMillis), [&] { return !incoming_.empty() || closed_; });
      }
      start_more();
      continue;
    }
    std::vector<pollfd> fds;
    std::vector<std::pair<size_t, bool>> who;  // run, is stdout
    for (size_t k = assembled; k < runs.size(); ++k) {
      RgRun& r = runs[k];
      if (r.out_open) {
        fds.push_back({r.proc->stdout_fd(), POLLIN, 0});
        who.emplace_back(k, true);
      }
      if (r.err_open) {
        fds.push_back({r.proc->stderr_fd(), POLLIN, 0});
        who.emplace_back(k, false);
      }
    }
    // While the walk goes on, its files are looked at often, so that the
    // next run starts as soon as it can.
    int rc = ::poll(fds.data(), fds.size(), all_in ? kRgPollMillis : kRgWalkPollMillis);
    if (rc < 0 && errno != EINTR) {
      failed = true;
      break;
    }
    for (size_t f = 0; f < fds.size() && !failed; ++f) {
      if (fds[f].revents == 0) continue;
      RgRun& r = runs[who[f].first];
      const bool is_out = who[f].second;
      ssize_t n = ::read(fds[f].fd, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        if (is_out) {
          r.out_open = false;
          r.proc->CloseStdout();
        } else {
          r.err_open = false;
          r.proc->CloseStderr();
        }
        if (!r.out_open && !r.err_open) end_run(r);
        continue;
      }
      std::string_view data(buf.data(), static_cast<size_t>(n));
      if (!is_out) {
        if (r.err.size() < kRgMaxLine) r.err.append(data);
      } else {
        feed(r, data);
      }
    }
    assemble();
    if (!failed && full_at == SIZE_MAX) start_more();
  }
  kill_all();
  for (auto& r : runs) {
    if (r.proc) r.proc->Wait();  // at once for an ended run
  }
  on_cancel.reset();
  if (failed || (full_at == SIZE_MAX && ctx.done())) return std::nullopt;
  // Every file counts up to the one that filled the answer, as the
  // built-in search counts them.
  answer.SetSearched(static_cast<int64_t>(full_at == SIZE_MAX ? handed.size() : full_at + 1));
  return TextResult(answer.Text(true));
}

std::optional<Blocks> searchWithRipgrep(const Context& ctx, const std::string& rg, const FileList& files,
                                        const GrepOptions& o) {
  RgFeed feed;
  for (size_t i = 0; i < files.size(); ++i) feed.Add(files.paths[i], files.types[i]);
  feed.Close();
  return feed.Run(ctx, rg, o);
}

}  // namespace ferrow::skills
