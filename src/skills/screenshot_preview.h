#pragma once
// The browser_cdp and screenshot skills, and their shared end: upload the
// full-resolution picture (or a PDF) as a mission artifact when the
// request's mission, the platform's address and a token are known, and
// answer with a bounded JPEG preview (or the PDF's artifact address).
//
// Both skills hold the browser manager, the platform's HTTP base (may be
// empty: nothing is uploaded) and the shared token holder, read at every
// call; they keep no state of their own.

#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "skills/skill.h"
#include "skills/tabs.h"

namespace ferrow::browser {
class Manager;
}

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

// The answer to a PDF the browser printed (base64 in `base64_data`): its
// artifact address when it could be uploaded, else the PDF inline.
Result<Blocks> handlePDFResult(const Context& ctx, const log::Logger& logger, const std::string& server_url,
                               const std::shared_ptr<config::TokenHolder>& token, const std::string& base64_data);

namespace tabs {
// The common shape of browser_cdp and screenshot.
class UploadingBrowserSkill : public BrowserSkill {
 public:
  UploadingBrowserSkill(log::Logger logger, std::shared_ptr<browser::Manager> mgr, std::string server_url,
                        std::shared_ptr<config::TokenHolder> token)
      : BrowserSkill(std::move(logger), std::move(mgr)), serverURL_(std::move(server_url)), authToken_(std::move(token)) {}

 protected:
  std::string serverURL_;
  std::shared_ptr<config::TokenHolder> authToken_;
};
}  // namespace tabs

std::shared_ptr<Skill> NewBrowserCDPSkill(log::Logger logger, std::shared_ptr<browser::Manager> mgr,
                                          std::string server_url, std::shared_ptr<config::TokenHolder> token);
std::shared_ptr<Skill> NewScreenshotSkill(log::Logger logger, std::shared_ptr<browser::Manager> mgr,
                                          std::string server_url, std::shared_ptr<config::TokenHolder> token);

}  // namespace ferrow::skills
