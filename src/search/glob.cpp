/*
 * Compiles and matches path and file-name patterns. PathPattern::Compile expands brace groups
 * (glob dialect only) into alternative strings, splits each at "/" into Segments compiled for the
 * dialect, and records for each alternative whether any element is "**" and its literal first
 * element; Match and CouldMatchBelow then test the split path against the segments through
 * MatchSegs and PrefixSegs. A Segment is a list of tokens (literal runs, "?", "*", classes)
 * matched by backtracking to the last star, byte by byte in the gitignore dialect and by decoded
 * character otherwise. NamePattern wraps one shell-dialect Segment, and GlobBaseDir and Rest split
 * a pattern at the last "/" before its first meta character.
 */
#include "search/glob.h"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cstdint>

#include "base/path.h"
#include "base/text.h"

namespace ferrow::search {

namespace {

Error SyntaxError() { return Error(ErrorKind::kInvalidArgument, "syntax error in pattern"); }

// The POSIX classes as git tests them: ASCII only, and "space" without the
// vertical tab and the form feed.
using ByteTest = bool (*)(int);
// Exact lookup by name, nullptr for an unknown one. CompileGitClass turns nullptr into a syntax
// error and calls a test only for bytes 0 to 127, so the <cctype> tests see ASCII only.
ByteTest PosixTest(std::string_view name) {
  static const std::pair<std::string_view, ByteTest> kTests[] = {
      {"alnum", [](int c) { return std::isalnum(c) != 0; }},
      {"alpha", [](int c) { return std::isalpha(c) != 0; }},
      {"blank", [](int c) { return c == ' ' || c == '\t'; }},
      {"cntrl", [](int c) { return c < 0x20 || c == 0x7f; }},
      {"digit", [](int c) { return c >= '0' && c <= '9'; }},
      {"graph", [](int c) { return c > 0x20 && c < 0x7f; }},
      {"lower", [](int c) { return c >= 'a' && c <= 'z'; }},
      {"print", [](int c) { return c >= 0x20 && c < 0x7f; }},
      {"punct", [](int c) { return c > 0x20 && c < 0x7f && std::isalnum(c) == 0; }},
      {"space", [](int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }},
      {"upper", [](int c) { return c >= 'A' && c <= 'Z'; }},
      {"xdigit", [](int c) { return std::isxdigit(c) != 0; }},
  };
  for (const auto& [n, t] : kTests) {
    if (n == name) return t;
  }
  return nullptr;
}

// A bound, not a typo: callers that pass over a malformed pattern still
// report this one, and tell them apart by the kind.
Error BraceError(std::string_view what) {
  return Error(ErrorKind::kResourceExhausted, fmt::format("pattern {}", what));
}

// Expands brace groups into their alternatives ("a{b,c}" -> "ab", "ac"),
// nested groups included; backslash escapes are kept for the segment parser.
// At most kMaxBraceAlternatives results and kMaxBraceDepth levels of nesting.
Result<std::vector<std::string>> ExpandBraces(std::string_view p, int level) {
  // Each alternative of a group is expanded one level deeper, so this catches a group nested past
  // the bound on entry.
  if (level > glob::kMaxBraceDepth) {
    return Fail(BraceError(fmt::format("nests brace groups deeper than {} levels", glob::kMaxBraceDepth)));
  }
  // `open` is the index of the outermost open "{", and `depth` counts groups still open at this
  // scan.
  size_t open = std::string_view::npos;
  int depth = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    // The escaped character is skipped, so "\{" opens nothing, and the backslash stays in the text
    // for Segment::Compile.
    if (c == '\\') {
      ++i;
      continue;
    }
    // Classes are skipped with the same shape the class parser reads: an optional "!" or "^", then
    // a "]" taken as a member; a class never closed is a syntax error here.
    if (c == '[') {  // braces inside a class are plain characters
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') j += p[j] == '\\' ? 2 : 1;
      if (j >= p.size()) return Fail(SyntaxError());
      i = j;
      continue;
    }
    if (c == '{') {
      if (depth++ == 0) open = i;
      // At level 8, a first "{" gives 8 + 1 = 9, which passes; a nested one gives 10 and fails
      // before any recursion.
      if (level + depth > glob::kMaxBraceDepth + 1) {
        return Fail(BraceError(fmt::format("nests brace groups deeper than {} levels", glob::kMaxBraceDepth)));
      }
    } else if (c == '}') {
      // A "}" with no open group is a syntax error, not a literal.
      if (depth == 0) return Fail(SyntaxError());
      // Only the first top-level group is expanded here; the text after its "}", later groups
      // included, goes to the recursive call on the tail at the same level.
      if (--depth == 0) {
        // Split the group's body at its top-level commas.
        std::string_view body = p.substr(open + 1, i - open - 1);
        std::vector<std::string_view> alts;
        int d = 0;
        size_t start = 0;
        // Commas inside nested groups (d > 0) stay in their alternative for the deeper call to
        // split.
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
        // The text after the last comma is an alternative too, so "{a,}" yields "a" and "", and
        // "{}" yields one empty alternative.
        alts.push_back(body.substr(start));
        auto tails = ExpandBraces(p.substr(i + 1), level);
        if (!tails) return tails;
        std::vector<std::vector<std::string>> inner;
        size_t total = 0;
        for (auto a : alts) {
          auto x = ExpandBraces(a, level + 1);
          if (!x) return x;
          total += x->size();
          inner.push_back(std::move(*x));
        }
        // The first test keeps `total` at most 1024, and `tails` passed the same bound in its own
        // call, so the product cannot overflow. For "{a,b}{c,d}": tails are "c", "d", total is 2,
        // and 4 results come out as "ac", "ad", "bc", "bd".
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
  // A "{" never closed is a syntax error; a pattern with no group comes back as its only
  // alternative.
  if (depth != 0) return Fail(SyntaxError());
  return std::vector<std::string>{std::string(p)};
}

// Each segment takes exactly one element and "**" any number, so the
// backtracking of wildcard matching only ever returns to the last "**":
// at most pattern elements x path elements segment tests.
bool MatchSegs(const std::vector<glob::Segment>& segs, const std::vector<std::string_view>& el) {
  size_t si = 0, ei = 0;
  size_t star_si = SIZE_MAX, star_ei = 0;
  while (ei < el.size()) {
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
    // With no "**" to fall back on, a mismatch is final.
    if (star_si == SIZE_MAX) return false;
    si = star_si + 1;
    ei = ++star_ei;
  }
  while (si < segs.size() && segs[si].IsDoubleStar()) ++si;
  return si == segs.size();
}

// True when every element of `dir` matched and segments remain for deeper entries, or when a "**"
// is reached. With "a/b", dir "a" gives true and dir "a/b" gives false, because nothing is left
// for an entry below it.
bool PrefixSegs(const std::vector<glob::Segment>& segs, const std::vector<std::string_view>& el) {
  size_t si = 0;
  for (size_t ei = 0;; ++ei, ++si) {
    if (ei == el.size()) return si < segs.size();
    if (si == segs.size()) return false;
    if (segs[si].IsDoubleStar()) return true;
    if (!segs[si].Match(el[ei])) return false;
  }
}

// The last "/" before the first unescaped meta character, or npos.
size_t LastSlashBeforeMeta(std::string_view cleaned) {
  size_t last_slash = std::string::npos;
  for (size_t i = 0; i < cleaned.size(); ++i) {
    char c = cleaned[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (glob::IsMeta(c, true)) break;
    if (c == '/') last_slash = i;
  }
  return last_slash;
}

}  // namespace

namespace glob {

bool IsMeta(char c, bool braces) { return c == '*' || c == '?' || c == '[' || (braces && c == '{'); }

// On entry `i` is just past "["; on success it is just past the closing "]". Members are first
// gathered as a 256-bit set.
Status Segment::CompileGitClass(std::string_view p, size_t& i, Token& t) {
  // As git's wildmatch reads a class: the first member comes before any
  // "]" is looked for; a "-" between two members makes a range (the one
  // before a range's end or a POSIX class starts none); "[:name:]" is an
  // ASCII class, and "[:" without ":]" before the next "]" a plain "[".
  std::bitset<256> in;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    t.negated = true;
    ++i;
  }
  int prev = -1;  // the member a "-" may start a range from
  for (bool first = true;; first = false) {
    if (i >= p.size()) return Fail(SyntaxError());
    unsigned char c = static_cast<unsigned char>(p[i]);
    // A "]" as the first member is literal, so "[]]" matches "]".
    if (c == ']' && !first) {
      ++i;
      break;
    }
    if (c == '\\') {
      if (++i >= p.size()) return Fail(SyntaxError());
      c = static_cast<unsigned char>(p[i++]);
      in.set(c);
      prev = c;
      continue;
    }
    // A range needs a plain member before it, and a "-" right before "]" is literal. After a range
    // `prev` is reset, so in "[a-c-e]" the second "-" is a plain member. When `hi` is below
    // `prev`, as in "[z-a]", the range adds nothing.
    if (c == '-' && prev >= 0 && i + 1 < p.size() && p[i + 1] != ']') {
      i += 1;
      unsigned char hi = static_cast<unsigned char>(p[i++]);
      if (hi == '\\') {
        if (i >= p.size()) return Fail(SyntaxError());
        hi = static_cast<unsigned char>(p[i++]);
      }
      for (int b = prev; b <= hi; ++b) in.set(static_cast<size_t>(b));
      prev = -1;
      continue;
    }
    // When the text up to the next "]" ends in ":", this is a POSIX class and an unknown name
    // fails. Otherwise the "[" falls through as a plain member.
    if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      const size_t close = p.find(']', i + 2);
      if (close == std::string_view::npos) return Fail(SyntaxError());
      if (close >= i + 3 && p[close - 1] == ':') {
        auto name = p.substr(i + 2, close - 1 - (i + 2));
        auto test = PosixTest(name);
        if (!test) return Fail(SyntaxError());
        for (int b = 0; b < 128; ++b) {
          if (test(b)) in.set(static_cast<size_t>(b));
        }
        i = close + 1;
        prev = -1;
        continue;
      }
    }
    in.set(c);
    prev = c;
    ++i;
  }
  // Runs of set bytes collapse into ranges: "[a-cx]" becomes (a,c) and (x,x).
  for (int b = 0; b < 256;) {
    if (!in.test(static_cast<size_t>(b))) {
      ++b;
      continue;
    }
    int e = b;
    while (e + 1 < 256 && in.test(static_cast<size_t>(e + 1))) ++e;
    t.ranges.emplace_back(b, e);
    b = e + 1;
  }
  return {};
}

Result<Segment> Segment::Compile(std::string_view p, Dialect dialect) {
  Segment seg;
  // Only an element that is exactly "**" becomes the double star; "a**" is a literal and one
  // merged star.
  if (p == "**") {
    seg.double_star_ = true;
    return seg;
  }
  const bool bang_negates = dialect != Dialect::kShell;
  const bool git = dialect == Dialect::kGitignore;
  seg.bytes_ = git;
  // Adjacent literal pieces join one token, which Literal and StarDotSuffix rely on when they
  // count tokens.
  auto lit = [&](std::string_view bytes) {
    if (seg.tokens_.empty() || seg.tokens_.back().kind != Token::kLit) seg.tokens_.push_back({Token::kLit, {}, false, {}});
    seg.tokens_.back().lit.append(bytes);
  };
  // One class member character, escapes allowed; "-" and "]" must be escaped.
  auto member = [&](size_t& i, char32_t* r) -> bool {
    // An unescaped "-" or "]" is refused as a member, so in the shell and glob dialects "[a-]" is
    // a syntax error.
    if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
    if (p[i] == '\\') {
      ++i;
      if (i >= p.size()) return false;
    }
    i += text::DecodeRuneLenient(p, i, r);
    return true;
  };
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '*') {
      if (seg.tokens_.empty() || seg.tokens_.back().kind != Token::kStar) seg.tokens_.push_back({Token::kStar, {}, false, {}});
      ++i;
    } else if (c == '?') {
      seg.tokens_.push_back({Token::kAny, {}, false, {}});
      ++i;
    } else if (c == '\\') {
      // A trailing backslash is a syntax error. In the gitignore dialect the escape covers exactly
      // one byte.
      if (i + 1 >= p.size()) return Fail(SyntaxError());
      char32_t r;
      const size_t len = git ? 1 : text::DecodeRuneLenient(p, i + 1, &r);
      lit(p.substr(i + 1, len));
      i += 1 + len;
    } else if (c == '[' && git) {
      Token t{Token::kClass, {}, false, {}};
      ++i;
      if (auto st = CompileGitClass(p, i, t); !st) return Fail(st.error());
      seg.tokens_.push_back(std::move(t));
    } else if (c == '[') {
      Token t{Token::kClass, {}, false, {}};
      ++i;
      // "^" always negates; "!" negates only outside the shell dialect.
      if (i < p.size() && (p[i] == '^' || (bang_negates && p[i] == '!'))) {
        t.negated = true;
        ++i;
      }
      for (;;) {
        // "]" closes only after a member is read, and member refuses "]", so "[]" is a syntax
        // error here.
        if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        char32_t lo, hi;
        if (!member(i, &lo)) return Fail(SyntaxError());
        hi = lo;
        if (i < p.size() && p[i] == '-') {
          ++i;
          if (!member(i, &hi)) return Fail(SyntaxError());
        }
        t.ranges.emplace_back(lo, hi);
      }
      seg.tokens_.push_back(std::move(t));
    } else {
      char32_t r;
      const size_t len = text::DecodeRuneLenient(p, i, &r);
      lit(p.substr(i, len));
      i += len;
    }
  }
  return seg;
}

// Tokens are taken left to right. On failure the last star takes one more character and matching
// resumes after it. For "*.c" against "a.c", ".c" fails at 0, the star takes "a", and ".c" then
// matches.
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
        if (pos >= s.size()) return false;
        char32_t r;
        pos += bytes_ ? 1 : text::DecodeRuneLenient(s, pos, &r);
        return true;
      }
      case Token::kClass: {
        if (pos >= s.size()) return false;
        // The raw byte is preset so that in byte mode the class tests the byte value itself.
        char32_t r = static_cast<unsigned char>(s[pos]);
        const size_t len = bytes_ ? 1 : text::DecodeRuneLenient(s, pos, &r);
        bool in = false;
        for (auto [lo, hi] : t.ranges) {
          if (lo <= r && r <= hi) {
            in = true;
            break;
          }
        }
        // Fails when the character is in a negated class or missing from a plain one.
        if (in == t.negated) return false;
        pos += len;
        return true;
      }
      case Token::kStar:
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
    // Success needs both the tokens and the name used up.
    if (si == s.size() && ti == T) return true;
    size_t pos = si;
    if (ti < T && step(tokens_[ti], pos)) {
      ++ti;
      si = pos;
      continue;
    }
    // Without a star, or once the star has reached the end of the name, nothing is left to retry.
    if (star_t == SIZE_MAX || star_s >= s.size()) return false;
    // Let the last star take one more character and retry after it.
    char32_t r;
    star_s += bytes_ ? 1 : text::DecodeRuneLenient(s, star_s, &r);
    si = star_s;
    ti = star_t + 1;
  }
}

const std::string* Segment::Literal() const {
  if (double_star_) return nullptr;
  static const std::string kEmpty;
  // An empty element, such as the one before a leading "/", has the empty literal.
  if (tokens_.empty()) return &kEmpty;
  if (tokens_.size() == 1 && tokens_[0].kind == Token::kLit) return &tokens_[0].lit;
  return nullptr;
}

const std::string* Segment::StarDotSuffix() const {
  if (double_star_ || tokens_.size() != 2 || tokens_[0].kind != Token::kStar || tokens_[1].kind != Token::kLit) {
    return nullptr;
  }
  return tokens_[1].lit[0] == '.' ? &tokens_[1].lit : nullptr;
}

Result<PathPattern> PathPattern::Compile(std::string_view pattern, Dialect dialect) {
  std::vector<std::string> alts;
  // Only path globs have brace groups; in the other dialects "{" is a literal and the pattern is
  // one alternative.
  if (dialect == Dialect::kGlob) {
    auto e = ExpandBraces(pattern, 0);
    if (!e) return Fail(e.error());
    alts = std::move(*e);
  } else {
    alts.emplace_back(pattern);
  }
  PathPattern pp;
  for (const auto& a : alts) {
    std::vector<Segment> segs;
    for (auto part : text::Split(a, '/')) {
      auto s = Segment::Compile(part, dialect);
      if (!s) return Fail(s.error());
      // "**/**" is "**".
      if (s->IsDoubleStar() && !segs.empty() && segs.back().IsDoubleStar()) continue;
      segs.push_back(std::move(*s));
    }
    pp.alternatives_.push_back(Alternative{std::move(segs)});
  }
  // The returned pointer refers into the alternative's own first segment.
  for (auto& a : pp.alternatives_) {
    for (const auto& s : a.segs) a.double_star |= s.IsDoubleStar();
    a.first_literal = a.segs.empty() ? nullptr : a.segs[0].Literal();
  }
  return pp;
}

bool PathPattern::Match(std::string_view path) const {
  const size_t elems = static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1;
  std::vector<std::string_view> el;
  for (const auto& a : alternatives_) {
    // Cheap refusals first: most paths a rule sees are not its own.
    if (!a.double_star && a.segs.size() != elems) continue;
    if (a.first_literal != nullptr) {
      const std::string& lit = *a.first_literal;
      // The literal must be the whole first element: "src" accepts "src" and "src/x" but not
      // "srcx/y".
      if (path.compare(0, lit.size(), lit) != 0 || (path.size() > lit.size() && path[lit.size()] != '/')) continue;
    }
    // The path is split once at most, and only when some alternative gets past the cheap tests.
    if (el.empty()) el = text::Split(path, '/');
    if (MatchSegs(a.segs, el)) return true;
  }
  return false;
}

bool PathPattern::CouldMatchBelow(std::string_view dir) const {
  std::vector<std::string_view> el;
  // For the base directory there are no elements, so any alternative with a segment could match
  // below it.
  if (!dir.empty()) el = text::Split(dir, '/');
  for (const auto& a : alternatives_) {
    if (PrefixSegs(a.segs, el)) return true;
  }
  return false;
}

std::string_view Rest(std::string_view cleaned) {
  // The rest follows the last "/" before the first meta character.
  if (size_t last_slash = LastSlashBeforeMeta(cleaned); last_slash != std::string::npos) {
    return cleaned.substr(last_slash + 1);
  }
  return cleaned;
}

}  // namespace glob

// A failed compile leaves valid_ false, so Match refuses every name.
NamePattern::NamePattern(std::string_view pattern) {
  auto s = glob::Segment::Compile(pattern, glob::Dialect::kShell);
  if (s) {
    seg_ = std::move(*s);
    valid_ = true;
  }
}

// The pattern is compiled again on each call.
bool MatchName(std::string_view pattern, std::string_view name) { return NamePattern(pattern).Match(name); }

bool containsGlob(std::string_view path) {
  return std::any_of(path.begin(), path.end(), [](char c) { return glob::IsMeta(c, false); });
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

}  // namespace ferrow::search
