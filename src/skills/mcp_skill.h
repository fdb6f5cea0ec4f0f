#pragma once
// One tool of an MCP server (mcp/client.h) offered as a skill, for both
// transports: named server name + "__" + tool name, grouped under the
// server, its call forwarded to the server's "tools/call".
//
// --- Interface ---
//   NewMcpSkills(server)          one skill per listed tool, in the server's
//                                 order
//
// Thread rules: any number of tasks may call Execute at once; the server's
// transport serialises as it must.

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "mcp/client.h"
#include "skills/skill.h"

namespace ferrow::skills {

class McpSkill : public Skill, public Groupable {
 public:
  McpSkill(std::shared_ptr<mcp::McpServer> server, mcp::mcpTool tool);

  std::string Description() const override { return description_; }
  // Forwards the arguments as they came, the added mission_id and
  // tool_call_id included.
  Result<Blocks> Execute(const Context& ctx, const Args& args) override;
  std::string Name() const override { return skillName_; }
  // The tool's schema, or {"type":"object","properties":{}} without one.
  json Schema() const override;
  std::string SkillGroup() const override { return server_->ServerName(); }
  std::string ToolName() const override { return toolName_; }

 private:
  std::shared_ptr<mcp::McpServer> server_;
  std::string toolName_;
  std::string skillName_;
  std::string description_;
  json schema_;
};

std::vector<std::shared_ptr<McpSkill>> NewMcpSkills(const std::shared_ptr<mcp::McpServer>& server);

}  // namespace ferrow::skills
