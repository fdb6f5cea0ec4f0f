#include "search/glob.h"

#include <gtest/gtest.h>

namespace ferrow::search {
namespace {

// read_symbols and grep take a path as a glob by containsGlob; the walk
// splits a glob into its fixed base and the rest by GlobBaseDir, which
// also stops at a brace group and honours escapes.
TEST(Glob, WhatMakesAPathAGlobAndWhereItsBaseEnds) {
  struct {
    const char* path;
    bool glob;
    const char* base;
  } cases[] = {
      {"/work/app.py", false, "/work"},  {"src/*.go", true, "src"},        {"a/b?/c", true, "a"},
      {"a/[xy]/z", true, "a"},           {"a/{b,c}/d", false, "a"},        {"a/b\\*c/d", true, "a/b*c"},
      {"a}b/c", false, "a}b"},           {"", false, "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(containsGlob(c.path), c.glob) << c.path;
    EXPECT_EQ(GlobBaseDir(c.path), c.base) << c.path;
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
      // An invalid byte is one character of its own, read as U+FFFD; "*"
      // takes whole characters.
      {"?", "\xff", true},          {"??", "\xff\xfe", true},     {"a?", "a\xe2\x82", false},
      {"[\xef\xbf\xbd]", "\xc0", true}, {"*\xbd", "\xef\xbf\xbd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchName(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

}  // namespace
}  // namespace ferrow::search
