/*
 * Checks that Client::BuildSkillsMap gives one entry per group, each holding a tools list whose
 * arguments are rendered as text from the schema's properties. Two local skills feed the registry.
 * SchemaSkill carries a name and a fixed schema. GroupSkill adds the Groupable interface, so two
 * tools land under one shared key. The test also checks the single log line the build emits.
 */
#include <gtest/gtest.h>

#include <set>

#include "client/client.h"
#include "skills/registry.h"

namespace ferrow::client {
namespace {

// The description is built from the name, so the test can predict the "description" field. Execute
// is never called here.
class SchemaSkill : public skills::Skill {
 public:
  SchemaSkill(std::string name, json schema) : name_(std::move(name)), schema_(std::move(schema)) {}
  std::string Description() const override { return name_ + " does things"; }
  std::string Name() const override { return name_; }
  json Schema() const override { return schema_; }
  Result<skills::Blocks> Execute(const Context&, const skills::Args&) override { return skills::TextResult("x"); }

 private:
  std::string name_;
  json schema_;
};

// The registered name is group + "__" + tool, e.g. "fs__read". The map is expected to list it
// under "fs" with tool name "read", so the grouping must come from SkillGroup and ToolName, not
// from Name.
class GroupSkill : public SchemaSkill, public skills::Groupable {
 public:
  GroupSkill(std::string group, std::string tool)
      : SchemaSkill(group + "__" + tool, json{{"type", "object"}}), group_(std::move(group)), tool_(std::move(tool)) {}
  std::string SkillGroup() const override { return group_; }
  std::string ToolName() const override { return tool_; }

 private:
  std::string group_, tool_;
};

TEST(BuildSkillsMapTest, PlainAndGroupedSkills) {
  log::MemorySink sink;
  log::Logger logger(log::Format::kJSON, log::Level::kDebug, sink.sink());
  auto reg = skills::NewRegistry(logger);
  ASSERT_TRUE(reg->Register(std::make_shared<SchemaSkill>(
      "reader", json{{"type", "object"},
                     {"properties",
                      {{"path", {{"type", "string"}, {"description", "File path"}}},
                       {"loose", {{"description", 7}}},
                       {"bad", "not an object"}}},
                     {"required", {"path"}}})));
  ASSERT_TRUE(reg->Register(std::make_shared<SchemaSkill>("bare", json{{"type", "object"}})));
  ASSERT_TRUE(reg->Register(std::make_shared<GroupSkill>("fs", "read")));
  ASSERT_TRUE(reg->Register(std::make_shared<GroupSkill>("fs", "write")));
  Client c(logger, config::Config{}, reg);
  json m = c.BuildSkillsMap();

  ASSERT_EQ(m.size(), 3u) << m.dump();
  const json& reader = m["reader"]["tools"];
  ASSERT_EQ(reader.size(), 1u);
  EXPECT_EQ(reader[0]["name"], "reader");
  EXPECT_EQ(reader[0]["description"], "reader does things");
  // "loose" has no type and a numeric description, and is expected as an optional string with an
  // empty description. "bad" is not an object and is expected to be left out.
  EXPECT_EQ(reader[0]["arguments"],
            (json{{"path", "string (required) - File path"}, {"loose", "string (optional) - "}}));
  EXPECT_EQ(m["bare"]["tools"][0]["arguments"], json::object());
  const json& fs = m["fs"]["tools"];
  ASSERT_EQ(fs.size(), 2u);
  // Compared as a set because the order of tools within a group is not asserted.
  std::set<std::string> names{fs[0]["name"].get<std::string>(), fs[1]["name"].get<std::string>()};
  EXPECT_EQ(names, (std::set<std::string>{"read", "write"}));

  auto lines = sink.find("📦 Built skills map");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["total_skills"], 3);
  EXPECT_EQ(lines[0]["skills"].size(), 3u);
}

}  // namespace
}  // namespace ferrow::client
