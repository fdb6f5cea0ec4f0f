#pragma once
// Running the client in one of the two connection modes. The client itself
// and its skill set are built by the program's start-up (src/main).

#include <memory>

#include "base/context.h"
#include "client/client.h"

namespace ferrow::client {

// Runner mode: connect, serve, reconnect with back-off, until `ctx` ends; then
// returns the context's error. See client/runner.h for the details.
// Mission mode: join the mission's room, until `ctx` ends or the platform
// refuses the credentials for good.
Status RunMission(const Context& ctx, const std::shared_ptr<Client>& c);

}  // namespace ferrow::client
