/*
 * Exposes each tool an MCP server lists as a skill of its own: NewMcpSkills builds one McpSkill
 * per tool, all sharing the same server, and Execute passes each call through to that server,
 * turning every returned item into an image block or a text block.
 */
#include "skills/mcp_skill.h"

namespace ferrow::skills {

McpSkill::McpSkill(std::shared_ptr<mcp::McpServer> server, mcp::mcpTool tool)
    : server_(std::move(server)),
      toolName_(std::move(tool.Name)),
      description_(std::move(tool.Description)),
      schema_(std::move(tool.InputSchema)) {
  skillName_ = server_->ServerName() + "__" + toolName_;
}

Result<Blocks> McpSkill::Execute(const Context& ctx, const Args& args) {
  auto out = server_->CallTool(ctx, toolName_, args);
  if (!out) return Fail(out.error());
  Blocks blocks;
  blocks.reserve(out->size());
  for (auto& c : *out) {
    // Each item's payload is moved out of the result, so the result must not be read again after
    // this loop.
    blocks.push_back(c.image ? ImageBlock(std::move(c.data), std::move(c.mime)) : TextBlock(std::move(c.text)));
  }
  return blocks;
}

json McpSkill::Schema() const {
  if (schema_.is_null()) return json{{"type", "object"}, {"properties", json::object()}};
  return schema_;
}

std::vector<std::shared_ptr<McpSkill>> NewMcpSkills(const std::shared_ptr<mcp::McpServer>& server) {
  std::vector<std::shared_ptr<McpSkill>> out;
  for (auto& t : server->ServerTools()) out.push_back(std::make_shared<McpSkill>(server, std::move(t)));
  return out;
}

}  // namespace ferrow::skills
