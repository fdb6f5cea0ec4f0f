/*
 * Provides the browser_cdp skill, which forwards one raw DevTools command through the browser
 * manager. Execute parses the optional params text, adds the request's browser context to
 * Target.createTarget, lets the manager confine the command for the mission, sends it on the
 * mission's session and filters the reply for that mission. Screenshot and PDF replies that carry
 * data go to the upload helpers; every other reply is returned as raw JSON text.
 */
#include <optional>

#include "browser/manager.h"
#include "skills/params.h"
#include "skills/screenshot_preview.h"
#include "skills/workdir.h"

namespace ferrow::skills {

namespace {

using log::F;

class BrowserCDPSkill : public tabs::UploadingBrowserSkill {
 public:
  using UploadingBrowserSkill::UploadingBrowserSkill;
  std::string Name() const override { return "browser_cdp"; }
  std::string Description() const override { return "Send raw Chrome DevTools Protocol (CDP) commands to the browser"; }
  json Schema() const override {
    return json{
        {"type", "object"},
        {"properties",
         {{"method",
           Property("string", "string (required) - CDP method to invoke (e.g., Page.navigate, Runtime.evaluate, DOM.querySelector)")},
          {"params", Property("string", "string (optional) - JSON string of CDP method parameters")}}},
        {"required", {"method", "params"}}};
  }

  Result<Blocks> Execute(const Context& ctx, const Args& args) override {
    std::string method = getStringParam(args, "method");
    if (method.empty()) return Failf("method parameter is required");

    // Only a non-empty text is read as parameters; any other value sends none.
    std::optional<json> params;
    // An absent or empty params text sends the command with no parameters.
    if (std::string text = getStringParam(args, "params"); !text.empty()) {
      auto parsed = browser::ParseMessage(text);
      if (!parsed) return Fail(Wrap(parsed.error(), "invalid params JSON"));
      // A JSON object is kept, JSON null means no parameters, and an array or scalar is refused
      // with a message that names its JSON kind.
      if (parsed->is_object()) {
        params = std::move(*parsed);
      } else if (!parsed->is_null()) {
        return Failf("invalid params JSON: json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                     jsonx::KindName(*parsed));
      }
    }

    // A new tab opens in the request's browser context (a mission's is
    // held to its own below).
    if (method == "Target.createTarget") {
      if (std::string bc = BrowserContextFromCtx(ctx); !bc.empty()) {
        if (!params) params = json::object();
        // A browserContextId the caller already gave is kept.
        if (!params->contains("browserContextId")) (*params)["browserContextId"] = bc;
      }
    }

    logger_.info("CDP command", {F("method", method)});
    std::string mission = MissionIDFromCtx(ctx);
    // The session id is looked up only for a mission; otherwise it stays empty.
    browser::CDPClient::Command cmd{method, params ? std::move(*params) : json(),
                                    mission.empty() ? std::string() : mgr_->GetMissionSessionID(mission)};
    // A mission's command stays in its own browser context, and a download
    // lands in the mission's own directory, or not at all.
    if (auto st = mgr_->ConfineMissionCommand(mission, cmd); !st) return Fail(st.error());
    params.reset();
    if (!cmd.params.is_null()) params = cmd.params;
    // A null pointer sends the command without parameters.
    auto r = mgr_->SendCDP(ctx, cmd.method, params ? &*params : nullptr, cmd.session);
    if (!r) return Fail(Wrap(r.error(), "CDP error"));
    *r = mgr_->FilterMissionResult(mission, cmd.method, *r);

    // The requested method name decides this branch, not cmd.method.
    if (method == "Page.captureScreenshot" || method == "Page.printToPDF") {
      auto parsed = browser::ParseMessage(*r);
      const std::string* data = parsed && parsed->is_object() ? jsonx::FindString(*parsed, "data") : nullptr;
      if (data != nullptr && !data->empty()) {
        if (method == "Page.printToPDF") return handlePDFResult(ctx, logger_, serverURL_, authToken_, *data);
        // The format comes from the parameters actually sent; only "jpeg" gives image/jpeg, and
        // anything else, absent included, is labelled image/png.
        const std::string* format = params ? jsonx::FindString(*params, "format") : nullptr;
        std::string mime = format != nullptr && *format == "jpeg" ? "image/jpeg" : "image/png";
        return uploadAndPreviewScreenshot(ctx, logger_, serverURL_, authToken_, *data, kPreviewDefaultMax, mime,
                                          kPreviewDefaultMax);
      }
    }
    // A reply without data, or for any other method, is returned unchanged as text.
    return TextResult(std::move(*r));
  }
};

}  // namespace

std::shared_ptr<Skill> NewBrowserCDPSkill(log::Logger logger, std::shared_ptr<browser::Manager> mgr,
                                          std::string server_url, std::shared_ptr<config::TokenHolder> token) {
  return std::make_shared<BrowserCDPSkill>(std::move(logger), std::move(mgr), std::move(server_url), std::move(token));
}

}  // namespace ferrow::skills
