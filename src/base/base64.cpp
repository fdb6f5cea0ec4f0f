/*
 * Encodes bytes as padded base64 text and decodes it back, reporting the offset of the first bad
 * input byte on failure. Both directions share one alphabet. Decoding looks each character up in a
 * 256-entry reverse table built at compile time, where -1 marks characters outside the alphabet.
 */
#include "base/base64.h"

#include <array>

namespace ferrow::base64 {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  // The cast to unsigned char keeps high-bit characters from indexing below zero.
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = MakeTable();
}  // namespace

std::string Encode(std::string_view data) {
  std::string out;
  // Rounds up to whole quanta: 4 input bytes reserve (4+2)/3*4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // A one-byte tail gives two symbols and "==": 'M' (0x4D) gives symbols 19 and 16, which is
    // "TQ==".
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Decode(std::string_view text) {
  auto bad = [](size_t at) { return Failf("illegal base64 data at input byte {}", at); };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int n = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    char ch = text[i];
    // A '=' only stops the loop here; the checks after the loop decide whether the padding is
    // valid.
    if (ch == '=') break;
    int8_t v = kTable[static_cast<unsigned char>(ch)];
    if (v < 0) return bad(i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++n == 4) {
      out += static_cast<char>(acc >> 16 & 0xFF);
      out += static_cast<char>(acc >> 8 & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      n = 0;
    }
  }
  if (i == text.size()) {
    // Leftover symbols without padding are an error at the end of the input, e.g. five symbols.
    if (n != 0) return bad(text.size());
    return out;
  }
  // Padding: only after two or three symbols, filling the quantum, and last.
  if (n < 2) return bad(i);
  size_t need = 4 - static_cast<size_t>(n);
  for (size_t k = i; k < i + need; ++k)
    if (k >= text.size() || text[k] != '=') return bad(k);
  // Anything after the padding fails.
  if (i + need < text.size()) return bad(i + need);
  if (n == 2) {
    // Two symbols hold 12 bits, and the byte is the top 8: "TQ" gives acc 0x4D0, which shifts down
    // to 0x4D.
    out += static_cast<char>(acc >> 4 & 0xFF);
  } else {
    out += static_cast<char>(acc >> 10 & 0xFF);
    out += static_cast<char>(acc >> 2 & 0xFF);
  }
  return out;
}

}  // namespace ferrow::base64
