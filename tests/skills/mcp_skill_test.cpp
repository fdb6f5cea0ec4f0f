// One MCP tool as a skill: its name, group, schema, the arguments handed on
// as they came, and the server's answer as content blocks.
#include "skills/mcp_skill.h"

#include <gtest/gtest.h>

namespace ferrow::skills {
namespace {

// FakeServer keeps the last tool name and arguments it received so the tests can check that
// Execute hands them on unchanged. The tool "fails" returns an error, and any other tool answers
// with a text block, an image block and an empty text block.
class FakeServer : public mcp::McpServer {
 public:
  Result<mcp::ToolOutput> CallTool(const Context&, const std::string& tool, const json& args) override {
    last_tool = tool;
    last_args = args;
    if (tool == "fails") return Failf("tool error: no");
    return mcp::ToolOutput{mcp::ToolContent::Text("ok"), mcp::ToolContent::Image("AAA", "image/png"),
                           mcp::ToolContent::Text("")};
  }
  void Close() override {}
  std::string ServerName() const override { return "docs"; }
  // The three tools come in a fixed order and the tests index the skills the same way: [0] search
  // has a schema, [1] bare has a null schema, and [2] fails.
  std::vector<mcp::mcpTool> ServerTools() const override {
    return {{"search", "Searches", json{{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}},
            {"bare", "No schema", nullptr},
            {"fails", "", nullptr}};
  }
  std::string last_tool;
  json last_args;
};

TEST(McpSkill, NamesGroupsSchemasAndArguments) {
  auto server = std::make_shared<FakeServer>();
  auto skills = NewMcpSkills(server);
  ASSERT_EQ(skills.size(), 3u);
  // The skill name joins the server name and the tool name with two underscores: "docs" + "__" +
  // "search".
  EXPECT_EQ(skills[0]->Name(), "docs__search");
  EXPECT_EQ(skills[0]->SkillGroup(), "docs");
  EXPECT_EQ(skills[0]->ToolName(), "search");
  EXPECT_EQ(skills[0]->Description(), "Searches");
  EXPECT_EQ(skills[0]->Schema()["properties"]["q"]["type"], "string");
  // A tool with a null schema gets an object schema with empty properties.
  EXPECT_EQ(skills[1]->Schema(), json::parse(R"({"type":"object","properties":{}})"));
  // mission_id and tool_call_id are not stripped: the server gets exactly this object.
  json args{{"q", "x"}, {"mission_id", "m1"}, {"tool_call_id", "t1"}};
  ASSERT_TRUE(skills[0]->Execute(Context(), args));
  EXPECT_EQ(server->last_tool, "search");
  EXPECT_EQ(server->last_args, args);
}

TEST(McpSkill, AnswerBecomesTextAndImageBlocksAndErrorsPassThrough) {
  auto server = std::make_shared<FakeServer>();
  auto skills = NewMcpSkills(server);
  auto r = skills[0]->Execute(Context(), json::object());
  ASSERT_TRUE(r) << r.error().message();
  // The empty text block is kept, so all three blocks of the answer come back in order.
  EXPECT_EQ(*r, (Blocks{TextBlock("ok"), ImageBlock("AAA", "image/png"), TextBlock("")}));
  std::string wire;
  AppendBlockJSON(wire, (*r)[1]);
  // In its wire form an image block carries an empty text, the data, its mime type and the source
  // type base64.
  EXPECT_EQ(wire, R"({"type":"image","text":"","data":"AAA","mime_type":"image/png","source_type":"base64"})");

  // The server's error message becomes the skill's error unchanged.
  auto failed = skills[2]->Execute(Context(), json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "tool error: no");
}

}  // namespace
}  // namespace ferrow::skills
