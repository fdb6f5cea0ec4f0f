#include "client/modes.h"

namespace ferrow::client {

std::shared_ptr<Client> NewClient(const Context&, const log::Logger& logger, const config::Config& cfg) {
  return std::make_shared<Client>(logger, cfg, NewSkillRegistry(logger, cfg));
}

Status RunRunner(const Context&, const std::shared_ptr<Client>&) { return Failf("runner mode is not built yet"); }
Status RunMission(const Context&, const std::shared_ptr<Client>&) { return Failf("mission mode is not built yet"); }

}  // namespace ferrow::client
