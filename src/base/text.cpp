/*
 * Byte-level UTF-8 and string helpers over string_view. DecodeRune is the one validator:
 * ValidUTF8, SanitizeUTF8, RuneCount and CutUTF8 all step through text with it and read a 0 return
 * as one bad byte, while most of them pass ASCII bytes straight through before calling it. Split
 * and the trims return views into their input, so those results live only as long as the input
 * does.
 */
#include "base/text.h"

#include <limits>

namespace ferrow::text {

size_t DecodeRune(std::string_view s, size_t i, char32_t* rune) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  size_t left = s.size() - i;
  // An index at the end of the text gives 0, which callers read as a bad byte.
  if (left == 0) return 0;
  unsigned char c = p[0];
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  size_t n;
  char32_t r;
  char32_t min;
  // The lead byte fixes the length and the smallest rune that length may encode; e.g. 0xC3 0xA9
  // gives n 2 and r 0x03, then (0x03<<6)|0x29 = 0xE9, which is above min 0x80.
  if ((c & 0xe0) == 0xc0) {
    n = 2, r = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, r = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((p[k] & 0xc0) != 0x80) return 0;
    r = (r << 6) | (p[k] & 0x3f);
  }
  // min rejects overlong forms such as 0xC0 0x80 for NUL; surrogates and values past U+10FFFF are
  // not Unicode scalars.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  *rune = r;
  return n;
}

// Chooses the length from r's range alone, e.g. U+E9 (below 0x800) becomes 0xC3 0xA9.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      // These three bytes are U+FFFD. Only the lead byte is consumed, so each byte of a broken
      // sequence gets its own mark.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0, i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t n = DecodeRune(s, i, &r);
    // A bad byte advances by one and still counts as one rune.
    i += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

std::string_view CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // The character that straddles the bound starts at most three bytes
  // before it; it is left out when it is valid and does not end at the bound.
  size_t start = max;
  while (start > 0 && max - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  // start < max means the bound falls inside a run of continuation bytes. For example, max 2 over
  // "a\xC3\xA9" walks start back to 1; DecodeRune gives 2, and 1+2 > 2, so the cut is "a".
  if (start < max) {
    char32_t r;
    size_t n = DecodeRune(s, start, &r);
    if (n != 0 && start + n > max) return s.substr(0, start);
  }
  // An invalid run at the bound is no character, so its bytes may be cut anywhere.
  return s.substr(0, max);
}

std::string CutMark(std::string_view s, std::string_view shown) {
  // Only sizes are compared; shown is taken to be a prefix of s.
  if (shown.size() >= s.size()) return "";
  return "... (cut, " + std::to_string(s.size()) + " bytes in all)";
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    // A trailing separator leaves a final empty piece, e.g. "a," splits into "a" and "".
    start = p + 1;
  }
}

std::vector<std::string_view> SplitLines(std::string_view s) { return Split(s, '\n'); }

std::string_view TrimLeftSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && IsSpace(s[b])) ++b;
  return s.substr(b);
}

std::string_view TrimRightSpace(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && IsSpace(s[e - 1])) --e;
  return s.substr(0, e);
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(from, start);
    // An empty from stops at once and copies s unchanged, instead of matching at the same place
    // forever.
    if (p == std::string_view::npos || from.empty()) break;
    out.append(s.substr(start, p - start)).append(to);
    start = p + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

bool ParseInt64(std::string_view s, long long* out) {
  if (s.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  unsigned long long v = 0;
  // The negative limit is one larger, so "-9223372036854775808" fits.
  const unsigned long long limit =
      neg ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1
          : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // Checks v*10+d <= limit without overflowing the unsigned value.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = neg ? static_cast<long long>(0 - v) : static_cast<long long>(v);
  return true;
}

}  // namespace ferrow::text
