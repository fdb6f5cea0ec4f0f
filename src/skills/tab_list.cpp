/*
 * Implements the tab_list skill and the shared tabs helpers that read a search limit and the tab a
 * request names. tab_list reads the browser's target list, keeps only pages, limits them to the
 * request's browser context, and returns them as a JSON array with the browser-wide active target
 * marked.
 */
#include "browser/manager.h"
#include "skills/params.h"
#include "skills/tabs.h"
#include "skills/workdir.h"

namespace ferrow::skills {

namespace tabs {

// A missing, zero or negative limit gives 50; a limit of 3.7 passes the test and becomes 3.
int64_t LimitArg(const Args& args) {
  // The number given is tested, then cut: a fraction below 1 becomes 0,
  // which the searches read as no limit.
  if (auto given = findNumberAsGiven(args, "limit"); !given || !(*given > 0)) return 50;
  return findNumberParam(args, "limit").value_or(0);
}

// The manager decides which tab this is; it gets the mission ID and the given target_id, which may
// be empty.
Result<std::string> TabArg(const Context& ctx, const Args& args, const browser::Manager& mgr) {
  return mgr.MissionTab(MissionIDFromCtx(ctx), getStringParam(args, "target_id"));
}

}  // namespace tabs

namespace {

class TabListSkill : public tabs::BrowserSkill {
 public:
  using BrowserSkill::BrowserSkill;
  std::string Name() const override { return "tab_list"; }
  std::string Description() const override { return "List open browser tabs with their target IDs, URLs, and titles"; }
  json Schema() const override { return json{{"type", "object"}, {"properties", json::object()}}; }

  Result<Blocks> Execute(const Context& ctx, const Args&) override {
    auto tracker = mgr_->Targets();
    // Without a target tracker there is nothing to list, so the result is an empty array, not an
    // error.
    if (!tracker) return TextResult("[]");
    std::string context = BrowserContextFromCtx(ctx);
    // A mission whose context could not be made has no tabs: it is shown
    // no one else's.
    std::string mission = MissionIDFromCtx(ctx);
    if (!mission.empty() && context.empty()) context = mgr_->GetContextID(mission);
    if (!mission.empty() && context.empty()) return TextResult("[]");
    std::string active = mgr_->ActiveTargetID();
    ordered_json rows = ordered_json::array();
    for (const auto& t : tracker->List()) {
      if (t.Type != "page") continue;
      // With neither a mission nor a context on the request, context stays empty and every page
      // target is listed.
      if (!context.empty() && t.BrowserContextID != context) continue;
      ordered_json row;
      row["target_id"] = t.TargetID;
      row["url"] = t.URL;
      row["title"] = t.Title;
      row["type"] = t.Type;
      row["active"] = t.TargetID == active;
      rows.push_back(std::move(row));
    }
    return TextResult(jsonx::Marshal(rows));
  }
};

}  // namespace

std::shared_ptr<Skill> NewTabListSkill(log::Logger logger, std::shared_ptr<browser::Manager> mgr) {
  return std::make_shared<TabListSkill>(std::move(logger), std::move(mgr));
}

}  // namespace ferrow::skills
