#pragma once
// Binary frames of the platform link: one type byte, an unsigned LEB128
// payload length (a 4-byte big-endian length for commands), the JSON payload.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrow::client {

enum FrameType : uint8_t {
  FrameSync = 0,
  FrameAwareness = 1,
  FrameToolExecute = 100,
  FrameToolResult = 101,
  FrameCommand = 102,
  FrameCDPRequest = 103,
  FrameCDPResponse = 104,
  FrameCDPEvent = 105,
  FrameToolProgress = 106,
  FrameToolCancel = 107,
};

struct VarInt {
  uint64_t value = 0;
  size_t next = 0;  // offset after the integer
};

// Reads one unsigned LEB128 integer at `offset`. Groups beyond the 64th bit
// add nothing but are consumed. "unexpected end of data" when the bytes end
// before a byte without the high bit.
Result<VarInt> readVarInt(std::string_view data, size_t offset);
void appendVarInt(std::string& buf, uint64_t value);

// type + LEB128 length + payload, in one buffer sized payload + 10.
std::string BuildFrame(uint8_t type, std::string_view payload);

// The payload of a frame with a LEB128 length at offset 1. `end` receives the
// payload's end offset (also on truncation, for the log line). Truncation is
// tested without overflow, whatever the declared length.
struct Payload {
  std::string_view bytes;
  uint64_t end = 0;
  bool truncated = false;
};
Result<Payload> ReadPayload(std::string_view frame);

}  // namespace ferrow::client
