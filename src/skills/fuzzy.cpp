#include "skills/fuzzy.h"

#include <algorithm>

#include "base/gotext.h"
#include "base/text.h"

namespace ferrow::skills {
namespace {

std::string_view trimLeftUnicode(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!text::IsSpace(static_cast<char>(c))) break;
      ++i;
      continue;
    }
    char32_t r;
    size_t n = text::DecodeRuneLenient(s, i, &r);
    if (!IsUnicodeSpace(r)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trimRightUnicode(std::string_view s) {
  size_t e = s.size();
  while (e > 0) {
    unsigned char c = static_cast<unsigned char>(s[e - 1]);
    if (c < 0x80) {
      if (!text::IsSpace(static_cast<char>(c))) break;
      --e;
      continue;
    }
    // Find the start of the last rune: at most three continuation bytes back.
    size_t start = e - 1;
    while (start > 0 && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t r;
    size_t n = text::DecodeRune(s, start, &r);
    if (n == 0 || start + n != e || !IsUnicodeSpace(r)) break;
    e = start;
  }
  return s.substr(0, e);
}

std::string_view trimTrailingBlanks(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(0, e);
}

bool isPunctTrim(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '.' || c == ','; }

std::string_view trimPunct(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isPunctTrim(s[b])) ++b;
  while (e > b && isPunctTrim(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Replaces typographic dashes, quotation marks and the no-break space by
// their plain forms in one left-to-right pass. Returns false (leaving `out`
// untouched) when the line holds none of them, so callers can keep a view.
bool normalizeUnicode(std::string_view s, std::string& out) {
  bool any = false;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0xE2 || c == 0xC2) {
      any = true;
      break;
    }
  }
  if (!any) return false;
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t r;
    size_t n = text::DecodeRune(s, i, &r);
    if (n == 0) {  // invalid bytes are kept as they are
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    switch (r) {
      case 0x2013:
      case 0x2014: out.push_back('-'); break;
      case 0x2018:
      case 0x2019: out.push_back('\''); break;
      case 0x201C:
      case 0x201D: out.push_back('"'); break;
      case 0x00A0: out.push_back(' '); break;
      default: out.append(s.substr(i, n));
    }
    i += n;
  }
  return true;
}

// The form of `s` that tier `t` compares. `buf` holds the text when the
// form is not a view of `s`.
std::string_view normalForm(std::string_view s, FuzzyTier t, std::string& buf) {
  switch (t) {
    case FuzzyTier::kExact: return s;
    case FuzzyTier::kTrailingWhitespace: return trimTrailingBlanks(s);
    case FuzzyTier::kWhitespace: return TrimUnicodeSpace(s);
    case FuzzyTier::kPunctuation: return trimPunct(s);
    case FuzzyTier::kUnicode:
      if (normalizeUnicode(s, buf)) return TrimUnicodeSpace(buf);
      return TrimUnicodeSpace(s);
  }
  return s;
}

bool validTier(FuzzyTier t) { return static_cast<int>(t) >= 0 && static_cast<int>(t) < kFuzzyTierCount; }

std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    i += text::DecodeRuneLenient(s, i, &r);
    out.push_back(r);
  }
  return out;
}

// Reads the lines of a file one after another: from a list of lines, or
// from a text split at every line feed (read in place, so a large text
// costs no list of its lines).
class ListCursor {
 public:
  explicit ListCursor(Lines lines) : lines_(lines) {}
  bool next(std::string_view* line) {
    if (i_ >= lines_.size()) return false;
    *line = lines_[i_++];
    return true;
  }

 private:
  Lines lines_;
  size_t i_ = 0;
};

class TextCursor {
 public:
  explicit TextCursor(std::string_view text) : text_(text) {}
  bool next(std::string_view* line) {
    if (done_) return false;
    const size_t nl = text_.find('\n', pos_);
    if (nl == std::string_view::npos) {
      *line = text_.substr(pos_);
      done_ = true;
    } else {
      *line = text_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
    }
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool done_ = false;
};

size_t lineCount(std::string_view text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1; }

// Every place of `pattern` at the strictest tier that finds any, over the
// `n` lines that a fresh cursor from `open()` reads.
template <class Open>
std::vector<FuzzyMatch> seekIn(size_t n, Open open, Lines pattern) {
  std::vector<FuzzyMatch> out;
  const size_t m = pattern.size();
  if (m == 0 || m > n) return out;
  // The pattern's forms are made once per tier; each file line's form when
  // the pass reaches it, so the search keeps nothing per file line.
  std::vector<std::string_view> pf(m);
  std::vector<std::string> pbuf(m);
  std::vector<size_t> fail(m);
  std::string fbuf;
  for (int t = 0; t < kFuzzyTierCount; ++t) {
    auto tier = static_cast<FuzzyTier>(t);
    for (size_t i = 0; i < m; ++i) pf[i] = normalForm(pattern[i], tier, pbuf[i]);
    // Knuth-Morris-Pratt over whole lines: every place, overlapping ones
    // included, in one pass, so a long run of equal lines costs no more than
    // a varied one (the plain scan costs file lines times pattern lines).
    fail[0] = 0;
    for (size_t i = 1, j = 0; i < m; ++i) {
      while (j > 0 && pf[i] != pf[j]) j = fail[j - 1];
      if (pf[i] == pf[j]) ++j;
      fail[i] = j;
    }
    auto cursor = open();
    std::string_view line;
    for (size_t k = 0, j = 0; k < n && cursor.next(&line); ++k) {
      const std::string_view f = normalForm(line, tier, fbuf);
      while (j > 0 && f != pf[j]) j = fail[j - 1];
      if (f == pf[j]) ++j;
      if (j == m) {
        out.push_back(FuzzyMatch{static_cast<int64_t>(k + 1 - m), tier});
        j = fail[m - 1];
      }
    }
    if (!out.empty()) return out;
  }
  return out;
}

constexpr int64_t kMaxHintLines = 20000;
// Table cells the closest-line search may fill in all. Beyond it the hint
// is left out: a few very long lines must not cost seconds.
constexpr uint64_t kHintCellBudget = uint64_t{1} << 24;

// The edit distance of `line` (n code points, decoded row by row, so a long
// line costs no copy) and `b` when it is at most `k`, else k + 1. Only the
// cells within `k` of the diagonal are filled.
size_t levenshteinWithin(std::string_view line, size_t n, const std::vector<char32_t>& b, size_t k) {
  const size_t m = b.size();
  const size_t inf = k + 1;
  if ((n > m ? n - m : m - n) > k) return inf;
  if (n == 0) return m;
  if (m == 0) return n;
  std::vector<size_t> prev(m + 1, inf), cur(m + 1, inf);
  for (size_t j = 0; j <= std::min(m, k); ++j) prev[j] = j;
  size_t at = 0;
  for (size_t i = 1; i <= n; ++i) {
    char32_t ai;
    at += text::DecodeRuneLenient(line, at, &ai);
    const size_t jlo = i > k ? i - k : 1;
    const size_t jhi = std::min(m, i + k);
    cur[jlo - 1] = jlo == 1 ? std::min(i, inf) : inf;
    size_t rowMin = cur[jlo - 1];
    for (size_t j = jlo; j <= jhi; ++j) {
      size_t v = prev[j - 1] + (ai == b[j - 1] ? 0 : 1);
      v = std::min({v, prev[j] + 1, cur[j - 1] + 1, inf});
      cur[j] = v;
      rowMin = std::min(rowMin, v);
    }
    if (jhi < m) cur[jhi + 1] = inf;
    if (rowMin >= inf) return inf;
    std::swap(prev, cur);
  }
  return std::min(prev[m], inf);
}

struct closest {
  int64_t index = -1;  // 0-based
  size_t distance = 0;
  std::string_view text;  // the line, untrimmed
};

// The first line of [start, end) at the smallest distance from `target`
// (both trimmed). Lines that cannot come strictly closer than the best so
// far by their length are skipped, and the others computed only in a band
// around the diagonal, which keeps the answer exact; when even so the cells
// would pass the budget, there is no answer.
template <class Cursor>
std::optional<closest> findClosest(Cursor cursor, int64_t lines, std::string_view target, int64_t start, int64_t end) {
  start = std::max<int64_t>(0, start);
  end = std::min<int64_t>(lines, end);
  if (start >= end || end - start > kMaxHintLines) return std::nullopt;
  const auto t = runes(TrimUnicodeSpace(target));
  closest best;
  uint64_t cells = 0;
  std::string_view raw;
  for (int64_t i = 0; i < start; ++i) {
    if (!cursor.next(&raw)) return std::nullopt;
  }
  for (int64_t i = start; i < end && cursor.next(&raw); ++i) {
    std::string_view line = TrimUnicodeSpace(raw);
    const size_t n = text::RuneCount(line);
    const size_t gap = n > t.size() ? n - t.size() : t.size() - n;
    if (best.index >= 0 && gap >= best.distance) continue;
    // Only a distance below the best so far matters. The band starts at the
    // length difference and doubles, so a similar line costs little however
    // long it is.
    const size_t kMax = best.index >= 0 ? best.distance - 1 : std::max(n, t.size());
    size_t k = std::max<size_t>(gap, 1), d = 0;
    while (true) {
      k = std::min(k, kMax);
      const uint64_t cost = static_cast<uint64_t>(n + 1) * (std::min<uint64_t>(2 * uint64_t{k} + 1, t.size()) + 1);
      if (cells + cost > kHintCellBudget) return std::nullopt;
      cells += cost;
      d = levenshteinWithin(line, n, t, k);
      if (d <= k || k == kMax) break;
      k *= 2;
    }
    if (best.index < 0 || d < best.distance) best = {i, d, raw};
  }
  if (best.index < 0) return std::nullopt;
  return best;
}

std::string hintFor(const std::optional<closest>& c, std::string_view target, int64_t firstLine) {
  if (!c) return "";
  std::string_view s = TrimUnicodeSpace(c->text);
  const size_t d = c->distance;  // the distance of s and the trimmed target
  size_t m = std::max(s.size(), target.size());
  if (m == 0 || static_cast<double>(d) / static_cast<double>(m) > 0.5) return "";
  const std::string_view shown = text::CutUTF8(s, kQuotedLineBytes);
  return " Closest similar line is " + std::to_string(firstLine + c->index + 1) + ": " + gotext::Quote(shown) +
         text::CutMark(s, shown);
}

}  // namespace

std::string_view String(FuzzyTier t) {
  switch (t) {
    case FuzzyTier::kExact: return "exact";
    case FuzzyTier::kTrailingWhitespace: return "trailing-whitespace-insensitive";
    case FuzzyTier::kWhitespace: return "whitespace-insensitive";
    case FuzzyTier::kPunctuation: return "punctuation-insensitive";
    case FuzzyTier::kUnicode: return "unicode-normalized";
  }
  return "unknown";
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) { return trimRightUnicode(trimLeftUnicode(s)); }

bool lineEqualAtTier(std::string_view a, std::string_view b, FuzzyTier tier) {
  if (!validTier(tier)) return false;
  if (tier == FuzzyTier::kExact) return a == b;
  std::string ba, bb;
  return normalForm(a, tier, ba) == normalForm(b, tier, bb);
}

std::optional<FuzzyTier> matchLineTier(std::string_view fileLine, std::string_view patternLine) {
  for (int t = 0; t < kFuzzyTierCount; ++t) {
    if (lineEqualAtTier(fileLine, patternLine, static_cast<FuzzyTier>(t))) return static_cast<FuzzyTier>(t);
  }
  return std::nullopt;
}

std::vector<FuzzyMatch> seekSequence(Lines file, Lines pattern) {
  return seekIn(file.size(), [&] { return ListCursor(file); }, pattern);
}

std::vector<FuzzyMatch> seekSequenceInText(std::string_view text, Lines pattern) {
  return seekIn(lineCount(text), [&] { return TextCursor(text); }, pattern);
}

std::vector<FuzzyMatch> seekSequenceNear(Lines file, Lines pattern, int64_t centre, int64_t radius) {
  const int64_t n = static_cast<int64_t>(file.size());
  const int64_t m = static_cast<int64_t>(pattern.size());
  if (radius < 0) radius = 0;
  // Guard the additions below against overflow from huge declared lines.
  if (centre > n + radius) return {};
  if (centre < -radius - m) return {};
  int64_t lo = std::max<int64_t>(0, centre - radius);
  int64_t hi = std::min<int64_t>(n, centre + radius + m);
  if (lo >= hi) return {};
  auto found = seekSequence(file.subspan(static_cast<size_t>(lo), static_cast<size_t>(hi - lo)), pattern);
  for (auto& f : found) f.StartLine += lo;
  return found;
}

size_t levenshtein(std::string_view a, std::string_view b) {
  auto ra = runes(a), rb = runes(b);
  if (ra.empty()) return rb.size();
  if (rb.empty()) return ra.size();
  std::vector<size_t> prev(rb.size() + 1), cur(rb.size() + 1);
  for (size_t j = 0; j <= rb.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= ra.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= rb.size(); ++j) {
      size_t cost = ra[i - 1] == rb[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[rb.size()];
}

std::optional<ClosestLine> closestLine(Lines file, std::string_view target, int64_t start, int64_t end) {
  auto c = findClosest(ListCursor(file), static_cast<int64_t>(file.size()), target, start, end);
  if (!c) return std::nullopt;
  return ClosestLine{c->index + 1, c->text};
}

std::string closestLineHint(Lines file, std::string_view target, int64_t start, int64_t end, int64_t firstLine) {
  return hintFor(findClosest(ListCursor(file), static_cast<int64_t>(file.size()), target, start, end), target,
                 firstLine);
}

std::string closestLineHintInText(std::string_view text, std::string_view target, int64_t start, int64_t end) {
  return hintFor(findClosest(TextCursor(text), static_cast<int64_t>(lineCount(text)), target, start, end), target, 0);
}

std::string QuoteLine(std::string_view line) {
  const std::string_view shown = text::CutUTF8(line, kQuotedLineBytes);
  std::string out = "'";
  out.append(shown);
  out += "'";
  out += text::CutMark(line, shown);
  return out;
}

}  // namespace ferrow::skills
