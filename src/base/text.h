#pragma once
// Byte-level text helpers: UTF-8 decoding and repair, hex, splitting, trimming.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ferrow::text {

// Decodes the UTF-8 sequence at `i`. Returns its length (1..4) and stores the
// rune, or returns 0 for an invalid, overlong, surrogate or truncated sequence.
size_t DecodeRune(std::string_view s, size_t i, char32_t* rune);
// The rune at `i` as a string's iteration reads it: what DecodeRune refuses
// (and the end of `s`) is U+FFFD of length 1, so a reader always advances.
inline size_t DecodeRuneLenient(std::string_view s, size_t i, char32_t* rune) {
  if (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) {
    *rune = static_cast<unsigned char>(s[i]);
    return 1;
  }
  size_t n = DecodeRune(s, i, rune);
  if (n == 0) {
    *rune = 0xFFFD;
    return 1;
  }
  return n;
}
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);
// Each invalid byte becomes U+FFFD, as the original system's decoders do.
std::string SanitizeUTF8(std::string_view s);
// Number of runes (an invalid byte counts as one).
size_t RuneCount(std::string_view s);

// Texts shown in an answer or a message are cut to a bound: CutUTF8 is the
// longest prefix of `s` of at most `max` bytes that ends between two
// characters (a valid UTF-8 sequence the bound would split is left out
// whole; a byte that is no character counts as one of its own). CutMark is
// what follows such a prefix, "... (cut, N bytes in all)", or "" when
// `shown` is all of `s`.
std::string_view CutUTF8(std::string_view s, size_t max);
std::string CutMark(std::string_view s, std::string_view shown);

std::string HexEncode(std::string_view bytes);

// Splits at every occurrence of `sep`; "" gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep);
std::vector<std::string_view> SplitLines(std::string_view s);  // at '\n'

inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
std::string_view TrimSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);

std::string ToLower(std::string_view s);
bool Contains(std::string_view s, std::string_view sub);
// Replaces every occurrence of `from` (non-empty) by `to`.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Parses an optional sign and decimal digits filling the whole text into a
// signed 64-bit value; false on anything else or on overflow.
bool ParseInt64(std::string_view s, long long* out);

}  // namespace ferrow::text
