#pragma once
// Building the client and running it in one of the two connection modes.

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "client/client.h"
#include "config/config.h"
#include "skills/registry.h"

namespace ferrow::client {

// The built-in skill set, in registration order; works with any subset of
// the skills this build has.
std::shared_ptr<skills::Registry> NewSkillRegistry(const log::Logger& logger, const config::Config& cfg);

// The base address of the platform's HTTP interface derived from the
// WebSocket server address ("" for an empty address): the scheme goes to
// http(s), the path is cut at "/ws/runner" or "/ws/mission", trailing "/" go.
std::string deriveHTTPBaseURL(const std::string& server_url);

// The client with its skill set. `ctx` bounds the start of external tool servers.
std::shared_ptr<Client> NewClient(const Context& ctx, const log::Logger& logger, const config::Config& cfg);

// What runner mode sends in every hello beyond the configuration.
struct RunnerSettings {
  std::string version;  // the program's version text
  // The rendered mission prompt; when unset, the client configuration's `Prompt`.
  std::optional<std::string> prompt;
};

// Runner mode: connect, serve, reconnect with back-off, until `ctx` ends; then
// returns the context's error. See client/runner.h for the details.
Status RunRunner(const Context& ctx, const std::shared_ptr<Client>& c, const RunnerSettings& settings);
Status RunRunner(const Context& ctx, const std::shared_ptr<Client>& c);
// Mission mode: join the mission's room, until `ctx` ends or the platform
// refuses the credentials for good.
Status RunMission(const Context& ctx, const std::shared_ptr<Client>& c);

}  // namespace ferrow::client
