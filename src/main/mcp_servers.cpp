// The client's MCP servers: started while the client is built, their tools
// registered as skills, stopped when the client closes.
#include "compose.h"
#include "mcp/client.h"
#include "skills/mcp_skill.h"

namespace ferrow::app {

using log::F;

std::vector<mcp::McpServerStatus> StartMCPServers(const Context& ctx, client::Client& c) {
  const auto& logger = c.Logger();
  if (c.Config().MCPServers.empty()) return {};
  auto started = mcp::StartMCPServers(ctx, c.Config().MCPServers, logger);
  for (auto& s : started.servers) {
    for (auto& skill : skills::NewMcpSkills(s)) {
      std::string name = skill->Name();
      if (auto st = c.SkillRegistry()->Register(std::move(skill)); !st) {
        logger.warn("Failed to register MCP skill", {F("skill", name), F("error", st.error())});
      }
    }
    c.AtClose([s = std::move(s), logger] {
      logger.info("Stopping MCP server", {F("name", s->ServerName())});
      s->Close();
      logger.info("MCP server stopped", {F("name", s->ServerName())});
    });
  }
  return std::move(started.statuses);
}

}  // namespace ferrow::app
