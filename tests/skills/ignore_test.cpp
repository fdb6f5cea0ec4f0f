/*
 * Tests the filtered glob walk, the split of a glob into its literal base directory, shell-style
 * name matching and the gitignore checker. GlobTest builds a checker rooted at the temporary
 * directory, walks a pattern below it and cuts that directory off each result, so expectations
 * list names relative to it. The walk's expectations show files of a directory listed before
 * deeper ones, each level in byte order, so ".hidden.go" and "B.go" come before "a.go".
 */
#include "support/temp_dir.h"
#include "skills/ignore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/path.h"

namespace ferrow::skills {
namespace {

class GlobTest : public testing::TempDirTest {
 protected:
  // Cutting dir_.size() + 1 characters drops the directory and its slash, so "<dir>/b/a.go"
  // becomes "b/a.go"; on failure the pattern is reported and an empty list comes back.
  std::vector<std::string> Glob(const std::string& rest, bool include = false) {
    auto checker = NewGitignoreChecker(dir_);
    auto r = GlobWalkFiltered(dir_ + "/" + rest, *checker, include);
    EXPECT_TRUE(r) << rest;
    std::vector<std::string> out;
    if (r) {
      for (auto& p : *r) out.push_back(p.substr(dir_.size() + 1));
    }
    return out;
  }
};

using V = std::vector<std::string>;

TEST_F(GlobTest, WalkOrderFilesBeforeDeeperAndFilters) {
  for (auto f : {"b/d/e.go", "b/c.go", "b/a.go", "c.go", "a.go", ".hidden.go", "node_modules/x.go", ".git/y.go",
                 "B.go", "venv", "x.txt"}) {
    Write(f);
  }
  // link.go names the directory b, so its name matches "*.go" although it is a directory link.
  ASSERT_EQ(symlink((dir_ + "/b").c_str(), (dir_ + "/link.go").c_str()), 0);
  // node_modules and .git are pruned, the dot file is kept, and b's files come only after every
  // top-level name.
  EXPECT_EQ(Glob("**/*.go"), (V{".hidden.go", "B.go", "a.go", "c.go", "link.go", "b/a.go", "b/c.go", "b/d/e.go"}));
  // Neither the directory b nor the file named venv appears: directories are not listed themselves
  // and venv is left out by name even as a plain file.
  EXPECT_EQ(Glob("*"), (V{".hidden.go", "B.go", "a.go", "c.go", "link.go", "x.txt"}));
  EXPECT_EQ(Glob("{a,c}.go"), (V{"a.go", "c.go"}));
  // Brace alternatives expand to two bases, and "[!c]" negates here, so b/c.go drops out while
  // b/a.go and b/d/e.go stay.
  EXPECT_EQ(Glob("{b/d,b}/[!c]*.go"), (V{"b/a.go", "b/d/e.go"}));
  EXPECT_EQ(Glob("b/?.go"), (V{"b/a.go", "b/c.go"}));
  // The base itself is not filtered, the names below it still are.
  EXPECT_EQ(Glob("node_modules/**/*.go"), (V{"node_modules/x.go"}));
  // The link to a directory is listed, never entered.
  EXPECT_EQ(Glob("link*/*"), V{});
  // A base directory that does not exist gives success with an empty list, not an error.
  auto checker = NewGitignoreChecker(dir_);
  auto missing = GlobWalkFiltered(dir_ + "/nope/**/*.go", *checker, false);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST_F(GlobTest, RelativeBaseGivesRelativePaths) {
  Write("s/x.py");
  Write("s/t/y.py");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  auto checker = NewGitignoreChecker(".");
  auto a = GlobWalkFiltered("**/*.py", *checker, false);
  auto b = GlobWalkFiltered("./s/../s/**/*.py", *checker, false);
  // The old working directory comes back before any check, so a failed expectation cannot leave
  // later tests in the temporary directory.
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(*a, (V{"s/x.py", "s/t/y.py"}));
  EXPECT_EQ(*b, (V{"s/x.py", "s/t/y.py"}));
}

TEST(Glob, MalformedPatternsFail) {
  auto checker = NewGitignoreChecker("/tmp");
  // Unclosed or empty brackets, unbalanced braces, a trailing backslash and a range with no end
  // all give the same syntax error.
  for (const char* p : {"/tmp/[abc", "/tmp/a[]", "/tmp/{a,b", "/tmp/a}b", "/tmp/x*\\", "/tmp/*[z-]"}) {
    auto r = GlobWalkFiltered(p, *checker, false);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), "syntax error in pattern") << p;
  }
}

TEST(Glob, BaseDir) {
  struct {
    const char* pattern;
    const char* base;
  } cases[] = {{"src/**/*.go", "src"}, {"/home/u/proj/*.py", "/home/u/proj"}, {"*.go", "."}, {"/x*", "/"},
               {"a/b\\*c/d*", "a/b*c"}, {"./a//b/../c/*.h", "a/c"}, {"/work/app.py", "/work"}};
  for (const auto& c : cases) EXPECT_EQ(GlobBaseDir(c.pattern), c.base) << c.pattern;
}

TEST(NamePattern, ShellPatternTable) {
  struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.py", "a.py", true},       {"*.py", ".py", true},        {"*.py", "a.pyc", false},
      {"Dockerfile*", "Dockerfile.dev", true},                    {"*migration*", "0001_migration.py", true},
      {"?", "\xc3\xa9", true},      {"??", "\xc3\xa9", false},    {"a?c", "abc", true},
      {"[a-c]x", "bx", true},       {"[a-c]x", "dx", false},      {"[^a-c]x", "dx", true},
      {"[!a]", "!", true},          {"[!a]", "a", true},          {"[!a]", "b", false},
      {"\\*", "*", true},           {"\\*", "a", false},          {"*.GO", "a.go", false},
      {"[", "[", false},            {"[]", "]", false},           {"a\\", "a\\", false},
      {"[a-]", "a", false},         {"[-a]", "a", false},         {"src/*.go", "a.go", false},
      {"[\\]]", "]", true},         {"*", "", true},              {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},   {"{a,b}", "a", false},        {"{a,b}", "{a,b}", true},
  };
  // In this table "?" takes one UTF-8 character (the two bytes of é), "*" matches a leading dot
  // and the empty name, and case matters. Only "^" negates a class; "!" is an ordinary member,
  // unlike in the glob walk. Braces are literal here, and malformed classes or a trailing
  // backslash simply fail to match.
  for (const auto& c : cases) EXPECT_EQ(MatchName(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

TEST_F(GlobTest, GitignoreRules) {
  Write(".gitignore", "# comment\n*.log\n!keep.log\nbuild/\n/rootonly\ndocs/*.tmp\n\n");
  Write("sub/.gitignore", "*.go\n");
  auto c = NewGitignoreChecker(dir_);
  struct {
    std::string path;
    bool include;
    bool skip;
  } cases[] = {
      {dir_ + "/a.log", false, true},         {dir_ + "/x/y/a.log", false, true},
      {dir_ + "/keep.log", false, false},     {dir_ + "/build", false, true},
      {dir_ + "/build/out.o", false, true},   {dir_ + "/src/build", false, true},
      {dir_ + "/rootonly", false, true},      {dir_ + "/src/rootonly", false, false},
      {dir_ + "/docs/a.tmp", false, true},    {dir_ + "/x/docs/a.tmp", false, false},
      {dir_ + "/sub/main.go", false, false},  {dir_ + "/a.log", true, false},
      {dir_ + "/node_modules", true, true},   {dir_ + "/x/venv", false, true},
      {dir_ + "/.git/", false, true},         {"a.log", false, true},
      {"rootonly", false, true},              {"/elsewhere/a.log", false, true},
  };
  // Only the root's .gitignore is read (sub's "*.go" has no effect), include=true turns off its
  // rules but not the built-in names, and relative paths are judged as if under the root.
  for (const auto& k : cases) EXPECT_EQ(c->ShouldSkip(k.path, k.include), k.skip) << k.path;

  // A root with no .gitignore gives no file rules, yet built-in names such as .svn are still
  // skipped.
  auto none = NewGitignoreChecker(dir_ + "/sub/none");
  EXPECT_FALSE(none->ShouldSkip(dir_ + "/a.log", false));
  EXPECT_TRUE(none->ShouldSkip(dir_ + "/.svn", false));
}

}  // namespace
}  // namespace ferrow::skills
