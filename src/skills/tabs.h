#pragma once
// The tab and capture skills: tab_list, tab_switch, console_search,
// network_search and network_get (one source file each). Each holds the
// browser manager and keeps no state of its own, so calls run in parallel
// with each other and with the browser's event thread.

#include <memory>

#include "base/log.h"
#include "skills/skill.h"

namespace ferrow::browser {
class Manager;
}

namespace ferrow::skills {

std::shared_ptr<Skill> NewTabListSkill(log::Logger logger, std::shared_ptr<browser::Manager> mgr);
std::shared_ptr<Skill> NewTabSwitchSkill(log::Logger logger, std::shared_ptr<browser::Manager> mgr);
std::shared_ptr<Skill> NewConsoleSearchSkill(log::Logger logger, std::shared_ptr<browser::Manager> mgr);
std::shared_ptr<Skill> NewNetworkSearchSkill(log::Logger logger, std::shared_ptr<browser::Manager> mgr);
std::shared_ptr<Skill> NewNetworkGetSkill(log::Logger logger, std::shared_ptr<browser::Manager> mgr);

namespace tabs {
// "limit" when it is a number above 0, cut to a whole number (so 0.5 is 0:
// no limit); else 50.
int64_t LimitArg(const Args& args);
// The given "target_id", else the request's mission's own tab, or without a
// mission the browser-wide active tab ("" when there is none). A mission
// names only a tab of its own.
Result<std::string> TabArg(const Context& ctx, const Args& args, const browser::Manager& mgr);
// The common shape of the five skills.
class BrowserSkill : public Skill {
 public:
  BrowserSkill(log::Logger logger, std::shared_ptr<browser::Manager> mgr) : logger_(std::move(logger)), mgr_(std::move(mgr)) {}

 protected:
  log::Logger logger_;
  std::shared_ptr<browser::Manager> mgr_;
};
}  // namespace tabs

}  // namespace ferrow::skills
