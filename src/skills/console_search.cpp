/*
 * Provides the console_search skill: it resolves the target tab from the arguments, searches that
 * tab's console buffer by pattern, level and limit, and returns the matching entries as JSON array
 * text.
 */
#include "browser/manager.h"
#include "skills/params.h"
#include "skills/tabs.h"

namespace ferrow::skills {

namespace {

class ConsoleSearchSkill : public tabs::BrowserSkill {
 public:
  using BrowserSkill::BrowserSkill;
  std::string Name() const override { return "console_search"; }
  std::string Description() const override {
    return "Search browser console log entries (console.log, errors, warnings) for a tab";
  }
  json Schema() const override {
    return json{
        {"type", "object"},
        {"properties",
         {{"pattern", Property("string", "string (optional) - Regex pattern to search for in log text")},
          {"level", Property("string", "string (optional) - Filter by level: log, warn, error, info, debug, warning")},
          {"limit", Property("integer", "integer (optional) - Maximum number of results (default: 50)")},
          {"target_id", Property("string", "string (optional) - Target ID of the tab (defaults to active tab)")}}}};
  }

  Result<Blocks> Execute(const Context& ctx, const Args& args) override {
    std::string pattern = getStringParam(args, "pattern");
    std::string level = getStringParam(args, "level");
    int64_t limit = tabs::LimitArg(args);
    auto tab = tabs::TabArg(ctx, args, *mgr_);
    if (!tab) return Fail(tab.error());
    // An empty tab id is not an error: the result is an empty array.
    if (tab->empty()) return TextResult("[]");
    ordered_json out = ordered_json::array();
    // A tab that has no console buffer also gives an empty array.
    if (auto buf = mgr_->ConsoleBuffers()->Find(*tab)) {
      auto found = buf->Search(pattern, level, limit);
      // A failed search ends the call with that error instead of returning partial results.
      if (!found) return Fail(Wrap(found.error(), "console search error"));
      // Entries are listed in the order Search returns them.
      for (const auto& e : *found) out.push_back(browser::ToJSON(e));
    }
    return TextResult(jsonx::Marshal(out));
  }
};

}  // namespace

std::shared_ptr<Skill> NewConsoleSearchSkill(log::Logger logger, std::shared_ptr<browser::Manager> mgr) {
  return std::make_shared<ConsoleSearchSkill>(std::move(logger), std::move(mgr));
}

}  // namespace ferrow::skills
