#pragma once
// What the mission prompt lists for one --mcp entry. Kept apart from the MCP
// client so the prompt can name it without taking in the client.

#include <string>

namespace ferrow::mcp {

struct McpServerStatus {
  std::string Name;     // the server's name; for a failed entry its name part
  std::string Command;  // the command or address part of the entry
  std::string Status;   // "connected" or "failed: <error>"
  int ToolCount = 0;    // 0 for a failed server
};

}  // namespace ferrow::mcp
