/*
 * Finds a literal that every match of a regular expression must contain, then scans text for it
 * with memchr on one chosen byte before comparing the whole literal. RequiredLiteral reads the
 * pattern once and keeps the longest run of plain top-level characters. It gives up with nullopt
 * on alternation, flag groups, \Q, unbalanced parentheses or unclosed classes. Under case folding
 * it returns lower-case ASCII, which suits FindFolded. Otherwise AnchorOf picks the byte that
 * FindLiteral looks for.
 */
#include "search/grep_prefilter.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace ferrow::search::grep {

namespace {

// How common a byte is in source text: its place in this list, most
// common first; bytes not listed are rarer than all of these.
constexpr std::string_view kCommonBytes =
    " e\tt\nrisnao_cldupfm();,h*bgy./0xvkw=1ETSARINCLDOP2FMU-\"{}<>#:[]&+3456789BGHKVWYXzqjZQJ";

// A higher rank means rarer. Every unlisted byte shares the top rank, the list's length.
int ByteRank(unsigned char c) {
  size_t at = kCommonBytes.find(static_cast<char>(c));
  return at == std::string_view::npos ? static_cast<int>(kCommonBytes.size()) : static_cast<int>(at);
}

}  // namespace

// flush moves run to best only when it is strictly longer, so on a tie the earlier run stays:
// "foo\d+bar" gives runs "foo" and "bar" and returns "foo".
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
      // Inside a group nothing counts, so the escaped character is only passed over.
      if (depth > 0) continue;
      if (n == 'Q') return std::nullopt;
      if (n == 'b' || n == 'B' || n == 'A' || n == 'z') continue;  // zero-width
      // An escape naming a class, a code or a backreference breaks the run, and its arguments are
      // skipped so that they are not read as literals.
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
      // "(?:" and "(?P" groups pass as any group; any other top-level "(?" sets flags that may
      // change how the rest matches.
      if (depth == 0 && i + 1 < p.size() && p[i + 1] == '?' && !(i + 2 < p.size() && p[i + 2] == ':')) {
        if (!(i + 2 < p.size() && p[i + 2] == 'P')) return std::nullopt;  // flags
      }
      if (depth == 0) flush();
      // A group may be optional or repeated, so its contents never join a run; depth counts how
      // deep the scan is.
      ++depth;
      continue;
    } else if (c == ')') {
      if (--depth < 0) return std::nullopt;
      continue;
    } else if (c == '[') {
      if (depth == 0) flush();
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      // A ']' right after "[" or "[^" is a member of the class, not its end.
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
      // With top-level alternation no single run lies in every match.
      return std::nullopt;
    } else if (c == '*' || c == '?' || c == '{') {
      // The repeated character may be absent: all of its bytes go, not
      // only the last one of a character of several.
      while (!run.empty() && (static_cast<unsigned char>(run.back()) & 0xC0) == 0x80) run.pop_back();
      // For "abc*d" the run "abc" loses 'c' and "ab" is kept.
      if (!run.empty()) run.pop_back();
      flush();
      if (c == '{') {
        size_t close = p.find('}', i);
        if (close == std::string_view::npos) return std::nullopt;
        i = close;
      }
      continue;
    } else if (c == '+') {
      // The last character occurs at least once, so it stays, but repeats may follow it, so the
      // run ends.
      flush();
      continue;
    } else if (c == '.' || c == '^' || c == '$') {
      // These match nothing fixed, so the characters on either side need not be adjacent.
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
  // A run shorter than two bytes, or none, gives nullopt.
  if (best.size() < 2) return std::nullopt;
  return best;
}

// Finds `lit` (lower-case ASCII) in `hay` from `from`, ignoring ASCII case.
size_t FindFolded(std::string_view hay, size_t from, const std::string& lit) {
  // Anchor on the literal's first byte that is no letter when it has one.
  size_t a = 0;
  while (a < lit.size() && std::isalpha(static_cast<unsigned char>(lit[a]))) ++a;
  // With only letters, the first byte anchors and both its cases are looked for.
  if (a == lit.size()) a = 0;
  const char lo = lit[a];
  const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(lo)));
  size_t pos = from + a;
  while (pos < hay.size()) {
    const char* base = hay.data() + pos;
    size_t rest = hay.size() - pos;
    const void* x = memchr(base, lo, rest);
    if (up != lo) {
      // The upper-case search stops where the lower-case one hit, so x ends at the earlier of the
      // two.
      const void* y = memchr(base, up, x == nullptr ? rest : static_cast<const char*>(x) - base);
      if (y != nullptr) x = y;
    }
    if (x == nullptr) return std::string_view::npos;
    size_t at = static_cast<size_t>(static_cast<const char*>(x) - hay.data());
    // pos began at from + a, so at >= a and start never underflows; a candidate past the end fails
    // the length check.
    size_t start = at - a;
    if (start + lit.size() <= hay.size() && strncasecmp(hay.data() + start, lit.data(), lit.size()) == 0) return start;
    pos = at + 1;
  }
  return std::string_view::npos;
}

size_t AnchorOf(const std::string& lit) {
  // The strict comparison keeps the earliest of equally rare bytes: "ee" anchors at 0.
  size_t best = 0;
  for (size_t i = 1; i < lit.size(); ++i) {
    if (ByteRank(static_cast<unsigned char>(lit[i])) > ByteRank(static_cast<unsigned char>(lit[best]))) best = i;
  }
  return best;
}

size_t FindLiteral(std::string_view hay, size_t from, const std::string& lit, size_t anchor) {
  // lit must be non-empty, with anchor inside it.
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

}  // namespace ferrow::search::grep
