// The client with --mcp entries: tools registered as grouped skills, a name
// clash logged and skipped, statuses kept for the prompt, and the servers
// stopped when the client closes.
#include <gtest/gtest.h>

#include "main/compose.h"
#include "support/interop.h"
#include "support/temp_dir.h"

namespace ferrow::app {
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
  auto built = NewClient(Context(), logger, cfg);
  auto& c = built.client;
  const auto& statuses = built.mcp;

  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0].Name, "fs");
  EXPECT_EQ(statuses[0].Status, "connected");
  EXPECT_EQ(statuses[0].ToolCount, 2);
  EXPECT_EQ(statuses[2].Name, "broken");
  EXPECT_TRUE(statuses[2].Status.starts_with("failed: start: ")) << statuses[2].Status;
  EXPECT_EQ(sink.find("Failed to start MCP server").size(), 1u);
  EXPECT_EQ(sink.find("Failed to register MCP skill").size(), 2u);

  json map = c->BuildSkillsMap();
  ASSERT_TRUE(map.contains("fs"));
  EXPECT_EQ(map["fs"]["tools"].size(), 2u);
  auto r = c->SkillRegistry()->Execute(Context(), "fs", "echo", json{{"message", "m"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, skills::TextResult("echo: m"));

  c->Close();
  EXPECT_EQ(sink.find("Stopping MCP server").size(), 2u);
  EXPECT_EQ(sink.find("MCP server exited cleanly").size(), 2u);
}

}  // namespace
}  // namespace ferrow::app
