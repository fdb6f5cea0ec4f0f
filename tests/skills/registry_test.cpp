/*
 * Tests Registry registration, lookup and execution using fake skills that answer with their own
 * name. It also tests the JSON form of content blocks and the echo skill's argument check.
 * FakeGrouped names itself group + "__" + tool and reports the group and tool separately through
 * Groupable, which Resolve uses to find it by group and tool. Logs go to a MemorySink so tests can
 * look up logged entries and read their fields.
 */
#include "skills/registry.h"

#include <gtest/gtest.h>

#include "skills/echo.h"

namespace ferrow::skills {
namespace {

class FakeSkill : public Skill {
 public:
  explicit FakeSkill(std::string name) : name_(std::move(name)) {}
  std::string Description() const override { return "fake " + name_; }
  // The arguments are ignored and the skill's own name comes back as text, which makes the
  // resolved skill identifiable.
  Result<Blocks> Execute(const Context&, const Args&) override { return TextResult(name_); }
  std::string Name() const override { return name_; }
  json Schema() const override { return json{{"type", "object"}}; }

 private:
  std::string name_;
};

class FakeGrouped : public FakeSkill, public Groupable {
 public:
  // For group "fs" and tool "read", the full name is "fs__read".
  FakeGrouped(std::string group, std::string tool) : FakeSkill(group + "__" + tool), group_(group), tool_(tool) {}
  std::string SkillGroup() const override { return group_; }
  std::string ToolName() const override { return tool_; }

 private:
  std::string group_, tool_;
};

TEST(Registry, ResolutionByExactNameGroupAndShortToolName) {
  log::MemorySink mem;
  Registry r(log::Logger(log::Format::kJSON, log::Level::kDebug, mem.sink()));
  ASSERT_TRUE(r.Register(std::make_shared<FakeSkill>("shell")));
  ASSERT_TRUE(r.Register(std::make_shared<FakeGrouped>("shell", "run")));
  ASSERT_TRUE(r.Register(std::make_shared<FakeGrouped>("fs", "read")));
  ASSERT_TRUE(r.Register(std::make_shared<FakeSkill>("plain")));

  // fs__read is found by its exact name with an empty tool, or by group "fs" with the tool given
  // as "read", "fs__read" or "x__y__read". An unknown tool, a plain skill's name prefix, or a
  // group in different case finds nothing.
  struct Case {
    std::string skill, tool, want;  // "" = not found
  } cases[] = {
      {"shell", "anything", "shell"},  // exact name wins over the group of that name
      {"fs", "read", "fs__read"},
      {"fs", "fs__read", "fs__read"},
      {"fs", "x__y__read", "fs__read"},
      {"fs__read", "", "fs__read"},
      {"fs", "write", ""},
      {"pla", "plain", ""},  // a plain skill is never found by group
      {"FS", "read", ""},    // comparisons are case-sensitive
  };
  for (const auto& c : cases) {
    auto s = r.Resolve(c.skill, c.tool);
    if (c.want.empty()) {
      ASSERT_FALSE(s) << c.skill << "/" << c.tool;
      EXPECT_TRUE(s.error().is(ErrorKind::kSkillNotFound));
      // The message and the detail both name the skill argument only, even when a tool was given.
      EXPECT_EQ(s.error().message(), "skill " + c.skill + " not found");
      EXPECT_EQ(s.error().detail(), c.skill);
    } else {
      ASSERT_TRUE(s) << c.skill << "/" << c.tool;
      EXPECT_EQ((*s)->Name(), c.want);
    }
  }
}

TEST(Registry, SecondRegistrationIsRefusedAndFirstStays) {
  log::MemorySink mem;
  Registry r(log::Logger(log::Format::kJSON, log::Level::kInfo, mem.sink()));
  auto first = std::make_shared<FakeSkill>("x");
  ASSERT_TRUE(r.Register(first));
  // The duplicate is refused without replacing the first. Only the first registration produces a
  // "Registered skill" log entry, and it carries that skill's name and description.
  auto st = r.Register(std::make_shared<FakeSkill>("x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "skill x already registered");
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(*r.Resolve("x", ""), first);
  auto reg = mem.find("Registered skill");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0]["name"], "x");
  EXPECT_EQ(reg[0]["description"], "fake x");
}

TEST(Registry, ExecuteLogsMissingSkillWithTheAvailableNames) {
  log::MemorySink mem;
  Registry r(log::Logger(log::Format::kJSON, log::Level::kInfo, mem.sink()));
  ASSERT_TRUE(r.Register(NewEchoSkill(log::Logger())));
  // An unknown name fails with kSkillNotFound and logs the registered names, here just "echo". The
  // echo call after it is found by exact name with an empty tool.
  auto res = r.Execute(Context(), "nope", "t", json::object());
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(ErrorKind::kSkillNotFound));
  auto lines = mem.find("Skill not found");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["available_skills"], json::array({"echo"}));
  auto ok = r.Execute(Context(), "echo", "", json{{"message", "hi"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0].Text, "Echo: hi");
}

TEST(ContentBlock, JsonKeysAndOptionalFields) {
  std::string a, b;
  // A text block serialises only type and text. An image block adds data, mime_type and
  // source_type "base64", and still writes an empty "text".
  AppendBlockJSON(a, TextResult("")[0]);
  EXPECT_EQ(a, R"({"type":"text","text":""})");
  AppendBlockJSON(b, ImageBlock("aGk=", "image/png"));
  EXPECT_EQ(b, R"({"type":"image","text":"","data":"aGk=","mime_type":"image/png","source_type":"base64"})");
}

TEST(Echo, RefusesMissingEmptyOrNonTextMessage) {
  auto echo = NewEchoSkill(log::Logger());
  // A missing message, an empty one and a non-string one all get the same error.
  for (const json& args : {json::object(), json{{"message", ""}}, json{{"message", 5}}}) {
    auto r = echo->Execute(Context(), args);
    ASSERT_FALSE(r) << args.dump();
    EXPECT_EQ(r.error().message(), "message parameter is required and must be a string");
  }
}

}  // namespace
}  // namespace ferrow::skills
