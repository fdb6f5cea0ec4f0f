/*
 * Makes RunMission fail at once, reporting that mission mode is not built.
 */
#include "client/modes.h"

namespace ferrow::client {

Status RunMission(const Context&, const std::shared_ptr<Client>&) { return Failf("mission mode is not built yet"); }

}  // namespace ferrow::client
