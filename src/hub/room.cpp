/*
 * Parses presence frames of the mission room and builds the JSON texts of ask answers and progress
 * notes.
 */
#include "hub/room.h"

#include "base/varint.h"

namespace ferrow::hub {

// Layout read: byte 1, a varint giving the length of the rest, then varints for entry count (only
// 1 accepted), client id, clock and state length, then the state bytes; both lengths must match
// the bytes left exactly, so trailing or missing bytes are refused.
Result<PresenceEntry> ParsePresence(std::string_view frame) {
  if (frame.empty() || frame[0] != 1) return Failf("not a presence frame");
  auto len = varint::Read(frame, 1);
  if (!len) return Fail(len.error());
  if (len->value != frame.size() - len->next) return Failf("presence frame: update length {} of {} bytes", len->value, frame.size() - len->next);
  size_t off = len->next;
  uint64_t v[4];
  for (auto& x : v) {
    auto r = varint::Read(frame, off);
    if (!r) return Fail(r.error());
    x = r->value;
    off = r->next;
  }
  if (v[0] != 1) return Failf("presence frame: {} entries", v[0]);
  if (v[3] != frame.size() - off) return Failf("presence frame: state length {} of {} bytes", v[3], frame.size() - off);
  return PresenceEntry{v[1], v[2], std::string(frame.substr(off))};
}

std::string AskResponse(const std::string& ask_id, const std::string& answer, int64_t rounds, bool partial,
                        const std::string& error) {
  json m = {{"type", "runner.ask_response"}, {"ask_id", ask_id}, {"answer", answer}, {"rounds", rounds}, {"partial", partial}};
  if (!error.empty()) m["error"] = error;
  return jsonx::Marshal(m);
}

std::string AskProgress(const std::string& ask_id) {
  return jsonx::Marshal(json{{"type", "runner.ask_progress"}, {"ask_id", ask_id}});
}

}  // namespace ferrow::hub
