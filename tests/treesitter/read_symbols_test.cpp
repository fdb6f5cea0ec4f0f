// The read_symbols skill: listing and body texts over the built-in extractor.
#include <gtest/gtest.h>

#include "skills/read_symbols.h"
#include "support/temp_dir.h"
#include "treesitter/aot/aot_module.h"

namespace ferrow::skills {
namespace {

// Not in a child run of extractor_test.cpp without the built-in module.
const bool kBuiltin = getenv("FERROW_TS_NO_BUILTIN") == nullptr && (treesitter::UseBuiltinModule(), true);

class ReadSymbolsTest : public testing::TempDirTest {
 protected:
  Result<std::string> Run(const json& args) {
    auto skill = NewReadSymbolsSkill(log::Logger());
    auto r = skill->Execute(Context(), args);
    if (!r) return Fail(r.error());
    EXPECT_EQ(r->size(), 1u);
    return r->front().Text;
  }
};

TEST(ReadSymbolsPatterns, Table) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  } cases[] = {
      {"get_user", "get_*", true},      {"user_get", "get_*", false},    {"SessionManager", "*Manager", true},
      {"ManagerX", "*Manager", false},  {"MyManagerImpl", "*Manager*", true}, {"Other", "*Manager*", false},
      {"anything", "*", true},          {"a*b", "a*b", true},            {"axb", "a*b", false},
      {"get", "**get**", true},         {"Get", "get", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matchesPattern(c.name, c.pattern), c.match) << c.name << " " << c.pattern;
}

TEST_F(ReadSymbolsTest, ListingOfOneFile) {
  std::string p = Write("a.py", "def f(x):\n    pass\n\n\nclass C:\n    def m(self):\n        pass\n");
  auto out = Run({{"path", p}, {"symbol", "f"}});  // a plain string is no pattern list
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, p + ":\n  1: def f(x)\n  5: class C\n    6: def m(self)\n\n");
}

TEST_F(ReadSymbolsTest, ListingKeepsTheFirstFiftyFiles) {
  for (int i = 0; i < 120; ++i) Write(fmt::format("f{:03}.sh", i), "f" + std::to_string(i) + "() { :; }\n");
  auto out = Run({{"path", dir_ + "/*.sh"}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->find(dir_ + "/f049.sh:\n"), std::string::npos);
  EXPECT_EQ(out->find(dir_ + "/f050.sh"), std::string::npos);
  EXPECT_TRUE(out->ends_with("\n\n[truncated: matched 120 files, showing first 50]\n")) << *out;
}

TEST_F(ReadSymbolsTest, ListingErrors) {
  auto none = Run({{"path", dir_ + "/*.nothing"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "path not found: " + dir_ + "/*.nothing");
  auto d = Run({{"path", dir_}});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "path is a directory: " + dir_ + " (use glob pattern like '/path/**/*.py')");
  Write("x.txt", "plain");
  auto unsupported = Run({{"path", dir_ + "/x.txt"}});
  ASSERT_TRUE(unsupported);
  EXPECT_EQ(*unsupported, "No symbols found in 1 files");
  auto missing = Run({{"path", 3}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "path parameter is required and must be a string");
}

std::string longFunction(const std::string& name, int body_lines) {
  std::string s = "def " + name + "():\n";
  for (int i = 0; i < body_lines; ++i) s += "    x = " + std::to_string(i) + "\n";
  return s;
}

TEST_F(ReadSymbolsTest, BodiesWithLineLimits) {
  std::string p = Write("b.py", "import os\n" + longFunction("big", 29));
  auto out = Run({{"path", p}, {"symbol", {"big"}}, {"max_lines", 10}});
  ASSERT_TRUE(out) << out.error().message();
  std::string want = p + ":big\n2: def big():\n";
  for (int i = 0; i < 9; ++i) want += std::to_string(i + 3) + ":     x = " + std::to_string(i) + "\n";
  want += "\n... (truncated, 20 more lines)";
  EXPECT_EQ(*out, want);

  auto zero = Run({{"path", p}, {"symbol", {"big"}}, {"max_lines", 0}});
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, p + ":big\n\n... (truncated, 30 more lines)");

  auto text = Run({{"path", p}, {"symbol", {"big"}}, {"max_lines", "5"}});  // not a number: 200
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("truncated"), std::string::npos);
  EXPECT_NE(text->find("31:     x = 28\n"), std::string::npos);
}

TEST_F(ReadSymbolsTest, AtMostTwentyBodies) {
  std::string code;
  for (int i = 0; i < 25; ++i) code += "get_" + std::to_string(i) + "() { echo " + std::to_string(i) + "; }\n";
  std::string p = Write("many.sh", code);
  auto out = Run({{"path", p}, {"symbol", {"get_*"}}});
  ASSERT_TRUE(out) << out.error().message();
  size_t bodies = 0;
  for (size_t at = 0; (at = out->find(p + ":get_", at)) != std::string::npos; ++at) ++bodies;
  EXPECT_EQ(bodies, 20u);
  EXPECT_EQ(out->find("get_20"), std::string::npos);
  EXPECT_NE(out->find("\n---\n\n"), std::string::npos);
}

TEST_F(ReadSymbolsTest, BodyErrors) {
  std::string p = Write("c.go", "package c\n\nfunc A() {}\n");
  auto none = Run({{"path", p}, {"symbol", {"B", "C*"}}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no symbols matching patterns [B C*] found in files matching \"" + p + "\"");
  auto glob = Run({{"path", dir_ + "/*.rs"}, {"symbol", {"x"}}});
  ASSERT_FALSE(glob);
  EXPECT_EQ(glob.error().message(), "no files matched glob pattern: " + dir_ + "/*.rs");
  auto d = Run({{"path", dir_}, {"symbol", {"x"}}});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "path must be a file or glob, not a directory: " + dir_);
  auto ok = Run({{"path", p}, {"symbol", {"A"}}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, p + ":A\n3: func A() {}\n");
}

TEST_F(ReadSymbolsTest, TildeIsTheHomeDirectory) {
  std::string p = Write("home/proj/t.sh", "t() { :; }\n");
  std::string old = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", (dir_ + "/home").c_str(), 1);
  auto out = Run({{"path", "~/proj/t.sh"}});
  setenv("HOME", old.c_str(), 1);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, p + ":\n  1: function t()\n\n");
}

}  // namespace
}  // namespace ferrow::skills
