/*
 * Registers a browser skill that returns one captured network request of a tab. The request is
 * looked up by its ID in the tab's network buffer and rendered as JSON with its headers and
 * bodies.
 */
#include "browser/manager.h"
#include "skills/params.h"
#include "skills/tabs.h"

namespace ferrow::skills {

namespace {

class NetworkGetSkill : public tabs::BrowserSkill {
 public:
  using BrowserSkill::BrowserSkill;
  std::string Name() const override { return "network_get"; }
  std::string Description() const override {
    return "Get full details of a network request by request ID (headers, request body, response body)";
  }
  json Schema() const override {
    return json{
        {"type", "object"},
        {"properties",
         {{"request_id", Property("string", "string (required) - The request ID (from network_search results)")},
          {"target_id", Property("string", "string (optional) - Target ID of the tab (defaults to active tab)")}}},
        {"required", {"request_id"}}};
  }

  Result<Blocks> Execute(const Context& ctx, const Args& args) override {
    std::string id = getStringParam(args, "request_id");
    if (id.empty()) return Failf("request_id parameter is required");
    // The tab comes from target_id or else the active tab; an empty result means neither exists
    // and is reported as an error.
    auto tab = tabs::TabArg(ctx, args, *mgr_);
    if (!tab) return Fail(tab.error());
    if (tab->empty()) return Failf("no active tab");
    auto buf = mgr_->NetworkBuffers()->Find(*tab);
    // A tab with no buffer and an unknown ID both end in the same not-found error.
    auto e = buf ? buf->Get(id) : std::nullopt;
    if (!e) return Failf("request {} not found", id);
    return TextResult(jsonx::Marshal(browser::ToJSON(*e)));
  }
};

}  // namespace

std::shared_ptr<Skill> NewNetworkGetSkill(log::Logger logger, std::shared_ptr<browser::Manager> mgr) {
  return std::make_shared<NetworkGetSkill>(std::move(logger), std::move(mgr));
}

}  // namespace ferrow::skills
