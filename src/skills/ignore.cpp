/*
 * Glob matching and gitignore rules for the skills walk. Segment::Compile turns one path element
 * into tokens (literal runs, "?", classes, stars), and PathPattern::Compile expands brace groups,
 * then splits each alternative at "/" into segments where "**" stands for any number of elements.
 * IgnoreRules::Parse sorts a ".gitignore" text into indexed rules in buckets (exact name, "*.ext"
 * suffix, other name globs, path globs), and Decide returns the verdict of the last rule that
 * matches. GitignoreChecker keeps a chain of Frames from the root down, one per directory with
 * that directory's rules; Start, Enter or ShouldSkip must build the chain before Skip or Ignored
 * consult it, deepest frame first. GlobWalkFiltered splits a pattern into its literal base
 * directory and a remainder, then walks the base with WalkTree, pruning and matching by the
 * compiled remainder.
 */
#include "skills/ignore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/fs.h"
#include "base/path.h"
#include "skills/walk.h"

namespace ferrow::skills {

namespace {

// Decodes one UTF-8 character at `s[i]`; an invalid byte counts as one
// character of its own (U+FFFD), so "?" always advances.
char32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // cont(k) checks that byte i+k exists and is a continuation byte (10xxxxxx), so a truncated
  // sequence never reads past the end.
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  // 0xC0 and 0xC1 are left out because they only give overlong forms of ASCII. Example: "é" is C3
  // A9, giving (0x03 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    *len = 2;
    return (char32_t(c & 0x1F) << 6) | (s[i + 1] & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (char32_t(c & 0x0F) << 12) | (char32_t(s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    // Overlong three-byte forms (below 0x800) and surrogate halves fall through to U+FFFD with
    // length 1.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      *len = 3;
      return r;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (char32_t(c & 0x07) << 18) | (char32_t(s[i + 1] & 0x3F) << 12) | (char32_t(s[i + 2] & 0x3F) << 6) |
                 (s[i + 3] & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      *len = 4;
      return r;
    }
  }
  *len = 1;
  return 0xFFFD;
}

Error SyntaxError() { return Error(ErrorKind::kInvalidArgument, "syntax error in pattern"); }

Error BraceError(std::string_view what) {
  return Error(ErrorKind::kInvalidArgument, fmt::format("pattern {}", what));
}

// Expands brace groups into their alternatives ("a{b,c}" -> "ab", "ac"),
// nested groups included; backslash escapes are kept for the segment parser.
// At most kMaxBraceAlternatives results and kMaxBraceDepth levels of nesting.
Result<std::vector<std::string>> ExpandBraces(std::string_view p, int level) {
  if (level > glob::kMaxBraceDepth) {
    return Fail(BraceError(fmt::format("nests brace groups deeper than {} levels", glob::kMaxBraceDepth)));
  }
  size_t open = std::string_view::npos;
  int depth = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    // An escape skips the next character, so "\{" never opens a group; the backslash itself stays
    // in the output.
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '[') {  // braces inside a class are plain characters
      size_t j = i + 1;
      // A leading "!" or "^" negates, and a "]" right after it is a member rather than the close;
      // an unclosed class is a syntax error.
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') j += p[j] == '\\' ? 2 : 1;
      if (j >= p.size()) return Fail(SyntaxError());
      i = j;
      continue;
    }
    if (c == '{') {
      // Only the outermost "{" is recorded; nested ones just raise the depth and are expanded when
      // the alternatives recurse.
      if (depth++ == 0) open = i;
      if (level + depth > glob::kMaxBraceDepth + 1) {
        return Fail(BraceError(fmt::format("nests brace groups deeper than {} levels", glob::kMaxBraceDepth)));
      }
    } else if (c == '}') {
      // A "}" with no open group is an error, not a literal.
      if (depth == 0) return Fail(SyntaxError());
      if (--depth == 0) {
        // Split the group's body at its top-level commas.
        std::string_view body = p.substr(open + 1, i - open - 1);
        std::vector<std::string_view> alts;
        int d = 0;
        size_t start = 0;
        for (size_t k = 0; k < body.size(); ++k) {
          if (body[k] == '\\') {
            ++k;
          } else if (body[k] == '{') {
            ++d;
          } else if (body[k] == '}') {
            --d;
          } else if (body[k] == ',' && d == 0) {
            alts.push_back(body.substr(start, k - start));
            start = k + 1;
          }
        }
        alts.push_back(body.substr(start));
        // Only the first top-level group is split here; the tail after it expands recursively at
        // the same level. Example: "a{b,c}d{e,f}" gives head "a", alternatives "b" and "c", tails
        // "de" and "df", so the output is abde, abdf, acde, acdf.
        auto tails = ExpandBraces(p.substr(i + 1), level);
        if (!tails) return tails;
        std::vector<std::vector<std::string>> inner;
        size_t total = 0;
        for (auto a : alts) {
          // Each alternative may hold its own groups, expanded one level deeper so the depth limit
          // counts through the recursion.
          auto x = ExpandBraces(a, level + 1);
          if (!x) return x;
          total += x->size();
          inner.push_back(std::move(*x));
        }
        // Both the count of alternatives and its product with the tails are checked before any
        // string is built.
        if (total > glob::kMaxBraceAlternatives || total * tails->size() > glob::kMaxBraceAlternatives) {
          return Fail(BraceError(fmt::format("expands to more than {} brace alternatives", glob::kMaxBraceAlternatives)));
        }
        std::vector<std::string> out;
        std::string_view head = p.substr(0, open);
        for (const auto& xs : inner) {
          for (const auto& x : xs) {
            for (const auto& t : *tails) out.push_back(std::string(head) + x + t);
          }
        }
        return out;
      }
    }
  }
  // An unclosed "{" is a syntax error.
  if (depth != 0) return Fail(SyntaxError());
  return std::vector<std::string>{std::string(p)};
}

// An empty string gives one empty element, and "a//b" gives "a", "", "b"; a trailing "/" gives a
// trailing empty element.
std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t k = s.find('/', start);
    out.push_back(s.substr(start, k == std::string_view::npos ? std::string_view::npos : k - start));
    if (k == std::string_view::npos) return out;
    start = k + 1;
  }
}

// Each segment takes exactly one element and "**" any number, so the
// backtracking of wildcard matching only ever returns to the last "**":
// at most pattern elements x path elements segment tests.
bool MatchSegs(const std::vector<glob::Segment>& segs, const std::vector<std::string_view>& el) {
  size_t si = 0, ei = 0;
  size_t star_si = SIZE_MAX, star_ei = 0;
  while (ei < el.size()) {
    // A "**" first tries to match zero elements.
    if (si < segs.size() && segs[si].IsDoubleStar()) {
      star_si = si++;
      star_ei = ei;
      continue;
    }
    if (si < segs.size() && segs[si].Match(el[ei])) {
      ++si;
      ++ei;
      continue;
    }
    // With no "**" to fall back on, the mismatch is final.
    if (star_si == SIZE_MAX) return false;
    si = star_si + 1;
    ei = ++star_ei;
  }
  while (si < segs.size() && segs[si].IsDoubleStar()) ++si;
  return si == segs.size();
}

bool PrefixSegs(const std::vector<glob::Segment>& segs, const std::vector<std::string_view>& el) {
  size_t si = 0;
  for (size_t ei = 0;; ++ei, ++si) {
    if (ei == el.size()) return si < segs.size();
    if (si == segs.size()) return false;
    if (segs[si].IsDoubleStar()) return true;
    if (!segs[si].Match(el[ei])) return false;
  }
}

// Reads ".gitignore" at `path` (relative to `dir_fd`); null when there is
// none, it cannot be read, or it holds no rule.
std::shared_ptr<const IgnoreRules> LoadRules(int dir_fd, const char* path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and only a regular file is read; anything
  // else gives empty data and so null.
  int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st;
  std::string data;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // A read interrupted by a signal is retried; any other error ends reading with what was
      // already read.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  auto rules = IgnoreRules::Parse(data);
  // Null when there is no rule lets frames be skipped with a single null check.
  return rules->empty() ? nullptr : rules;
}

}  // namespace

namespace glob {

// bang_negates lets "!" negate a class as "^" does; with false, "!" after "[" is an ordinary
// member.
Result<Segment> Segment::Compile(std::string_view p, bool bang_negates) {
  Segment seg;
  if (p == "**") {
    seg.double_star_ = true;
    return seg;
  }
  auto lit = [&](std::string_view bytes) {
    // Adjacent literal bytes merge into one token, so "a\*b" is the single literal "a*b", which
    // keeps Literal and StarDotSuffix able to see simple forms.
    if (seg.tokens_.empty() || seg.tokens_.back().kind != Token::kLit) seg.tokens_.push_back({Token::kLit, {}, false, {}});
    seg.tokens_.back().lit.append(bytes);
  };
  // One class member character, escapes allowed; "-" and "]" must be escaped.
  auto member = [&](size_t& i, char32_t* r) -> bool {
    // An unescaped "-" or "]" cannot be a member, so "[a-]" is a syntax error.
    if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
    if (p[i] == '\\') {
      ++i;
      if (i >= p.size()) return false;
    }
    size_t len;
    *r = DecodeRune(p, i, &len);
    i += len;
    return true;
  };
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '*') {
      // Consecutive stars fold into one token; "**" inside a longer element such as "a**" is one
      // star.
      if (seg.tokens_.empty() || seg.tokens_.back().kind != Token::kStar) seg.tokens_.push_back({Token::kStar, {}, false, {}});
      ++i;
    } else if (c == '?') {
      seg.tokens_.push_back({Token::kAny, {}, false, {}});
      ++i;
    } else if (c == '\\') {
      // A trailing lone backslash is a syntax error.
      if (i + 1 >= p.size()) return Fail(SyntaxError());
      size_t len;
      DecodeRune(p, i + 1, &len);
      lit(p.substr(i + 1, len));
      i += 1 + len;
    } else if (c == '[') {
      Token t{Token::kClass, {}, false, {}};
      ++i;
      if (i < p.size() && (p[i] == '^' || (bang_negates && p[i] == '!'))) {
        t.negated = true;
        ++i;
      }
      for (;;) {
        // A class needs at least one member before "]" closes it; running off the end fails in
        // member.
        if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        char32_t lo, hi;
        if (!member(i, &lo)) return Fail(SyntaxError());
        hi = lo;
        // "a-z" adds a range; a reversed range such as "z-a" is kept but can match nothing, since
        // lo <= r <= hi never holds.
        if (i < p.size() && p[i] == '-') {
          ++i;
          if (!member(i, &hi)) return Fail(SyntaxError());
        }
        t.ranges.emplace_back(lo, hi);
      }
      seg.tokens_.push_back(std::move(t));
    } else {
      size_t len;
      DecodeRune(p, i, &len);
      lit(p.substr(i, len));
      i += len;
    }
  }
  return seg;
}

// Same backtracking as MatchSegs, over UTF-8 characters: star_t and star_s record the last star
// and where its share ends. Example: "*.go" against "a.go": ".go" fails at 0, the star takes "a",
// ".go" matches at 1.
bool Segment::Match(std::string_view s) const {
  if (double_star_) return true;
  const size_t T = tokens_.size();
  size_t ti = 0, si = 0;
  size_t star_t = SIZE_MAX, star_s = 0;
  auto step = [&](const Token& t, size_t& pos) -> bool {
    switch (t.kind) {
      case Token::kLit:
        if (s.compare(pos, t.lit.size(), t.lit) != 0 || s.size() - pos < t.lit.size()) return false;
        pos += t.lit.size();
        return true;
      case Token::kAny: {
        // "?" and a class each take one whole character; an invalid byte counts as one.
        if (pos >= s.size()) return false;
        size_t len;
        DecodeRune(s, pos, &len);
        pos += len;
        return true;
      }
      case Token::kClass: {
        if (pos >= s.size()) return false;
        size_t len;
        char32_t r = DecodeRune(s, pos, &len);
        bool in = false;
        for (auto [lo, hi] : t.ranges) {
          if (lo <= r && r <= hi) {
            in = true;
            break;
          }
        }
        // Fails for a member of a negated class or a non-member of a plain class.
        if (in == t.negated) return false;
        pos += len;
        return true;
      }
      case Token::kStar:
        // Stars are consumed by the main loop, never here.
        return false;
    }
    return false;
  };
  for (;;) {
    if (ti < T && tokens_[ti].kind == Token::kStar) {
      star_t = ti++;
      star_s = si;
      continue;
    }
    // Success needs both the tokens and the string used up.
    if (si == s.size() && ti == T) return true;
    size_t pos = si;
    if (ti < T && step(tokens_[ti], pos)) {
      ++ti;
      si = pos;
      continue;
    }
    // Fails when no star exists or the last star already covers the rest of the string.
    if (star_t == SIZE_MAX || star_s >= s.size()) return false;
    // Let the last star take one more character and retry after it.
    size_t len;
    DecodeRune(s, star_s, &len);
    star_s += len;
    si = star_s;
    ti = star_t + 1;
  }
}

// Gives the text of a wildcard-free element so Parse can bucket exact names; an element with no
// tokens gives a static empty string.
const std::string* Segment::Literal() const {
  if (double_star_) return nullptr;
  static const std::string kEmpty;
  if (tokens_.empty()) return &kEmpty;
  if (tokens_.size() == 1 && tokens_[0].kind == Token::kLit) return &tokens_[0].lit;
  return nullptr;
}

// Recognises "*.ext" exactly, giving ".ext"; a literal token always holds at least one byte, so
// lit[0] exists.
const std::string* Segment::StarDotSuffix() const {
  if (double_star_ || tokens_.size() != 2 || tokens_[0].kind != Token::kStar || tokens_[1].kind != Token::kLit) {
    return nullptr;
  }
  return tokens_[1].lit[0] == '.' ? &tokens_[1].lit : nullptr;
}

Result<PathPattern> PathPattern::Compile(std::string_view pattern, bool braces) {
  std::vector<std::string> alts;
  if (braces) {
    auto e = ExpandBraces(pattern, 0);
    if (!e) return Fail(e.error());
    alts = std::move(*e);
  } else {
    alts.emplace_back(pattern);
  }
  PathPattern pp;
  for (const auto& a : alts) {
    std::vector<Segment> segs;
    for (auto part : SplitSlash(a)) {
      auto s = Segment::Compile(part, true);
      if (!s) return Fail(s.error());
      // "**/**" is "**".
      if (s->IsDoubleStar() && !segs.empty() && segs.back().IsDoubleStar()) continue;
      segs.push_back(std::move(*s));
    }
    pp.alternatives_.push_back(Alternative{std::move(segs)});
  }
  for (auto& a : pp.alternatives_) {
    // The "**" flag and exact first element are worked out once for the quick refusals in Match.
    for (const auto& s : a.segs) a.double_star |= s.IsDoubleStar();
    a.first_literal = a.segs.empty() ? nullptr : a.segs[0].Literal();
  }
  return pp;
}

bool PathPattern::Match(std::string_view path) const {
  // Elements are slash-separated parts, so "a/b/c" has 3.
  const size_t elems = static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1;
  std::vector<std::string_view> el;
  for (const auto& a : alternatives_) {
    // Cheap refusals first: most paths a rule sees are not its own.
    if (!a.double_star && a.segs.size() != elems) continue;
    if (a.first_literal != nullptr) {
      const std::string& lit = *a.first_literal;
      // The path must start with the literal followed by "/" or the end: with "src", "srcx/a" is
      // refused and "src/a" goes on.
      if (path.compare(0, lit.size(), lit) != 0 || (path.size() > lit.size() && path[lit.size()] != '/')) continue;
    }
    // Split lazily, once, and shared by every alternative.
    if (el.empty()) el = SplitSlash(path);
    if (MatchSegs(a.segs, el)) return true;
  }
  return false;
}

// An empty dir stands for the walk's base, where no element has been matched yet.
bool PathPattern::CouldMatchBelow(std::string_view dir) const {
  std::vector<std::string_view> el;
  if (!dir.empty()) el = SplitSlash(dir);
  for (const auto& a : alternatives_) {
    if (PrefixSegs(a.segs, el)) return true;
  }
  return false;
}

}  // namespace glob

// A malformed pattern leaves valid_ false; "!" in a class is not negation here.
NamePattern::NamePattern(std::string_view pattern) {
  auto s = glob::Segment::Compile(pattern, false);
  if (s) {
    seg_ = std::move(*s);
    valid_ = true;
  }
}

// The pattern is compiled again on each call.
bool MatchName(std::string_view pattern, std::string_view name) { return NamePattern(pattern).Match(name); }

bool IsHardExcluded(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kNames = {
      ".git", ".hg", ".svn", "node_modules", "__pycache__", ".mypy_cache", ".pytest_cache", ".venv", "venv"};
  // Each listed name starts with ".", "n", "_" or "v", so other names skip the search.
  if (name.empty() || (name[0] != '.' && name[0] != 'n' && name[0] != '_' && name[0] != 'v')) return false;
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// Kept rules are numbered in file order and a higher index wins in Decide; malformed lines take no
// index, as index grows only after a successful compile.
std::shared_ptr<const IgnoreRules> IgnoreRules::Parse(std::string_view data) {
  auto out = std::make_shared<IgnoreRules>();
  int index = 0;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    // Drops the "\r" of CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trailing spaces go unless escaped.
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
      line.remove_suffix(1);
    }
    if (line.empty() || line[0] == '#') continue;
    Rule rule{index, false, false};
    // A negated rule makes Decide return -1, re-including what an older rule matched.
    if (line[0] == '!') {
      rule.negate = true;
      line.remove_prefix(1);
    }
    // A trailing "/" limits the rule to directories; all trailing slashes are stripped.
    if (!line.empty() && line.back() == '/') {
      rule.dir_only = true;
      while (!line.empty() && line.back() == '/') line.remove_suffix(1);
    }
    // A line of only "/" or "!" holds no pattern and is dropped.
    if (line.empty()) continue;
    // "**/name" is "name": a name at any depth.
    while (line.size() > 3 && line.compare(0, 3, "**/") == 0 && line.find('/', 3) == std::string_view::npos) {
      line.remove_prefix(3);
    }
    if (line.find('/') == std::string_view::npos) {
      // No "/": the name of an entry at any depth below the file.
      auto seg = glob::Segment::Compile(line, true);
      if (!seg) continue;  // a malformed line matches nothing
      ++index;
      if (const std::string* lit = seg->Literal()) {
        out->literal_[*lit].push_back(rule);
      } else if (const std::string* suf = seg->StarDotSuffix()) {
        out->suffix_[*suf].push_back(rule);
      } else {
        out->names_.push_back({rule, std::move(*seg)});
      }
      continue;
    }
    // A "/" at the start or in the middle: a path relative to the file's
    // directory. A final "/**" takes one or more elements, so "foo/**"
    // leaves "foo" itself alone.
    std::string pat(line[0] == '/' ? line.substr(1) : line);
    if (pat.size() >= 3 && pat.compare(pat.size() - 3, 3, "/**") == 0) pat = pat.substr(0, pat.size() - 3) + "/*/**";
    // Brace groups are not expanded in ignore files.
    auto compiled = glob::PathPattern::Compile(pat, false);
    if (!compiled) continue;
    ++index;
    out->paths_.push_back({rule, std::move(*compiled)});
  }
  out->count_ = index;
  return out;
}

// Rules in one bucket are in index order, so scanning from the back finds the newest that applies;
// file entries skip directory-only rules.
void IgnoreRules::Best(const std::vector<Rule>& rules, bool is_dir, const Rule** best) {
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    // No older rule can beat the best found so far.
    if (*best != nullptr && it->index < (*best)->index) return;
    if (it->dir_only && !is_dir) continue;
    *best = &*it;
    return;
  }
}

// Returns 1 to ignore, -1 for a negated match and 0 when nothing matches. Every bucket stops at
// the current best's index, so the winner is the last matching line of the file.
int IgnoreRules::Decide(std::string_view rel, std::string_view name, bool is_dir) const {
  const Rule* best = nullptr;
  if (!literal_.empty()) {
    if (auto it = literal_.find(name); it != literal_.end()) Best(it->second, is_dir, &best);
  }
  if (!suffix_.empty()) {
    // Every suffix from each ".": "a.tar.gz" tries ".tar.gz" then ".gz".
    for (size_t i = name.find('.'); i != std::string_view::npos; i = name.find('.', i + 1)) {
      if (auto it = suffix_.find(name.substr(i)); it != suffix_.end()) Best(it->second, is_dir, &best);
    }
  }
  for (auto it = names_.rbegin(); it != names_.rend(); ++it) {
    if (best != nullptr && it->r.index < best->index) break;
    if (it->r.dir_only && !is_dir) continue;
    if (it->seg.Match(name)) {
      best = &it->r;
      break;
    }
  }
  for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
    if (best != nullptr && it->r.index < best->index) break;
    if (it->r.dir_only && !is_dir) continue;
    if (it->pat.Match(rel)) {
      best = &it->r;
      break;
    }
  }
  if (best == nullptr) return 0;
  return best->negate ? -1 : 1;
}

std::shared_ptr<const GitignoreChecker> NewGitignoreChecker(std::string_view root_in) {
  // The root is made absolute where possible so Below can compare it with absolute directories
  // later.
  auto abs = path::Abs(root_in);
  std::string root = abs ? *abs : std::string(root_in);
  auto rules = LoadRules(AT_FDCWD, path::Join(root, ".gitignore").c_str());
  return std::make_shared<GitignoreChecker>(std::move(root), std::move(rules));
}

// Walks from f up through its parents; each frame's rules see the path relative to that frame's
// directory. The first frame with a verdict decides, so a negation in a deeper file re-includes an
// entry a parent file ignores.
bool GitignoreChecker::Ignored(const Frame& f, std::string_view name, bool is_dir) const {
  std::string rel;  // built only for rules with a "/"
  for (const Frame* p = &f; p != nullptr; p = p->parent.get()) {
    if (!p->rules) continue;
    std::string_view sub;
    if (p->rules->has_path_rules()) {
      // rel is built once and sub drops the frame's own prefix. Example: f.rel "a/b", p->rel "a",
      // name "x.go" give rel "a/b/x.go" and sub "b/x.go".
      if (rel.empty()) rel = f.rel.empty() ? std::string(name) : f.rel + "/" + std::string(name);
      sub = std::string_view(rel).substr(p->rel.empty() ? 0 : p->rel.size() + 1);
    }
    // The deeper file speaks first.
    if (int v = p->rules->Decide(sub, name, is_dir)) return v > 0;
  }
  return false;
}

GitignoreChecker::FramePtr GitignoreChecker::Descend(const FramePtr& f, std::string_view name,
                                                     std::shared_ptr<const IgnoreRules> rules, bool excluded) const {
  // The child holds its parent, so the whole chain lives as long as the deepest frame. excluded
  // marks a directory that is itself ignored, and Skip then skips everything below it.
  auto child = std::make_shared<Frame>();
  child->parent = f;
  child->rules = std::move(rules);
  child->rel = f->rel.empty() ? std::string(name) : f->rel + "/" + std::string(name);
  child->excluded = excluded;
  return child;
}

// The path of `p` below `root`, or nullopt when `p` is not inside it.
static std::optional<std::string_view> Below(std::string_view root, std::string_view p) {
  // Examples with root "/r": "/r/a/b" gives "a/b", "/r" gives an empty path, "/rx" gives nullopt.
  if (p == root) return std::string_view();
  // Under root "/", every absolute path except "/" itself lies below.
  if (root == "/") return p.size() > 1 && p[0] == '/' ? std::optional(p.substr(1)) : std::nullopt;
  if (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/') {
    return p.substr(root.size() + 1);
  }
  return std::nullopt;
}

GitignoreChecker::FramePtr GitignoreChecker::Start(std::string_view dir, bool include_ignored) const {
  auto frame = std::make_shared<Frame>();
  // With include_ignored no rule is read; a bare frame serves.
  if (include_ignored) return frame;
  auto abs = path::Abs(dir);
  std::string d = abs ? *abs : std::string(dir);
  auto rel = Below(root_, d);
  // A directory outside the root sees only its own ".gitignore", none from above.
  if (!rel) {
    frame->rules = LoadRules(AT_FDCWD, path::Join(d, ".gitignore").c_str());
    return frame;
  }
  frame->rules = rules_;
  FramePtr f = frame;
  std::string at = root_;
  for (auto e : SplitSlash(*rel)) {
    if (e.empty()) continue;
    // Each element is judged with the chain built so far; once excluded, every deeper frame stays
    // excluded and its ".gitignore" is never read.
    bool excluded = f->excluded || Ignored(*f, e, true);
    at = path::Join(at, e);
    f = Descend(f, e, excluded ? nullptr : LoadRules(AT_FDCWD, (at + "/.gitignore").c_str()), excluded);
  }
  return f;
}

bool GitignoreChecker::Skip(const Frame& f, std::string_view name, bool is_dir, bool include_ignored) const {
  // Hard-excluded names are skipped even when ignored entries are wanted.
  if (IsHardExcluded(name)) return true;
  if (include_ignored) return false;
  return f.excluded || Ignored(f, name, is_dir);
}

GitignoreChecker::FramePtr GitignoreChecker::Enter(const FramePtr& f, int dir_fd, std::string_view name,
                                                   bool has_gitignore, bool include_ignored) const {
  if (include_ignored) return f;  // no rule is consulted, the one frame serves
  // has_gitignore spares an open in directories without the file; the rules are read relative to
  // dir_fd.
  return Descend(f, name, has_gitignore ? LoadRules(dir_fd, ".gitignore") : nullptr, false);
}

// Checks one path without a walk, building the chain from root_ over its parent directories as
// Start does, and answering true at the first ignored parent.
bool GitignoreChecker::ShouldSkip(std::string_view p, bool include_ignored) const {
  std::string_view trimmed = p;
  bool slash_end = false;
  // A lone "/" is kept; trailing slashes mark the path as a directory.
  while (trimmed.size() > 1 && trimmed.back() == '/') {
    trimmed.remove_suffix(1);
    slash_end = true;
  }
  size_t slash = trimmed.rfind('/');
  std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (IsHardExcluded(last)) return true;
  if (include_ignored) return false;
  struct stat st;
  // lstat does not follow links, so a link to a directory counts as a file.
  const bool is_dir = slash_end || (lstat(std::string(p).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  auto f = std::make_shared<Frame>();
  f->rules = rules_;
  const std::string cleaned = path::IsAbs(p) ? path::Clean(trimmed) : std::string();
  std::string_view rel;
  if (!path::IsAbs(p)) {
    rel = trimmed;
  } else if (auto below = Below(root_, cleaned); below && !below->empty()) {
    rel = *below;
  } else {
    return Ignored(*f, last, is_dir);
  }
  auto el = SplitSlash(rel);
  FramePtr frame = f;
  std::string at = root_;
  for (size_t i = 0; i + 1 < el.size(); ++i) {
    // Empty and "." elements are skipped, so "./a//b" walks "a" only.
    if (el[i].empty() || el[i] == ".") continue;
    if (Ignored(*frame, el[i], true)) return true;
    at = path::Join(at, el[i]);
    frame = Descend(frame, el[i], LoadRules(AT_FDCWD, (at + "/.gitignore").c_str()), false);
  }
  return Ignored(*frame, el.back(), is_dir);
}

// Only "*", "?" and "[" count here; a "{" alone does not.
bool containsGlob(std::string_view path) { return path.find_first_of("*?[") != std::string_view::npos; }

// The last "/" before the first unescaped meta character, or npos.
static size_t LastSlashBeforeMeta(std::string_view cleaned) {
  size_t last_slash = std::string::npos;
  for (size_t i = 0; i < cleaned.size(); ++i) {
    char c = cleaned[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '*' || c == '?' || c == '[' || c == '{') break;
    if (c == '/') last_slash = i;
  }
  return last_slash;
}

std::string GlobBaseDir(std::string_view pattern) {
  std::string cleaned = path::Clean(pattern);
  size_t last_slash = LastSlashBeforeMeta(cleaned);
  if (last_slash == std::string::npos) return ".";
  if (last_slash == 0) return "/";
  std::string base;
  for (size_t i = 0; i < last_slash; ++i) {
    if (cleaned[i] == '\\' && i + 1 < last_slash && std::string_view("*?[]{}").find(cleaned[i + 1]) != std::string_view::npos) {
      continue;
    }
    base += cleaned[i];
  }
  return base;
}

Result<std::vector<std::string>> GlobWalkFiltered(std::string_view pattern, const GitignoreChecker& checker,
                                                  bool include_ignored, const Context& ctx, const fs::View* view) {
  std::string cleaned = path::Clean(pattern);
  std::string base = GlobBaseDir(cleaned);
  // The rest follows the last "/" before the first meta character.
  std::string_view rest = cleaned;
  if (size_t last_slash = LastSlashBeforeMeta(cleaned); last_slash != std::string::npos) {
    rest = std::string_view(cleaned).substr(last_slash + 1);
  }
  auto pat = glob::PathPattern::Compile(rest);
  if (!pat) return Fail(pat.error());

  std::vector<std::string> out;
  WalkOptions wo;
  wo.order = WalkOrder::kFilesFirst;
  wo.include_ignored = include_ignored;
  // Directories no alternative could reach below are not entered.
  wo.enter = [&](std::string_view rel) { return pat->CouldMatchBelow(rel); };
  fs::UniqueFd start;
  if (view != nullptr) {
    auto fd = view->Open(base, O_RDONLY | O_DIRECTORY);
    // EXDEV is passed on as an error; any other failure to open the base gives an empty list.
    if (!fd && fd.error().sys_errno() == EXDEV) return Fail(fd.error());
    if (!fd) return out;
    start = std::move(*fd);
    // The descriptor stays owned by `start` for the whole walk.
    wo.start_fd = start.get();
  }
  WalkTree(ctx, base, checker, wo, [&](const WalkFile& f) {
    // Matching uses the path relative to the base, while the output keeps the walk's full path.
    if (pat->Match(f.rel)) out.emplace_back(f.path);
    return true;
  });
  // A walk cut short lists only part of the tree: no answer.
  if (ctx.done()) return Fail(ctx.err());
  return out;
}

}  // namespace ferrow::skills
