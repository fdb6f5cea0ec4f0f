#pragma once
// Turning bytes in memory into a mission artifact through the platform's
// HTTP interface: presign, store (PUT to the signed address), complete.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace ferrow::skills {

struct ArtifactInfo {
  std::string ArtifactID;
  std::string FileID;
  std::string URI;
  std::string ContentType;
  std::string Title;
  int64_t FileSize = 0;
};

// The largest content held for one upload.
inline constexpr size_t kMaxArtifactBytes = size_t{512} << 20;
// The largest answer body read from the platform (JSON answers, error texts).
inline constexpr uint64_t kMaxAnswerBytes = uint64_t{4} << 20;

// The token must not hold CR or LF: it becomes a header line.
Result<ArtifactInfo> UploadBytesAsArtifact(const Context& ctx, const log::Logger& logger, const std::string& server_url,
                                           const std::string& auth_token, const std::string& mission_id,
                                           const std::string& filename, std::string_view data,
                                           const std::string& content_type, const std::string& title);

// The "Authorization" header value for a token, refusing line breaks.
Result<std::string> BearerHeader(const std::string& token);

}  // namespace ferrow::skills
