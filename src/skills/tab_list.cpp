#include "browser/manager.h"
#include "skills/tabs.h"
#include "skills/workdir.h"

namespace ferrow::skills {

namespace tabs {

std::string StringArg(const Args& args, std::string_view key) {
  const std::string* s = jsonx::FindString(args, key);
  return s != nullptr ? *s : std::string();
}

int64_t NumberArg(const Args& args, std::string_view key) {
  const json* v = jsonx::Find(args, key);
  if (v == nullptr || !v->is_number()) return 0;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  double d = v->get<double>();
  if (!(d > -9.2e18 && d < 9.2e18)) return 0;
  return static_cast<int64_t>(d);
}

int64_t LimitArg(const Args& args) {
  // The number given is tested, then cut: a fraction below 1 becomes 0,
  // which the searches read as no limit.
  const json* v = jsonx::Find(args, "limit");
  if (v == nullptr || !v->is_number() || !(v->get<double>() > 0)) return 50;
  return NumberArg(args, "limit");
}

std::string TabArg(const Args& args, const browser::Manager& mgr) {
  std::string t = StringArg(args, "target_id");
  return t.empty() ? mgr.ActiveTargetID() : t;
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
    if (!tracker) return TextResult("[]");
    std::string context = BrowserContextFromCtx(ctx);
    std::string active = mgr_->ActiveTargetID();
    ordered_json rows = ordered_json::array();
    for (const auto& t : tracker->List()) {
      if (t.Type != "page") continue;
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
