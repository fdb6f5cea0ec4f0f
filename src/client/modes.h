#pragma once
// Building the client and running it in one of the two connection modes.

#include <memory>

#include "base/context.h"
#include "base/log.h"
#include "client/client.h"
#include "config/config.h"
#include "skills/registry.h"

namespace ferrow::client {

// The built-in skill set, in registration order; works with any subset of
// the skills this build has.
std::shared_ptr<skills::Registry> NewSkillRegistry(const log::Logger& logger, const config::Config& cfg);

// The client with its skill set. `ctx` bounds the start of external tool servers.
std::shared_ptr<Client> NewClient(const Context& ctx, const log::Logger& logger, const config::Config& cfg);

// Runner mode: connect, serve, reconnect with back-off, until `ctx` ends.
Status RunRunner(const Context& ctx, const std::shared_ptr<Client>& c);
// Mission mode: join the mission's room, until `ctx` ends or the platform
// refuses the credentials for good.
Status RunMission(const Context& ctx, const std::shared_ptr<Client>& c);

}  // namespace ferrow::client
