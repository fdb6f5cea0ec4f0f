#include "skills/patch.h"

#include <algorithm>
#include <unordered_map>

#include "base/path.h"
#include "base/text.h"
#include "base/edit_lock.h"
#include "skills/edit_view.h"
#include "skills/fuzzy.h"
#include "skills/go_syntax.h"
#include "treesitter/symbols.h"

namespace ferrow::skills {
namespace {

// How far from its declared line a hunk is looked for.
constexpr int64_t kRelocateRadius = 20;
// Lines of this length or longer end the parse, like the line reader of the
// original system.
constexpr size_t kMaxDiffLine = 65536;
// The report holds at most this many bytes.
constexpr size_t kMaxAnswerBytes = size_t{4} << 20;

// The section of the diff for one file.
struct filePatch {
  std::vector<std::string> lines;  // hunk headers and change lines, without line ends
  bool isNewFile = false;          // old side is /dev/null
  bool isDeletedFile = false;      // new side is /dev/null
};

struct parsedDiff {
  std::vector<std::string> order;  // section paths in the order they first appear
  std::unordered_map<std::string, filePatch> files;
};

struct hunk {
  int64_t oldStart = 0, oldCount = 0, newStart = 0, newCount = 0;
  std::vector<std::string_view> changes;  // each begins with ' ', '+' or '-'
  // "\ No newline at end of file" after the old side's / the new side's last
  // line: the hunk then ends at the end of the file, and the side's last line
  // has no line feed. Without a marker the end of the file is left as it is.
  bool oldNoNewline = false, newNoNewline = false;
  bool atEnd() const { return oldNoNewline || newNoNewline; }
};

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string headerPath(std::string_view line) {
  std::string_view rest = line.substr(4);
  rest = rest.substr(0, rest.find('\t'));
  return std::string(TrimUnicodeSpace(rest));
}

std::string stripPrefixes(std::string p) {
  if (startsWith(p, "a/")) p.erase(0, 2);
  if (startsWith(p, "b/")) p.erase(0, 2);
  return p;
}

bool isChangeLine(std::string_view l) { return !l.empty() && (l[0] == ' ' || l[0] == '+' || l[0] == '-'); }

// Parses "@@ -a[,b] +c[,d] @@..." (text after the closing "@@" ignored).
bool parseHunkHeader(std::string_view l, int64_t nums[4]) {
  size_t i = 0;
  auto lit = [&](std::string_view s) {
    if (l.substr(i, s.size()) != s) return false;
    i += s.size();
    return true;
  };
  auto num = [&](int64_t* out) {
    size_t b = i;
    while (i < l.size() && l[i] >= '0' && l[i] <= '9') ++i;
    if (i == b) return false;
    long long v;
    // Numbers beyond 2^62 cannot name a line and would overflow the window arithmetic.
    if (!text::ParseInt64(l.substr(b, i - b), &v) || v > (1LL << 62)) return false;
    *out = v;
    return true;
  };
  nums[1] = nums[3] = 1;
  if (!lit("@@ -") || !num(&nums[0])) return false;
  if (lit(",") && !num(&nums[1])) return false;
  if (!lit(" +") || !num(&nums[2])) return false;
  if (lit(",") && !num(&nums[3])) return false;
  return lit(" @@");
}

bool isNoNewlineMarker(std::string_view l) { return !l.empty() && l[0] == '\\'; }

// The line that begins at `pos` of `text` (its carriage return removed)
// and where the next one begins.
std::string_view lineAt(std::string_view text, size_t* pos) {
  size_t nl = text.find('\n', *pos);
  size_t end = nl == std::string_view::npos ? text.size() : nl;
  std::string_view line = text.substr(*pos, end - *pos);
  *pos = nl == std::string_view::npos ? text.size() : nl + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// A line that begins with "--- " or "+++ " is a file header only between
// hunks: while the line counts of the current hunk's header are not used up
// it is a removed line beginning with "-- " or an added one beginning with
// "++ " (SQL and Lua comments, signature separators). Counts only decide
// where a hunk's lines may end; hunk lines beyond them are still taken, as
// diffs with miscounted headers always were. One exception: a "--- " line
// followed by a "+++ " line and a "@@" line is the next file's header even
// while the counts are not used up (a header that over-counts, with no
// "diff" line between the files), unless the pair uses them up exactly.
Result<parsedDiff> parseUnifiedDiff(std::string_view text) {
  parsedDiff d;
  std::string oldPath;
  bool newFile = false;
  std::optional<std::string> current;
  std::vector<std::string> collected;
  auto flush = [&] {
    if (!current || collected.empty()) return;
    auto& fp = d.files[*current];
    for (auto& l : collected) fp.lines.push_back(std::move(l));
    collected.clear();
  };
  int64_t oldLeft = 0, newLeft = 0;  // lines the current hunk's header still announces
  auto startsNextFile = [&](std::string_view line, size_t next) {
    if (!startsWith(line, "--- ") || (oldLeft == 1 && newLeft == 1)) return false;
    if (next >= text.size() || !startsWith(lineAt(text, &next), "+++ ")) return false;
    return next < text.size() && startsWith(lineAt(text, &next), "@@");
  };
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    std::string_view line = lineAt(text, &pos);
    const size_t rawLength = pos - start - (text[pos - 1] == '\n' ? 1 : 0);  // carriage return counted
    if (rawLength >= kMaxDiffLine) return Failf("bufio.Scanner: token too long");

    if (oldLeft > 0 || newLeft > 0) {
      if (isChangeLine(line) && !startsNextFile(line, pos)) {
        if (current) collected.emplace_back(line);
        if (line[0] != '+') --oldLeft;
        if (line[0] != '-') --newLeft;
        continue;
      }
      // Any other text but a marker or a blank line ends the hunk early.
      if (!line.empty() && !isNoNewlineMarker(line)) oldLeft = newLeft = 0;
    }
    if (startsWith(line, "--- ")) {
      flush();
      oldPath = headerPath(line);
      newFile = endsWith(oldPath, "/dev/null");
      oldPath = stripPrefixes(std::move(oldPath));
    } else if (startsWith(line, "+++ ")) {
      std::string newPath = headerPath(line);
      bool deleted = endsWith(newPath, "/dev/null");
      newPath = stripPrefixes(std::move(newPath));
      current = deleted ? oldPath : newPath;
      if (!d.files.contains(*current)) {
        d.order.push_back(*current);
        d.files[*current] = filePatch{{}, newFile, deleted};
      }
    } else if (startsWith(line, "@@")) {
      if (current) collected.emplace_back(line);
      int64_t n[4];
      oldLeft = newLeft = 0;
      if (parseHunkHeader(line, n)) {
        oldLeft = n[1];
        newLeft = n[3];
      }
    } else if (isChangeLine(line) || isNoNewlineMarker(line)) {
      if (current) collected.emplace_back(line);
    }
  }
  flush();
  return d;
}

Result<std::vector<hunk>> parseHunks(const std::vector<std::string>& lines) {
  std::vector<hunk> out;
  std::optional<hunk> cur;
  for (const auto& l : lines) {
    if (startsWith(l, "@@")) {
      if (cur && !cur->changes.empty()) out.push_back(std::move(*cur));
      int64_t n[4];
      if (!parseHunkHeader(l, n)) {
        const std::string_view shown = text::CutUTF8(l, kQuotedLineBytes);
        return Failf("invalid hunk header: {}{}", shown, text::CutMark(l, shown));
      }
      hunk h;
      h.oldCount = n[1];
      h.oldStart = h.oldCount == 0 ? n[0] : n[0] - 1;  // 0,0 inserts at the top; 5,0 after line 5
      h.newStart = n[2] - 1;
      h.newCount = n[3];
      cur = std::move(h);
    } else if (cur && isChangeLine(l)) {
      cur->changes.push_back(l);
    } else if (cur && isNoNewlineMarker(l) && !cur->changes.empty()) {
      char side = cur->changes.back()[0];
      if (side != '+') cur->oldNoNewline = true;
      if (side != '-') cur->newNoNewline = true;
    }
  }
  if (cur && !cur->changes.empty()) out.push_back(std::move(*cur));
  return out;
}

std::vector<std::string_view> hunkBeforeLines(const hunk& h) {
  std::vector<std::string_view> out;
  for (auto c : h.changes)
    if (c[0] != '+') out.push_back(c.substr(1));
  return out;
}
std::vector<std::string_view> hunkAfterLines(const hunk& h) {
  std::vector<std::string_view> out;
  for (auto c : h.changes)
    if (c[0] != '-') out.push_back(c.substr(1));
  return out;
}
bool hunkHasAdditions(const hunk& h) {
  return std::any_of(h.changes.begin(), h.changes.end(), [](auto c) { return c[0] == '+'; });
}

// The old text's lines, reached through the start of every 64th line: a
// line is found by scanning at most 63 line feeds, and the index costs at
// most an eighth of a byte per line, where a list of the lines would cost
// 16 bytes a line (a file of empty lines would take 16 times its size).
class OldLines {
 public:
  explicit OldLines(std::string_view text) : text_(text) {
    starts_.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) / kStride + 1);
    starts_.push_back(0);
    int64_t n = 1;
    for (size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
      if (n % kStride == 0) starts_.push_back(i + 1);
      ++n;
    }
    count_ = n;
  }
  // Lines split at every line feed (a final one gives a last, empty line).
  int64_t size() const { return count_; }
  std::string_view text() const { return text_; }
  size_t start(int64_t j) const {
    size_t at = starts_[static_cast<size_t>(j / kStride)];
    for (int64_t r = j % kStride; r > 0; --r) at = text_.find('\n', at) + 1;
    return at;
  }
  // Where the line that begins at `start` ends: its line feed, or the end of the text.
  size_t end(size_t start) const { return std::min(text_.find('\n', start), text_.size()); }
  std::string_view line(int64_t j) const {
    const size_t b = start(j);
    return text_.substr(b, end(b) - b);
  }

 private:
  static constexpr int64_t kStride = 64;
  std::string_view text_;
  std::vector<size_t> starts_;
  int64_t count_ = 0;
};

// A line of the file being patched: its text, and its number in the old
// text (-1 for a line the diff brought).
struct LineRef {
  std::string_view text;
  int64_t old = -1;
};

// The file's lines as runs: `count` lines of the old text from `first` on,
// or (first < 0) one line the diff brought. The runs sit in a gap buffer:
// hunks are applied from the last to the first, so each edit happens just
// above the previous one and moving the gap there costs only the runs in
// between. The buffer costs a run per place a hunk touched, whatever the
// file's size; its lines are read from the old text where a hunk looks.
class LineBuffer {
 public:
  explicit LineBuffer(const OldLines& old) : old_(old), total_(old.size()) { tail_.push_back(Run{0, old.size(), {}}); }
  int64_t size() const { return total_; }
  // Whether the last line is empty: the file ends with a line feed.
  bool endsWithNewline() const {
    if (total_ == 0) return false;
    const Run& last = tail_.empty() ? head_.back() : tail_.front();
    return last.first < 0 ? last.added.empty() : old_.line(last.first + last.count - 1).empty();
  }
  // Lines [lo, hi), clamped to the buffer.
  std::vector<LineRef> window(int64_t lo, int64_t hi) {
    lo = std::clamp<int64_t>(lo, 0, total_);
    hi = std::clamp<int64_t>(hi, lo, total_);
    moveGap(lo);
    std::vector<LineRef> out;
    const auto want = static_cast<size_t>(hi - lo);
    out.reserve(want);
    for (auto it = tail_.rbegin(); it != tail_.rend() && out.size() < want; ++it) {
      if (it->first < 0) {
        out.push_back({it->added, -1});
        continue;
      }
      size_t at = old_.start(it->first);
      for (int64_t j = it->first; j < it->first + it->count && out.size() < want; ++j) {
        const size_t e = old_.end(at);
        out.push_back({old_.text().substr(at, e - at), j});
        at = e + 1;
      }
    }
    return out;
  }
  // Replaces lines [from, to) by `with`.
  void replace(int64_t from, int64_t to, const std::vector<LineRef>& with) {
    moveGap(from);
    int64_t drop = to - from;
    total_ -= drop;
    while (drop > 0) {
      Run& r = tail_.back();
      if (r.count <= drop) {
        drop -= r.count;
        tail_.pop_back();
      } else {  // only a run of old lines has more than one
        r.first += drop;
        r.count -= drop;
        drop = 0;
      }
    }
    for (const LineRef& l : with) {
      if (l.old < 0) {
        head_.push_back(Run{-1, 1, l.text});
      } else if (!head_.empty() && head_.back().first >= 0 && head_.back().first + head_.back().count == l.old) {
        ++head_.back().count;
      } else {
        head_.push_back(Run{l.old, 1, {}});
      }
    }
    const auto added = static_cast<int64_t>(with.size());
    headLines_ += added;
    total_ += added;
  }
  // Calls f(text, lastLine, isLast) for every run in order: the run's bytes
  // (an old run's lines with the line feeds between them, as the old text
  // holds them), its last line, and whether the run ends the file.
  template <class F>
  void forEachRun(F&& f) const {
    const size_t n = head_.size() + tail_.size();
    size_t k = 0;
    auto one = [&](const Run& r) {
      const bool last = ++k == n;
      if (r.first < 0) return f(r.added, r.added, last);
      const size_t b = old_.start(r.first);
      const size_t lastStart = r.count == 1 ? b : old_.start(r.first + r.count - 1);
      const size_t e = old_.end(lastStart);
      f(old_.text().substr(b, e - b), old_.text().substr(lastStart, e - lastStart), last);
    };
    for (const Run& r : head_) one(r);
    for (auto it = tail_.rbegin(); it != tail_.rend(); ++it) one(*it);
  }

 private:
  struct Run {
    int64_t first = -1;
    int64_t count = 1;
    std::string_view added;
  };
  // Moves the gap to line `pos` (at most the size), splitting the run that
  // holds it.
  void moveGap(int64_t pos) {
    while (headLines_ > pos) {
      Run& r = head_.back();
      const int64_t begin = headLines_ - r.count;
      if (begin >= pos) {
        tail_.push_back(r);
        head_.pop_back();
        headLines_ = begin;
      } else {
        const int64_t keep = pos - begin;
        tail_.push_back(Run{r.first + keep, r.count - keep, {}});
        r.count = keep;
        headLines_ = pos;
      }
    }
    while (headLines_ < pos) {
      Run& r = tail_.back();
      if (headLines_ + r.count <= pos) {
        head_.push_back(r);
        headLines_ += r.count;
        tail_.pop_back();
      } else {
        const int64_t take = pos - headLines_;
        head_.push_back(Run{r.first, take, {}});
        r.first += take;
        r.count -= take;
        headLines_ = pos;
      }
    }
  }
  const OldLines& old_;
  std::vector<Run> head_;
  std::vector<Run> tail_;  // reversed: its back is the first run after the gap
  int64_t headLines_ = 0;
  int64_t total_ = 0;
};

int64_t satAdd(int64_t a, int64_t b) {
  int64_t r;
  return __builtin_add_overflow(a, b, &r) ? INT64_MAX : r;
}

// The lines around a hunk's declared place: every test and search of the
// hunk looks only there (the relocation radius, and the hunk's length).
// Indexes are the buffer's.
struct Window {
  int64_t lo = 0;
  std::vector<LineRef> refs;
  std::vector<std::string_view> lines;  // the refs' texts, for the searches
  int64_t total = 0;                    // lines in the whole buffer
  bool endsWithNewline = false;
  bool holds(int64_t from, int64_t n) const {
    return from >= lo && from + n <= lo + static_cast<int64_t>(lines.size());
  }
  std::string_view operator[](int64_t i) const { return lines[static_cast<size_t>(i - lo)]; }
};

Window windowFor(LineBuffer& buf, int64_t s0, size_t reach) {
  Window w;
  w.total = buf.size();
  w.endsWithNewline = buf.endsWithNewline();
  w.lo = std::clamp<int64_t>(s0 - kRelocateRadius, 0, w.total);
  const int64_t hi = std::min(w.total, satAdd(satAdd(s0, kRelocateRadius), static_cast<int64_t>(reach) + 1));
  w.refs = buf.window(w.lo, hi);
  w.lines.reserve(w.refs.size());
  for (const auto& r : w.refs) w.lines.push_back(r.text);
  return w;
}

std::vector<FuzzyMatch> near(const Window& w, const std::vector<std::string_view>& pattern, int64_t centre) {
  auto found = seekSequenceNear(w.lines, pattern, centre - w.lo, kRelocateRadius);
  for (auto& f : found) f.StartLine += w.lo;
  return found;
}

using Notes = std::vector<std::string>;

// Whether `len` lines from `start` meet the end of the file the way a side
// with (`noNewline`) or without a marker says: the side's last line is the
// last text of the file, without or with its line feed.
bool meetsEnd(const Window& w, int64_t start, size_t len, bool noNewline) {
  const int64_t end = start + static_cast<int64_t>(len);
  return noNewline ? !w.endsWithNewline && end == w.total : w.endsWithNewline && end == w.total - 1;
}

// The tier a hunk's old lines need at `start`: the loosest tier among its
// lines, each compared at the first tier at which it is equal; none when a
// line matches at no tier or the hunk does not fit there.
std::optional<int> placeCost(const Window& w, const hunk& h, const std::vector<std::string_view>& before,
                             int64_t start) {
  if (start < 0 || start > w.total - static_cast<int64_t>(before.size())) return std::nullopt;
  if (!w.holds(start, static_cast<int64_t>(before.size()))) return std::nullopt;
  if (h.atEnd() && !meetsEnd(w, start, before.size(), h.oldNoNewline)) return std::nullopt;
  int worst = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    auto t = matchLineTier(w[start + static_cast<int64_t>(i)], before[i]);
    if (!t) return std::nullopt;
    worst = std::max(worst, static_cast<int>(*t));
  }
  return worst;
}

// Why the hunk does not apply at `start` when lines may differ up to tier
// `maxTier`: context lines are compared first, then removed lines.
Error mismatchAt(const Window& w, const hunk& h, int64_t start, int maxTier) {
  if (start < 0 || start > w.total) return Errorf("invalid hunk start position: {}", start);
  auto fits = [&](std::string_view fileLine, std::string_view body) {
    auto t = matchLineTier(fileLine, body);
    return t && static_cast<int>(*t) <= maxTier;
  };
  int64_t p = start;
  for (auto c : h.changes) {
    if (c[0] == ' ') {
      if (p >= w.total) return Errorf("context line {} beyond file bounds", p + 1);
      if (!fits(w[p], c.substr(1))) return Errorf("context mismatch at line {}", p + 1);
    }
    if (c[0] != '+') ++p;
  }
  p = start;
  for (auto c : h.changes) {
    if (c[0] == '+') continue;
    if (c[0] == '-') {
      if (p >= w.total) return Errorf("delete line beyond file bounds at {}", p);
      if (!fits(w[p], c.substr(1))) {
        return Errorf("delete mismatch at line {}: expected {}, got {}", p + 1, QuoteLine(c.substr(1)),
                      QuoteLine(w[p]));
      }
    }
    ++p;
  }
  // The lines agree; the end of the file does not (a marker says otherwise).
  return Errorf("context mismatch at line {}", std::max(p, start + 1));
}

// Applies the hunk at a place that placeCost accepted.
void applyAt(LineBuffer& buf, const Window& w, const hunk& h, int64_t start, Notes& notes) {
  std::vector<LineRef> out;
  int64_t p = start;
  for (auto c : h.changes) {
    std::string_view body = c.substr(1);
    if (c[0] == '+') {
      out.push_back({body, -1});
      continue;
    }
    auto tier = matchLineTier(w[p], body);
    if (tier && *tier != FuzzyTier::kExact) notes.push_back(fmt::format("line {} (tier: {})", p + 1, String(*tier)));
    if (c[0] == ' ') out.push_back(w.refs[static_cast<size_t>(p - w.lo)]);  // the file's text, not the hunk's
    ++p;
  }
  if (h.atEnd()) {
    // The file's own end (its last, empty element after a final line feed)
    // goes; the new side's end takes its place.
    if (!h.oldNoNewline) ++p;
    if (!h.newNoNewline) out.push_back({});
  }
  buf.replace(start, p, out);
}

// Whether the hunk has context lines: one without has nothing around its
// change to be found by (an insertion has nothing at all).
bool hasContext(const hunk& h) {
  return std::any_of(h.changes.begin(), h.changes.end(), [](std::string_view c) { return c[0] == ' '; });
}

// Where a hunk goes: its place in the buffer, or none when it is already
// applied; and the window it was placed in.
struct Placement {
  Window w;
  std::optional<int64_t> start;
};

// Places a hunk, strictest first: the exact tier at the expected line, then
// the exact tier elsewhere within the radius, then each looser tier in the
// same order. Several places at the first tier that finds any, none of them
// the expected line, are refused. Only a hunk whose old lines cannot be
// placed at all is taken as already applied, when its new lines stand once,
// exactly, near the expected line. The expected line is the declared one
// moved by `offset` (that of the hunks before it, for a hunk without
// context lines; else 0); notes name the declared line.
Result<Placement> placeHunk(LineBuffer& buf, const hunk& h, int64_t offset, Notes& notes) {
  const auto before = hunkBeforeLines(h);
  const auto after = hunkAfterLines(h);
  const int64_t declared = h.oldStart;
  const int64_t s0 = satAdd(declared, offset);
  Placement out{windowFor(buf, s0, std::max(before.size(), after.size())), std::nullopt};
  const Window& w = out.w;
  const auto declaredCost = placeCost(w, h, before, s0);
  auto placed = [&](int64_t at) -> Result<Placement> {
    out.start = at;
    return std::move(out);
  };
  auto carried = [&] {
    if (offset != 0) {
      notes.push_back(fmt::format("hunk declared at line {} has no context lines: placed {:+d} lines away, with the "
                                  "offset of the hunk before it",
                                  declared + 1, offset));
    }
  };
  if (declaredCost && *declaredCost == 0) {
    carried();
    return placed(s0);
  }
  std::vector<std::pair<int64_t, int>> places;  // start, tier
  if (!before.empty()) {
    const int64_t lo = std::max<int64_t>(0, s0 - kRelocateRadius);
    const int64_t hi = std::min<int64_t>(w.total - static_cast<int64_t>(before.size()), satAdd(s0, kRelocateRadius));
    for (int64_t k = lo; k <= hi; ++k) {
      if (k == s0) continue;
      if (auto c = placeCost(w, h, before, k)) places.emplace_back(k, *c);
    }
  }
  for (int t = 0; t < kFuzzyTierCount; ++t) {
    if (declaredCost && *declaredCost == t) {
      carried();
      return placed(s0);
    }
    std::vector<int64_t> at;
    for (auto [k, c] : places)
      if (c == t) at.push_back(k);
    if (at.size() > 1) {
      Error err = mismatchAt(w, h, s0, declaredCost ? t : kFuzzyTierCount - 1);
      return Fail(err.rewrap(fmt::format("{} (also found {} ambiguous candidate positions within {} lines, refusing "
                                         "to guess)",
                                         err.message(), at.size(), kRelocateRadius)));
    }
    if (at.size() == 1) {
      notes.push_back(fmt::format("hunk declared at line {}, located {:+d} lines away (tier: {})", declared + 1,
                                  at[0] - declared, String(static_cast<FuzzyTier>(t))));
      return placed(at[0]);
    }
  }

  if (hunkHasAdditions(h)) {
    auto found = near(w, after, s0);
    if (found.size() == 1 && found[0].Tier == FuzzyTier::kExact &&
        (!h.atEnd() || meetsEnd(w, found[0].StartLine, after.size(), h.newNoNewline))) {
      notes.push_back(fmt::format("hunk at declared line {}: already applied (skipped)", declared + 1));
      return std::move(out);
    }
  }
  Error err = mismatchAt(w, h, s0, kFuzzyTierCount - 1);
  if (!before.empty()) {
    std::string hint = closestLineHint(w.lines, before[0], s0 - kRelocateRadius - w.lo,
                                       satAdd(s0, kRelocateRadius) - w.lo, w.lo);
    if (!hint.empty()) return Fail(err.rewrap(err.message() + "." + hint));
  }
  return Fail(err);
}

// The offset at which hunk `k` of `hunks` is looked for: 0 for a hunk with
// context lines, which finds its own place; for one without, the offset
// that the hunk before it was placed at (carried on through hunks without
// context, as GNU patch carries it). The hunks are applied from the last,
// so the lines above hunk `k` are still the file's own when it is placed:
// the hunk before it is placed there as it will be, its notes dropped.
// `known` holds the offsets found so far, by hunk.
int64_t carriedOffset(LineBuffer& buf, const std::vector<hunk>& hunks, size_t k,
                      std::vector<std::optional<int64_t>>& known) {
  if (hasContext(hunks[k])) return 0;
  size_t j = k;
  // The nearest hunk above with context, or one whose offset is known.
  while (j > 0 && !known[j - 1] && !hasContext(hunks[j - 1])) --j;
  int64_t offset = 0;
  if (j > 0) {
    if (known[j - 1]) {
      offset = *known[j - 1];
    } else {
      Notes dropped;
      auto p = placeHunk(buf, hunks[j - 1], 0, dropped);
      offset = p && p->start ? *p->start - hunks[j - 1].oldStart : 0;
      known[j - 1] = offset;
    }
  }
  // Those between are placed in turn, each with the offset before it.
  for (; j < k; ++j) {
    Notes dropped;
    auto p = placeHunk(buf, hunks[j], offset, dropped);
    if (p && p->start) offset = *p->start - hunks[j].oldStart;
    known[j] = offset;
  }
  return offset;
}

Status applySingleHunk(LineBuffer& buf, const hunk& h, int64_t offset, Notes& notes) {
  auto p = placeHunk(buf, h, offset, notes);
  if (!p) return Fail(p.error());
  if (p->start) applyAt(buf, p->w, h, *p->start, notes);
  return {};
}

// The new content as pieces that refer to the old text, the diff's lines and
// the line ends below: written with one gathered write, never joined in memory.
struct patched {
  std::vector<std::string_view> parts;
  Notes notes;
};

constexpr std::string_view kLF = "\n";
constexpr std::string_view kCRLF = "\r\n";

Result<patched> applyPatchToText(std::string_view text, const std::vector<std::string>& sectionLines) {
  auto hunks = parseHunks(sectionLines);
  if (!hunks) return Fail(hunks.error());
  if (hunks->empty()) return Failf("no valid hunks found in patch");
  const bool crlf = UsesCRLF(text);
  const OldLines old(text);
  LineBuffer buf(old);
  patched out;
  std::vector<std::optional<int64_t>> offsets(hunks->size());
  for (size_t k = hunks->size(); k-- > 0;) {
    const hunk& h = (*hunks)[k];
    if (auto st = applySingleHunk(buf, h, carriedOffset(buf, *hunks, k, offsets), out.notes); !st) {
      return Fail(Wrap(st.error(), fmt::format("failed to apply hunk at line {}", h.oldStart + 1)));
    }
  }
  const char* tb = text.data();
  const char* te = text.data() + text.size();
  auto inText = [&](std::string_view v) { return v.data() >= tb && v.data() + v.size() <= te; };
  // Consecutive pieces of the old text merge into one, so unchanged runs of
  // lines cost one piece each.
  auto push = [&](std::string_view v) {
    if (v.empty()) return;
    if (!out.parts.empty() && inText(v) && inText(out.parts.back()) &&
        out.parts.back().data() + out.parts.back().size() == v.data()) {
      out.parts.back() = std::string_view(out.parts.back().data(), out.parts.back().size() + v.size());
      return;
    }
    out.parts.push_back(v);
  };
  buf.forEachRun([&](std::string_view run, std::string_view lastLine, bool last) {
    push(run);
    if (last) return;
    // In a CRLF file every terminated line is CRLF; only added lines (and a
    // last line that gained a successor) lack the carriage return here.
    if (crlf && !endsWith(lastLine, "\r")) {
      push(kCRLF);
    } else if (const char* after = lastLine.data() + lastLine.size();
               inText(lastLine) && after < te && *after == '\n') {
      push(std::string_view(after, 1));  // the old text's own line feed
    } else {
      push(kLF);
    }
  });
  return out;
}

bool sameText(const std::vector<std::string_view>& parts, std::string_view text) {
  size_t at = 0;
  for (auto p : parts) {
    if (text.substr(at, p.size()) != p) return false;
    at += p.size();
  }
  return at == text.size();
}

// The added lines of a new file's section, each ending with a line feed
// except a last one that a "\\ No newline at end of file" marker follows.
std::string extractNewFileContent(const std::vector<std::string>& lines) {
  std::string out;
  bool any = false, lastAdded = false, noNewline = false;
  for (const auto& l : lines) {
    if (isNoNewlineMarker(l)) {
      if (lastAdded) noNewline = true;
      continue;
    }
    lastAdded = false;
    if (startsWith(l, "@@") || l.empty() || l[0] != '+') continue;
    if (any) out += '\n';
    out.append(l, 1);
    any = lastAdded = true;
    noNewline = false;
  }
  if (any && !noNewline) out += '\n';
  return out;
}

// The report's lines. A diff may name any number of files and each failure
// quotes lines, so the lists stop at the answer's bound and say how many
// items they leave out; the lines that give the outcome are always there.
class Report {
 public:
  void line(std::string s) {
    bytes_ += s.size() + 1;
    lines_.push_back(std::move(s));
  }
  // One line per item, each after `prefix`, while the report stays within
  // its bound and the list within `share` bytes.
  void list(std::string_view prefix, const std::vector<std::string>& items, size_t share = kMaxAnswerBytes) {
    const size_t limit = std::min(kMaxAnswerBytes - kReserve, bytes_ + share);
    size_t i = 0;
    for (; i < items.size() && bytes_ + prefix.size() + items[i].size() + 1 <= limit; ++i) {
      line(std::string(prefix) + items[i]);
    }
    if (i < items.size()) {
      line(fmt::format("{}... {} more not shown (the answer is limited to {} MiB)", prefix, items.size() - i,
                       kMaxAnswerBytes >> 20));
    }
  }
  std::string text() const { return text::Join(lines_, "\n"); }

 private:
  // Room kept for the lines that follow a list.
  static constexpr size_t kReserve = 64 << 10;
  std::vector<std::string> lines_;
  size_t bytes_ = 0;
};

class FilePatcher {
 public:
  FilePatcher(const Context& ctx, const log::Logger& logger) : ctx_(ctx), view_(ctx), logger_(logger) {}

  Result<Notes> applyFilePatch(const std::string& given, const filePatch& fp) const {
    if (fp.isNewFile && fp.isDeletedFile) {
      return Failf("refusing a section whose old and new sides are both /dev/null");
    }
    auto abs = path::Abs(given);
    if (!abs) return Fail(Wrap(abs.error(), "failed to resolve file path"));
    const std::string& p = *abs;
    if (fp.isDeletedFile) {
      logger_.info("Deleting file", {log::F("file", p)});
      if (auto st = view_.RequireRegularOrAbsent(p, "delete"); !st) return Fail(Wrap(st.error(), "failed to delete file"));
      if (auto st = view_.Remove(p); !st && !st.error().is(ErrorKind::kNotExist)) {
        return Fail(Wrap(st.error(), "failed to delete file"));
      }
      return Notes{};
    }
    if (fp.isNewFile) {
      logger_.info("Creating new file", {log::F("file", p)});
      std::string content = extractNewFileContent(fp.lines);
      if (TrimUnicodeSpace(content).empty()) return Failf("no content extracted for new file");
      if (auto st = view_.RequireRegularOrAbsent(p, "write"); !st) return Fail(Wrap(st.error(), "failed to write file"));
      if (auto st = view_.MkdirAll(path::Dir(p), 0755); !st) return Fail(Wrap(st.error(), "failed to create directory"));
      if (auto st = view_.WriteFile(p, content, 0644); !st) return Fail(Wrap(st.error(), "failed to write file"));
      return Notes{};
    }
    auto old = view_.ReadFile(p);
    if (!old) return Fail(Wrap(old.error(), "failed to read file"));
    auto res = applyPatchToText(*old, fp.lines);
    if (!res) return Fail(Wrap(res.error(), "failed to apply patch"));
    if (res->notes.empty() && sameText(res->parts, *old)) {
      return Failf("patch resulted in no changes (may already be applied or context doesn't match)");
    }
    if (auto st = view_.WriteFileParts(p, res->parts, 0644); !st) {
      return Fail(Wrap(st.error(), "failed to write modified file"));
    }
    return std::move(res->notes);
  }

  // The syntax errors of the written files, and the checks that could not
  // run (never reported as passed).
  struct Validation {
    std::vector<std::string> errors, unchecked;
  };
  Validation validateFiles(const std::vector<std::string>& paths) const {
    Validation v;
    for (const auto& given : paths) {
      std::string ext = path::Ext(path::Base(given));
      if (ext == ".go") {
        // Read back through the same view as the write.
        auto abs = path::Abs(given);
        auto code = abs ? view_.ReadFile(*abs, treesitter::kMaxSourceBytes) : Result<std::string>(Fail(abs.error()));
        auto e = code ? GoSyntaxError(ctx_, *code, given) : Result<std::optional<std::string>>(Fail(code.error()));
        if (!e) {
          v.unchecked.push_back(fmt::format("Go syntax check of {} did not run: {}", given, e.error().message()));
        } else if (*e) {
          v.errors.push_back(fmt::format("Go syntax error in {}: {}", given, **e));
        }
      } else if (ext == ".py") {
        logger_.debug("Python validation not implemented", {log::F("file", given)});
      } else if (ext == ".js" || ext == ".ts") {
        logger_.debug("JavaScript validation not implemented", {log::F("file", given)});
      }
    }
    return v;
  }

 private:
  Context ctx_;
  EditView view_;
  const log::Logger& logger_;
};

}  // namespace

std::shared_ptr<Skill> NewPatchSkill(log::Logger logger) { return std::make_shared<PatchSkill>(std::move(logger)); }

std::string PatchSkill::Description() const {
  return "Apply unified diff patches to files for larger modifications.\n"
         "\n"
         "CRITICAL REQUIREMENTS:\n"
         "1. ALWAYS preview the target file first (read_file or grep; grep patterns use RE2, so write alternation as "
         "a|b, not a\\|b)\n"
         "2. Base the patch on the EXACT current content of the file\n"
         "3. Line counts in @@ headers must match the hunk content\n"
         "4. Hunk headers must be complete: @@ -start,count +start,count @@\n"
         "\n"
         "WHEN TO USE: blocks of more than 5 lines, new files (--- /dev/null), complex refactoring, changes too "
         "fragile for search_replace.\n"
         "\n"
         "COMMON ERRORS TO AVOID: incomplete hunk headers, missing context lines, assuming the file's structure "
         "without reading it, repairing a corrupted file instead of creating it anew.\n"
         "\n"
         "TIP: for large changes prefer creating a new file with --- /dev/null.";
}

json PatchSkill::Schema() const {
  return json{{"type", "object"},
              {"properties", {{"patch_content", Property("string", "Unified diff patch content")}}},
              {"required", {"patch_content"}}};
}

Result<Blocks> PatchSkill::Execute(const Context& ctx, const Args& args) {
  const std::string* content = jsonx::FindString(args, "patch_content");
  if (content == nullptr) return Failf("patch_content parameter is required and must be a string");
  auto diff = parseUnifiedDiff(*content);
  if (!diff) return Fail(Wrap(diff.error(), "failed to parse unified diff"));
  if (diff->order.empty()) {
    return TextResult(
        "❌ No valid patch content found. Please provide a unified diff patch with proper --- and +++ headers.");
  }

  // The edit locks of every file of the diff, for the whole application:
  // other edits of these files wait, edits of other files go on.
  std::vector<std::string> keys;
  {
    const EditView view(ctx);
    for (const auto& p : diff->order) {
      auto abs = path::Abs(p);
      auto k = abs ? EditLockKeys(view.OnDisk(*abs), view.Stat(*abs)) : EditLockKeys(p, Fail(abs.error()));
      keys.insert(keys.end(), k.begin(), k.end());
    }
  }
  FileEditLock lock(keys);
  FilePatcher patcher(ctx, logger_);
  std::vector<std::string> failures, created, modified, deleted, notes;
  for (const auto& p : diff->order) {
    const filePatch& fp = diff->files.at(p);
    auto r = patcher.applyFilePatch(p, fp);
    if (!r) {
      failures.push_back(fmt::format("❌ Error applying patch to {}: {}", p, r.error().message()));
      continue;
    }
    if (fp.isNewFile) {
      created.push_back(p);
    } else if (fp.isDeletedFile) {
      deleted.push_back(p);
    } else {
      modified.push_back(p);
      for (const auto& n : *r) notes.push_back(fmt::format("{}: {}", p, n));
    }
  }
  std::vector<std::string> toCheck = modified;
  toCheck.insert(toCheck.end(), created.begin(), created.end());
  auto syntax = patcher.validateFiles(toCheck);

  Report out;
  out.line("🔄 Applying Unified Diff Patch");
  out.line(fmt::format("📄 Files to modify: {}", diff->order.size()));
  out.line("");
  out.line("📋 Target Files:");
  out.list("   • ", diff->order, kMaxAnswerBytes / 4);
  out.line("");
  out.line("📦 Results:");
  if (!failures.empty()) {
    out.line("   ❌ Patch failed:");
    out.list("     • ", failures);
  } else {
    out.line("   ✅ Patch applied successfully");
    if (!created.empty()) out.line(fmt::format("   ➕ Created files: {}", created.size()));
    if (!modified.empty()) out.line(fmt::format("   📝 Modified files: {}", modified.size()));
    if (!deleted.empty()) out.line(fmt::format("   🗑️ Deleted files: {}", deleted.size()));
    if (!syntax.errors.empty()) {
      out.line("   ❌ Syntax validation errors:");
      out.list("     - ", syntax.errors);
    }
    if (!syntax.unchecked.empty()) {
      out.line("   ⚠️ Syntax validation did not run:");
      out.list("     - ", syntax.unchecked);
    }
    if (syntax.errors.empty() && syntax.unchecked.empty()) out.line("   ✅ All changes passed syntax validation");
    if (!notes.empty()) {
      out.line("   🔍 Notes (fuzzy matches / already-applied / relocated hunks):");
      out.list("     • ", notes);
    }
  }
  return TextResult(out.text());
}

}  // namespace ferrow::skills
