// The client with --mcp entries: tools registered as grouped skills, a name
// clash logged and skipped, statuses kept for the prompt, and the servers
// stopped when the client closes.
#include <gtest/gtest.h>

#include "client/modes.h"
#include "support/interop.h"
#include "support/temp_dir.h"

namespace ferrow::client {
namespace {

class McpClientTest : public testing::TempDirTest {};

TEST_F(McpClientTest, ServersBecomeGroupedSkillsAndStopOnClose) {
  if (auto why = testing::NodeInteropSkipReason({})) GTEST_SKIP() << *why;
  std::string child = "node " + testing::InteropDir() + "/../mcp/fixtures/child.mjs ok " + dir_;
  config::Config cfg;
  // The same server twice under one name: the second's tools clash.
  cfg.MCPServers = {"fs:" + child, "fs:" + child, "broken:/nonexistent/mcp-server"};
  log::MemorySink sink;
  log::Logger logger(log::Format::kJSON, log::Level::kDebug, sink.sink());
  auto c = NewClient(Context(), logger, cfg);

  ASSERT_EQ(c->MCPStatuses.size(), 3u);
  EXPECT_EQ(c->MCPStatuses[0].Name, "fs");
  EXPECT_EQ(c->MCPStatuses[0].Status, "connected");
  EXPECT_EQ(c->MCPStatuses[0].ToolCount, 2);
  EXPECT_EQ(c->MCPStatuses[2].Name, "broken");
  EXPECT_TRUE(c->MCPStatuses[2].Status.starts_with("failed: start: ")) << c->MCPStatuses[2].Status;
  EXPECT_EQ(sink.find("Failed to start MCP server").size(), 1u);
  EXPECT_EQ(sink.find("Failed to register MCP skill").size(), 2u);

  json map = c->BuildSkillsMap();
  ASSERT_TRUE(map.contains("fs"));
  EXPECT_EQ(map["fs"]["tools"].size(), 2u);
  auto r = c->SkillRegistry->Execute(Context(), "fs", "echo", json{{"message", "m"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, skills::TextResult("echo: m"));

  c->Close();
  EXPECT_EQ(sink.find("Stopping MCP server").size(), 2u);
  EXPECT_EQ(sink.find("MCP server exited cleanly").size(), 2u);
}

}  // namespace
}  // namespace ferrow::client
