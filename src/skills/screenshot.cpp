/*
 * Implements the screenshot skill on top of UploadingBrowserSkill. Execute picks the CDP session:
 * an explicit target_id, else the mission's own tab. It builds the Page.captureScreenshot
 * parameters for a viewport, full-page or clipped capture and sends them through the browser
 * manager. The PNG's base64 data then goes to uploadAndPreviewScreenshot with the preview bounds.
 * The skill keeps no state beyond the inherited manager, server address and token holder.
 */
#include <algorithm>
#include <climits>

#include "base/gotext.h"
#include "browser/manager.h"
#include "skills/params.h"
#include "skills/screenshot_preview.h"
#include "skills/workdir.h"

namespace ferrow::skills {

namespace {

using log::F;

// A preview bound as the preview routine takes it (below 1 means the default).
int PreviewBound(const Args& args, std::string_view key) {
  // The parameter is clamped into int before narrowing, so a max_width of 10000000000 becomes
  // INT_MAX instead of wrapping; a missing one gives kPreviewDefaultMax, 2000.
  return static_cast<int>(std::clamp<int64_t>(getIntParam(args, key, kPreviewDefaultMax), INT_MIN, INT_MAX));
}

class ScreenshotSkill : public tabs::UploadingBrowserSkill {
 public:
  using UploadingBrowserSkill::UploadingBrowserSkill;
  std::string Name() const override { return "screenshot"; }
  std::string Description() const override {
    return "Take a screenshot of the current (or a specified) browser tab. Automatically uploads the full-resolution "
           "image as an artifact and returns an inline preview — use this instead of browser_cdp for the common "
           "screenshot case.";
  }
  json Schema() const override {
    return json{
        {"type", "object"},
        {"properties",
         {{"target_id", Property("string", "string (optional) - Target ID of the tab to screenshot (from tab_list). "
                                           "Defaults to the currently active tab.")},
          {"full_page", Property("boolean", "boolean (optional) - Capture the full scrollable page instead of just the "
                                            "visible viewport (default: false)")},
          {"x", Property("integer", "integer (optional) - Left offset in page pixels of the region to capture. "
                                    "Requires width/height. Use to capture a specific section of a tall page instead "
                                    "of full_page.")},
          {"y", Property("integer",
                         "integer (optional) - Top offset in page pixels of the region to capture. Requires width/height.")},
          {"width", Property("integer",
                             "integer (optional) - Width in pixels of the region to capture. Pairs with x/y/height.")},
          {"height", Property("integer",
                              "integer (optional) - Height in pixels of the region to capture. Pairs with x/y/width.")},
          {"max_width", Property("integer", "integer (optional) - Max width in pixels of the returned inline preview "
                                            "(default 2000). The full-resolution image is always uploaded as an "
                                            "artifact regardless of this setting.")},
          {"max_height", Property("integer",
                                  "integer (optional) - Max height in pixels of the returned inline preview (default 2000).")}}}};
  }

  Result<Blocks> Execute(const Context& ctx, const Args& args) override {
    std::string session;
    std::string mission = MissionIDFromCtx(ctx);
    // A given target must pass CheckMissionTarget for this mission and already have an attached,
    // non-empty session; the tracker is consulted only in this case.
    if (std::string target = getStringParam(args, "target_id"); !target.empty()) {
      auto tracker = mgr_->Targets();
      if (!tracker) return Failf("browser not connected");
      if (auto st = mgr_->CheckMissionTarget(mission, target); !st) return Fail(st.error());
      auto [sid, attached] = tracker->GetSessionForTarget(target);
      if (!attached || sid.empty()) {
        return Failf("no active session for target_id {} — switch to it first with tab_switch", gotext::Quote(target));
      }
      session = std::move(sid);
    } else if (!mission.empty()) {
      // Never the browser-wide active tab, which is no mission's.
      session = mgr_->GetMissionSessionID(mission);
      if (session.empty()) return Failf("mission {} has no tab of its own", mission);
    }

    // With neither target_id nor a mission, session is still empty here and goes to SendCDP as it
    // is.
    json params{{"format", "png"}};
    int64_t width = getIntParam(args, "width", 0);
    int64_t height = getIntParam(args, "height", 0);
    // A clip needs both width and height above zero, with x and y defaulting to 0; a width of 800
    // with no height gives a capture without a clip.
    bool clip = width > 0 && height > 0;
    if (clip) {
      params["clip"] = json{{"x", getIntParam(args, "x", 0)},
                            {"y", getIntParam(args, "y", 0)},
                            {"width", width},
                            {"height", height},
                            {"scale", 1}};
    }
    bool full_page = getBoolParam(args, "full_page");
    // A full page and a clip both ask to capture beyond the viewport; full_page by itself adds no
    // clip.
    if (full_page || clip) params["captureBeyondViewport"] = true;

    logger_.info("Taking screenshot", {F("full_page", full_page), F("clip", clip)});
    auto r = mgr_->SendCDP(ctx, "Page.captureScreenshot", params, session);
    if (!r) return Fail(Wrap(r.error(), "CDP error"));
    auto parsed = browser::ParseMessage(*r);
    // An answer that is not an object, or whose data is missing, not a string or empty, fails as
    // unparsable.
    const std::string* data = parsed && parsed->is_object() ? jsonx::FindString(*parsed, "data") : nullptr;
    if (data == nullptr || data->empty()) return Failf("failed to parse screenshot response");
    // Each bound passes through PreviewBound; the MIME type sits between max_width and max_height
    // in the callee's parameter order.
    return uploadAndPreviewScreenshot(ctx, logger_, serverURL_, authToken_, *data, PreviewBound(args, "max_width"),
                                      "image/png", PreviewBound(args, "max_height"));
  }
};

}  // namespace

std::shared_ptr<Skill> NewScreenshotSkill(log::Logger logger, std::shared_ptr<browser::Manager> mgr,
                                          std::string server_url, std::shared_ptr<config::TokenHolder> token) {
  return std::make_shared<ScreenshotSkill>(std::move(logger), std::move(mgr), std::move(server_url), std::move(token));
}

}  // namespace ferrow::skills
