#pragma once
// The composition of the runner: which skills the client serves, the MCP
// servers beside it and the browser skills it adds once its browser is up.
// The client package serves whatever registry it is given; this is where
// the program decides what that is.

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "client/client.h"
#include "config/config.h"
#include "mcp/status.h"
#include "skills/registry.h"

namespace ferrow::app {

// The built-in skill set, in registration order; works with any subset of
// the skills this build has.
std::shared_ptr<skills::Registry> NewSkillRegistry(const log::Logger& logger, const config::Config& cfg);

// The skills of a started browser (DevTools, capture, tabs, console and
// network), registered by the client when its browser is up.
client::Client::BrowserSkills BrowserSkills(const log::Logger& logger, const config::Config& cfg);

// Starts the --mcp entries one after the other under `ctx` and registers
// their tool skills in the client's registry (a name already taken is logged
// and skipped); the client stops the servers, in start order, when it
// closes. One status per entry, for the mission prompt.
std::vector<mcp::McpServerStatus> StartMCPServers(const Context& ctx, client::Client& c);

// The base address of the platform's HTTP interface derived from the
// WebSocket server address ("" for an empty address): the scheme goes to
// http(s), the path is cut at "/ws/runner" or "/ws/mission", trailing "/" go.
std::string deriveHTTPBaseURL(const std::string& server_url);

struct ComposedClient {
  std::shared_ptr<client::Client> client;
  std::vector<mcp::McpServerStatus> mcp;  // one per --mcp entry
};
// The client with its skill set, its MCP servers started (`ctx` bounds their
// start) and its browser manager built idle; each run starts the browser.
// The overlay and worktree views are attached by the start-up after this.
ComposedClient NewClient(const Context& ctx, const log::Logger& logger, const config::Config& cfg);

}  // namespace ferrow::app
