#pragma once
// The shared end of the screenshot skills: upload the full-resolution
// picture as a mission artifact (when the request's mission, the platform's
// address and a token are known) and answer with a bounded JPEG preview.

#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "skills/skill.h"

namespace ferrow::skills {

inline constexpr int kPreviewDefaultMax = 2000;
inline constexpr int kPreviewJPEGQuality = 60;

// `max_width` / `max_height` below 1 mean 2000. Fails only on bad base64 or
// a failed JPEG encode; an upload failure is told in the answer's text, and a
// picture that cannot be decoded is answered unscaled as received.
Result<Blocks> uploadAndPreviewScreenshot(const Context& ctx, const log::Logger& logger, const std::string& server_url,
                                          const std::shared_ptr<config::TokenHolder>& token,
                                          const std::string& base64_data, int max_width, const std::string& mime_type,
                                          int max_height);

}  // namespace ferrow::skills
