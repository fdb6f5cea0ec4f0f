/*
 * Builds one awareness message: a type byte, then a length-prefixed update holding one client's
 * id, clock and JSON state, with every count written as a varint. The disconnect form sends the
 * same frame with an empty state.
 */
#include "ydoc/awareness.h"

#include "base/varint.h"

namespace ferrow::ydoc {

std::string EncodeAwarenessFrame(uint64_t client_id, uint64_t clock, std::string_view state_json) {
  // The update's length is summed first because its varint has to be written before the update
  // itself.
  size_t update_len = varint::Size(1) + varint::Size(client_id) + varint::Size(clock) +
                      varint::Size(state_json.size()) + state_json.size();
  std::string out;
  out.reserve(1 + varint::Size(update_len) + update_len);
  out.push_back(static_cast<char>(kMessageAwareness));
  varint::Append(out, update_len);
  // The count of client entries that follow, always one here.
  varint::Append(out, 1);
  varint::Append(out, client_id);
  varint::Append(out, clock);
  varint::Append(out, state_json.size());
  out.append(state_json);
  return out;
}

std::string EncodeAwarenessMessage(uint64_t client_id, const json& state, uint64_t clock) {
  return EncodeAwarenessFrame(client_id, clock, jsonx::Marshal(state));
}

std::string EncodeDisconnectAwarenessMessage(uint64_t client_id, uint64_t clock) {
  return EncodeAwarenessFrame(client_id, clock, "");
}

}  // namespace ferrow::ydoc
