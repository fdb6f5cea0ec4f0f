/*
 * Builds and parses the frame pieces declared in frames.h: LEB128 integers go through base/varint,
 * a whole frame is built in one buffer, and a frame's payload is cut out after its length.
 */
#include "client/frames.h"

#include "base/varint.h"

namespace ferrow::client {

Result<VarInt> readVarInt(std::string_view data, size_t offset) {
  auto v = varint::Read(data, offset);
  if (!v) return Fail(v.error());
  return VarInt{v->value, v->next};
}

void appendVarInt(std::string& buf, uint64_t value) { varint::Append(buf, value); }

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
  // With next 2, a declared length of 5 and a 5-byte frame, only 3 bytes remain, so the payload is
  // marked truncated and end reports 7.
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
