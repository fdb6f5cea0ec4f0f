// The Go syntax check of the edit skills against gofmt, Go's own parser:
// what gofmt accepts passes, what it refuses is refused, and where the two
// parsers see the same fault the message is one of gofmt's. The check
// itself needs no Go toolchain.

#include "skills/go_syntax.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "edit_fixture.h"
#include "support/interop.h"
#include "treesitter/aot/aot_module.h"

namespace ferrow::skills {
namespace {

const bool kBuiltin = (treesitter::UseBuiltinModule(), true);

// gofmt's errors for the file (empty when it parses); nullopt without gofmt.
std::optional<std::vector<std::string>> Gofmt(const std::string& p) {
  auto gofmt = LookPath("gofmt");
  if (!gofmt) return std::nullopt;
  ProcessOptions o;
  o.argv = {*gofmt, "-e", "-l", p};
  o.err = Stdio::kPipe;
  auto r = RunCollect(o);
  if (!r) return std::nullopt;
  std::vector<std::string> errs;
  for (std::string_view l : text::SplitLines(r->err)) {
    if (!l.empty()) errs.emplace_back(l);
  }
  return errs;
}

std::string WithoutCount(const std::string& msg) { return msg.substr(0, msg.find(" (and ")); }

class GoSyntaxTest : public EditDirTest {};

TEST_F(GoSyntaxTest, BrokenSourceAgainstGofmt) {
  ASSERT_TRUE(kBuiltin);
  struct Case {
    const char* name;
    std::string code;
    bool same;  // the message is one of gofmt's
  } cases[] = {
      {"missing closing brace", "package m\n\nfunc F() int {\n\treturn 1\n", true},
      {"missing closing brace, no final line feed", "package m\nfunc F() {", false},
      {"unclosed parenthesis", "package m\n\nfunc F() int {\n\treturn (1\n}\n", true},
      {"unclosed parenthesis at the top level", "package m\n\nvar x = (1\n", false},
      {"stray closing brace", "package m\n\n}\n", false},
      {"function without a name", "package g\nfunc {\n", false},
      {"assignment without a value", "package m\nfunc F() { x := }\n", false},
      {"no package clause", "func F() {}\n", true},
      {"no package clause after a comment", "// Package m.\n\nfunc F() {}\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = Write("c.go", c.code);
    auto ours = GoSyntaxError(Context(), c.code, p);
    ASSERT_TRUE(ours) << ours.error().message();
    ASSERT_TRUE(ours->has_value()) << "passed";
    EXPECT_EQ(ours->value().rfind(p + ":", 0), 0u) << ours->value();
    auto gofmt = Gofmt(p);
    if (!gofmt) continue;
    ASSERT_FALSE(gofmt->empty()) << "gofmt accepts it";
    if (c.same) {
      EXPECT_NE(std::find(gofmt->begin(), gofmt->end(), WithoutCount(ours->value())), gofmt->end())
          << ours->value() << "\ngofmt:\n" << text::Join(*gofmt, "\n");
    }
  }
}

// Every Go file of the toolchain's own library that gofmt accepts passes.
TEST_F(GoSyntaxTest, ValidSourcePasses) {
  std::vector<std::string> files = {testing::InteropDir() + "/../treesitter/fixtures/sample.go"};
  for (const char* dir : {"/usr/lib/go/src/strings", "/usr/lib/go/src/sort", "/usr/lib/go/src/bufio",
                          "/usr/lib/go/src/errors", "/usr/lib/go/src/container/list"}) {
    DIR* d = ::opendir(dir);
    if (d == nullptr) continue;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      struct stat st;
      const std::string p = std::string(dir) + "/" + n;
      // Small files: the check runs per file, and the sanitizer build is slow.
      if (n.size() > 3 && n.substr(n.size() - 3) == ".go" && ::stat(p.c_str(), &st) == 0 && st.st_size < 12000) {
        names.push_back(p);
      }
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    if (names.size() > 6) names.resize(6);
    files.insert(files.end(), names.begin(), names.end());
  }
  for (const auto& f : files) {
    auto code = fs::ReadFile(f);
    ASSERT_TRUE(code) << f;
    auto gofmt = Gofmt(f);
    if (gofmt && !gofmt->empty()) continue;  // not valid Go to begin with
    auto ours = GoSyntaxError(Context(), *code, f);
    ASSERT_TRUE(ours) << ours.error().message();
    EXPECT_FALSE(ours->has_value()) << ours->value();
  }
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(GoSyntaxTest, TokensAreNamedAsGoNamesThem) {
  struct Case {
    std::string code;
    size_t at;
    std::string text;
    size_t offset;
  } cases[] = {
      {"x := }", 5, "'}'", 5},     {"a\n", 1, "newline", 1},     {"{\n}", 1, "'}'", 2},
      {"  foo(", 0, "foo", 2},     {"func", 0, "'func'", 0},     {"x <<= 1", 1, "'<<='", 2},
      {"\"s\\\"x\" y", 0, "\"s\\\"x\"", 0}, {"0x1F+", 0, "0x1F", 0}, {"1e+9)", 0, "1e+9", 0},
      {"// c\n}", 0, "'}'", 5},    {"a // c\n}", 1, "newline", 2}, {"/* c */ )", 0, "')'", 8},
      {"abc", 3, "'EOF'", 3},      {"", 0, "'EOF'", 0},          {"a", 9, "'EOF'", 1},
      // A long literal is cut between characters.
      {"\"" + Repeat("\u00e9", 40) + "\"", 0, "\"" + Repeat("\u00e9", 31) + "...", 0},
  };
  for (const auto& c : cases) {
    GoToken t = DescribeGoToken(c.code, c.at);
    EXPECT_EQ(t.text, c.text) << c.code;
    EXPECT_EQ(t.offset, c.offset) << c.code;
  }
}

}  // namespace
}  // namespace ferrow::skills
