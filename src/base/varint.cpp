/*
 * Decodes one LEB128 integer, reading bytes from offset until one lacks the high bit.
 */
#include "base/varint.h"

namespace ferrow::varint {

Result<Decoded> Read(std::string_view data, size_t offset) {
  uint64_t value = 0;
  unsigned shift = 0;
  for (size_t i = offset; i < data.size(); ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    // E.g. 0x96 0x01 gives 22 + 1<<7 = 150 and next = offset + 2; bits past 64 are dropped.
    if (shift < 64) value |= static_cast<uint64_t>(b & 0x7f) << shift;
    shift += 7;
    if ((b & 0x80) == 0) return Decoded{value, i + 1};
  }
  return Failf("unexpected end of data");
}

}  // namespace ferrow::varint
