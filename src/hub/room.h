#pragma once
// The mission room and ask answers, as the fake platform speaks them.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace ferrow::hub {

// One presence entry read back from a frame of type 1.
struct PresenceEntry {
  uint64_t client_id = 0;
  uint64_t clock = 0;
  std::string state;  // the JSON text (empty when the client leaves)
};
Result<PresenceEntry> ParsePresence(std::string_view frame);

// The platform's "runner.ask_response" text for an ask id.
std::string AskResponse(const std::string& ask_id, const std::string& answer, int64_t rounds, bool partial,
                        const std::string& error = "");
std::string AskProgress(const std::string& ask_id);

}  // namespace ferrow::hub
