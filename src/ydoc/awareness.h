#pragma once
// Presence frames of the mission room: an awareness update carrying this
// runner's one entry, framed as message type 1 of the room's WebSocket
// protocol.
//
//   1                       message type (awareness)
//   LEB128 n                byte length of the update
//   update (n bytes):
//     LEB128 1              entry count
//     LEB128 client_id
//     LEB128 clock
//     LEB128 m, m bytes     the state as JSON text
//
// Readers keep an entry only when its clock is newer than the one they hold,
// so the caller advances the clock before every frame.

#include <cstdint>
#include <string>

#include "base/json.h"

namespace ferrow::ydoc {

inline constexpr uint8_t kMessageAwareness = 1;

// The frame announcing `state`. The state is written as sorted-key JSON; our
// writer cannot fail (a non-finite number is written as null), so neither
// does this.
std::string EncodeAwarenessMessage(uint64_t client_id, const json& state, uint64_t clock);

// The frame that withdraws this client's entry: a state of length 0 (the
// single length byte 0, no text), which is what the platform's room reads as
// "client gone". A stock awareness reader parses every state as JSON and
// refuses this frame as a whole; for such a reader the entry simply times out.
std::string EncodeDisconnectAwarenessMessage(uint64_t client_id, uint64_t clock);

// The frame for an already serialised state.
std::string EncodeAwarenessFrame(uint64_t client_id, uint64_t clock, std::string_view state_json);

}  // namespace ferrow::ydoc
