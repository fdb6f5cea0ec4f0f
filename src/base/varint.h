#pragma once
// Unsigned LEB128 integers: seven bits per byte, lowest group first, the high
// bit set on every byte but the last. Shared by the platform frames and the
// presence encoder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrow::varint {

struct Decoded {
  uint64_t value = 0;
  size_t next = 0;  // offset after the integer
};

// Reads one integer at `offset`. Groups beyond the 64th bit add nothing but
// are consumed. "unexpected end of data" when the bytes end before a byte
// without the high bit.
Result<Decoded> Read(std::string_view data, size_t offset);

inline void Append(std::string& buf, uint64_t value) {
  while (value >= 0x80) {
    buf.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  buf.push_back(static_cast<char>(value));
}

// Bytes that Append writes for `value` (1 to 10).
inline size_t Size(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

}  // namespace ferrow::varint
