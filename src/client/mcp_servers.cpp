// The client's MCP servers: started while the client is built, their tools
// registered as skills, stopped when the client closes.
#include "client/client.h"
#include "mcp/client.h"
#include "skills/mcp_skill.h"

namespace ferrow::client {

using log::F;

void Client::StartMCPServers(const Context& ctx) {
  if (Config.MCPServers.empty()) return;
  auto started = mcp::StartMCPServers(ctx, Config.MCPServers, Logger);
  MCPStatuses = std::move(started.statuses);
  for (const auto& server : started.servers) {
    for (auto& skill : skills::NewMcpSkills(server, Logger)) {
      std::string name = skill->Name();
      if (auto st = SkillRegistry->Register(std::move(skill)); !st) {
        Logger.warn("Failed to register MCP skill", {F("skill", name), F("error", st.error())});
      }
    }
  }
  mcpServers_ = std::move(started.servers);
}

void Client::StopMCPServers() {
  auto servers = std::move(mcpServers_);
  mcpServers_.clear();
  for (const auto& s : servers) {
    Logger.info("Stopping MCP server", {F("name", s->ServerName())});
    s->Close();
    Logger.info("MCP server stopped", {F("name", s->ServerName())});
  }
}

}  // namespace ferrow::client
