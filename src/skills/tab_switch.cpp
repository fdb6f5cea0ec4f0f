/*
 * Implements tab_switch. The manager first checks that the mission may use the target. The
 * tracker's session for that target is reused, or the tool attaches with a flat CDP session. The
 * session is then recorded as the mission's, or as the browser-wide active one when the request
 * has no mission.
 */
#include "browser/manager.h"
#include "skills/params.h"
#include "skills/tabs.h"
#include "skills/workdir.h"

namespace ferrow::skills {

namespace {

using log::F;

class TabSwitchSkill : public tabs::BrowserSkill {
 public:
  using BrowserSkill::BrowserSkill;
  std::string Name() const override { return "tab_switch"; }
  std::string Description() const override { return "Switch the active browser tab by target ID"; }
  json Schema() const override {
    return json{{"type", "object"},
                {"properties",
                 {{"target_id", Property("string", "string (required) - The target ID of the tab to switch to (from tab_list)")}}},
                {"required", {"target_id"}}};
  }

  Result<Blocks> Execute(const Context& ctx, const Args& args) override {
    std::string target = getStringParam(args, "target_id");
    if (target.empty()) return Failf("target_id parameter is required");
    auto tracker = mgr_->Targets();
    if (!tracker) return Failf("browser not connected");
    std::string mission = MissionIDFromCtx(ctx);
    // The check comes before any attach, so a tab the mission may not use is never attached to.
    if (auto st = mgr_->CheckMissionTarget(mission, target); !st) return Fail(st.error());
    auto [session, attached] = tracker->GetSessionForTarget(target);
    if (!attached || session.empty()) {
      logger_.info("Attaching to target", {F("target_id", target)});
      // flatten:true makes the reply carry a sessionId that later commands address directly; that
      // ID becomes the session recorded below.
      auto r = mgr_->SendCDP(ctx, "Target.attachToTarget", json{{"flatten", true}, {"targetId", target}}, "");
      if (!r) return Fail(Wrap(r.error(), "failed to attach to target"));
      auto parsed = browser::ParseMessage(*r);
      // A reply that fails to parse, is not an object, or has no non-empty sessionId is treated as
      // a failed attach.
      const std::string* sid = parsed && parsed->is_object() ? jsonx::FindString(*parsed, "sessionId") : nullptr;
      if (sid == nullptr || sid->empty()) return Failf("failed to get session from attach response");
      session = *sid;
    }
    if (!mission.empty()) {
      mgr_->SetMissionSessionID(mission, session, target);
    } else {
      mgr_->SetActiveSessionID(session, target);
    }
    logger_.info("Switched to tab", {F("target_id", target), F("session_id", session)});
    // The doubled braces print literal braces, so the reply is a small JSON object.
    return TextResult(fmt::format("{{\"target_id\":\"{}\",\"status\":\"switched\"}}", target));
  }
};

}  // namespace

std::shared_ptr<Skill> NewTabSwitchSkill(log::Logger logger, std::shared_ptr<browser::Manager> mgr) {
  return std::make_shared<TabSwitchSkill>(std::move(logger), std::move(mgr));
}

}  // namespace ferrow::skills
