/*
 * Registers a browser skill that lists a tab's captured network requests without their bodies. The
 * requests are filtered by URL regex, method and status range, and capped at a limit. Matches are
 * searched in the tab's network buffer and returned as a JSON array.
 */
#include "browser/manager.h"
#include "skills/params.h"
#include "skills/tabs.h"

namespace ferrow::skills {

namespace {

class NetworkSearchSkill : public tabs::BrowserSkill {
 public:
  using BrowserSkill::BrowserSkill;
  std::string Name() const override { return "network_search"; }
  std::string Description() const override {
    return "Search network requests for a browser tab (overview without bodies)";
  }
  json Schema() const override {
    return json{
        {"type", "object"},
        {"properties",
         {{"url_pattern", Property("string", "string (optional) - Regex pattern to match against request URLs")},
          {"method", Property("string", "string (optional) - Filter by HTTP method: GET, POST, PUT, DELETE, etc.")},
          {"status_min", Property("integer", "integer (optional) - Minimum HTTP status code")},
          {"status_max", Property("integer", "integer (optional) - Maximum HTTP status code")},
          {"limit", Property("integer", "integer (optional) - Maximum number of results (default: 50)")},
          {"target_id", Property("string", "string (optional) - Target ID of the tab (defaults to active tab)")}}}};
  }

  Result<Blocks> Execute(const Context& ctx, const Args& args) override {
    std::string pattern = getStringParam(args, "url_pattern");
    std::string method = getStringParam(args, "method");
    // How limit is read, including its default, is left to tabs::LimitArg.
    int64_t limit = tabs::LimitArg(args);
    // No number is no bound.
    int64_t lo = findNumberParam(args, "status_min").value_or(0);
    int64_t hi = findNumberParam(args, "status_max").value_or(0);
    auto tab = tabs::TabArg(ctx, args, *mgr_);
    if (!tab) return Fail(tab.error());
    // Unlike network_get, a missing tab is not an error here: the answer is an empty array.
    if (tab->empty()) return TextResult("[]");
    ordered_json out = ordered_json::array();
    // A tab without a buffer also yields an empty array; only an error from the search itself
    // fails the call.
    if (auto buf = mgr_->NetworkBuffers()->Find(*tab)) {
      auto found = buf->Search(pattern, method, lo, hi, limit);
      if (!found) return Fail(Wrap(found.error(), "network search error"));
      // Results keep the order in which the buffer's Search returns them.
      for (const auto& e : *found) out.push_back(browser::ToJSON(e));
    }
    return TextResult(jsonx::Marshal(out));
  }
};

}  // namespace

std::shared_ptr<Skill> NewNetworkSearchSkill(log::Logger logger, std::shared_ptr<browser::Manager> mgr) {
  return std::make_shared<NetworkSearchSkill>(std::move(logger), std::move(mgr));
}

}  // namespace ferrow::skills
