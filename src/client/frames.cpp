#include "client/frames.h"

namespace ferrow::client {

Result<VarInt> readVarInt(std::string_view data, size_t offset) {
  uint64_t value = 0;
  unsigned shift = 0;
  for (size_t i = offset; i < data.size(); ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    if (shift < 64) value |= static_cast<uint64_t>(b & 0x7f) << shift;
    shift += 7;
    if ((b & 0x80) == 0) return VarInt{value, i + 1};
  }
  return Failf("unexpected end of data");
}

void appendVarInt(std::string& buf, uint64_t value) {
  while (value >= 0x80) {
    buf.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  buf.push_back(static_cast<char>(value));
}

std::string BuildFrame(uint8_t type, std::string_view payload) {
  std::string buf;
  buf.reserve(payload.size() + 10);
  buf.push_back(static_cast<char>(type));
  appendVarInt(buf, payload.size());
  buf.append(payload);
  return buf;
}

Result<Payload> ReadPayload(std::string_view frame) {
  auto len = readVarInt(frame, 1);
  if (!len) return Fail(len.error());
  Payload p;
  size_t remaining = frame.size() - len->next;
  p.end = len->next + len->value;
  if (len->value > remaining) {
    p.truncated = true;
    if (p.end < len->value) p.end = UINT64_MAX;  // wrapped: report the saturated end
    return p;
  }
  p.bytes = frame.substr(len->next, static_cast<size_t>(len->value));
  return p;
}

}  // namespace ferrow::client
