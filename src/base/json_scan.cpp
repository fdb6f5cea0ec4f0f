/*
 * Moves an index past JSON whitespace, strings or whole values without building anything.
 * SkipValue relies on SkipString so that brackets inside strings are never counted. Every cut-off,
 * mismatched or too-deep input yields npos, which callers must check before using the index.
 */
#include "base/json_scan.h"

#include <cstring>
#include <string>

namespace ferrow::jsonx {

size_t SkipString(std::string_view s, size_t i) {
  // memchr jumps to the next quote, then the backslashes just before it are counted: an odd count
  // means the quote is escaped. For "a\"b" the quote at index 3 follows one backslash and is
  // skipped, and the quote at 5 gives a result of 6.
  for (size_t j = i + 1;;) {
    const void* q = std::memchr(s.data() + j, '"', s.size() - j);
    if (q == nullptr) return std::string_view::npos;
    size_t k = static_cast<const char*>(q) - s.data();
    size_t bs = 0;
    while (k - bs > i + 1 && s[k - bs - 1] == '\\') ++bs;
    if (bs % 2 == 0) return k + 1;
    j = k + 1;
  }
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

size_t SkipValue(std::string_view s, size_t i, size_t max_depth) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return SkipString(s, i);
  // A scalar simply runs to the next delimiter or blank with no grammar check; a delimiter right
  // at `i` gives npos.
  if (s[i] != '{' && s[i] != '[') {
    size_t j = i;
    while (j < s.size() && std::strchr(",}] \t\r\n", s[j]) == nullptr) ++j;
    return j > i ? j : std::string_view::npos;
  }
  // A stack of the closers still expected, so that "[}" fails and its size enforces max_depth.
  std::string open;  // the brackets still open
  for (size_t j = i; j < s.size();) {
    char c = s[j];
    if (c == '"') {
      j = SkipString(s, j);
      if (j == std::string_view::npos) return j;
      continue;
    }
    if (c == '{' || c == '[') {
      if (open.size() >= max_depth) return std::string_view::npos;
      open.push_back(c == '{' ? '}' : ']');
    } else if (c == '}' || c == ']') {
      if (open.empty() || open.back() != c) return std::string_view::npos;
      open.pop_back();
      if (open.empty()) return j + 1;
    }
    ++j;
  }
  return std::string_view::npos;
}

}  // namespace ferrow::jsonx
