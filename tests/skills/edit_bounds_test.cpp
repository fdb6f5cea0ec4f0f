// The edit skills' bounds, whatever the file: a line quoted in a message is
// cut at a character boundary, an answer has a size bound, a file above the
// edit limit is refused before it is read, and an edit's memory stays a
// small multiple of the file (measured in a child process of its own).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>


#include "base/text.h"
#include "edit_fixture.h"
#include "skills/edit_view.h"
#include "skills/fuzzy.h"
#include "skills/patch.h"
#include "skills/search_replace.h"
#include "support/child_memory.h"
#include "treesitter/aot/aot_module.h"
#include "treesitter/symbols.h"

namespace ferrow::skills {
namespace {

// The Go check parses with the extractor module built into the program.
const bool kBuiltin = (treesitter::UseBuiltinModule(), true);

// "x" and then `n` two-byte characters: a cut at an even bound would split one.
std::string WideLine(size_t n) {
  std::string s = "x";
  s.reserve(1 + 2 * n);
  for (size_t i = 0; i < n; ++i) s += "\xc3\xa9";
  return s;
}

// A file of `size` bytes that takes no space on disk (it reads as zeros).
void MakeSparse(const std::string& p, off_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

std::string Answer(const std::shared_ptr<Skill>& skill, const json& args) {
  auto r = skill->Execute(Context(), args);
  if (!r) return "ERROR: " + r.error().message();
  return (*r)[0].Text;
}

bool Has(const std::string& s, const std::string& sub) { return s.find(sub) != std::string::npos; }

TEST(EditBoundsChild, DISABLED_Call) {
  testing::ServeChildCall([](const std::string& name) {
    return name == "patch" ? NewPatchSkill(log::Logger()) : NewSearchReplaceSkill(log::Logger());
  });
}

class EditBoundsTest : public EditDirTest {
 protected:
  // The call in a child process of its own; its answer is left in answer_.
  testing::ChildMemory RunChild(const std::string& skill, const json& args) {
    testing::ChildCall call(dir_);
    auto m = call.Run("EditBoundsChild.DISABLED_Call", skill, args);
    answer_ = call.answer();
    return m;
  }
  std::string answer_;
};

// A file with a line of 16 MiB: the messages quote its first bytes only,
// cut at a character boundary, and the answer stays small and valid UTF-8;
// hunks beside the line apply as GNU patch applies them.
TEST_F(EditBoundsTest, PatchQuotesHugeLinesCut) {
  if (!LookPath("patch")) GTEST_SKIP() << "GNU patch is not on PATH";
  const std::string huge = WideLine(size_t{8} << 20);
  const std::string wide = WideLine(30000);  // short enough for a line of a diff
  std::string nearWide = wide;
  nearWide.replace(1, 2, "y");
  const std::string cutHuge = huge.substr(0, kQuotedLineBytes - 1) + "'... (cut, 16777217 bytes in all)";
  struct Case {
    std::string name, file, hunks;
    bool applies;
    std::string want;
  } cases[] = {
      {"a removed line against the huge line", "a\n" + huge + "\nc\n", "@@ -1,3 +1,3 @@\n a\n-not it\n+B\n c\n", false,
       "delete mismatch at line 2: expected 'not it', got '" + cutHuge},
      {"a context line one edit away from a long line", "a\n" + wide + "\nc\n",
       "@@ -2,2 +2,2 @@\n " + nearWide + "\n-c\n+C\n", false,
       "context mismatch at line 2. Closest similar line is 2: \"" + wide.substr(0, kQuotedLineBytes - 1) +
           "\"... (cut, 60001 bytes in all)"},
      {"a hunk beside the huge line", "a\n" + huge + "\nc\n", "@@ -3 +3 @@\n-c\n+C\n", true,
       "✅ Patch applied successfully"},
      {"a hunk relocated past the huge line", huge + "\n" + NumberedLines(1, 10),
       "@@ -1,3 +1,3 @@\n line4\n-line5\n+five\n line6\n", true, "located +4 lines away (tier: exact)"},
  };
  auto skill = NewPatchSkill(log::Logger());
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string gnu = dir_ + "/gnu" + std::to_string(i), ours = dir_ + "/ours" + std::to_string(i);
    ++i;
    for (const auto& d : {gnu, ours}) {
      ASSERT_TRUE(fs::MkdirAll(d, 0755));
      ASSERT_TRUE(fs::WriteFile(d + "/f.txt", c.file, 0644));
    }
    const std::string diff = "--- a/f.txt\n+++ b/f.txt\n" + c.hunks;
    ASSERT_TRUE(fs::WriteFile(dir_ + "/d.diff", diff, 0644));
    const int rc = GnuPatch(gnu, dir_ + "/d.diff");
    std::string answer;
    {
      ScopedCwd cwd(ours);
      answer = Answer(skill, json{{"patch_content", diff}});
    }
    EXPECT_LT(answer.size(), size_t{16} << 10);
    EXPECT_TRUE(text::ValidUTF8(answer));
    EXPECT_TRUE(Has(answer, c.want)) << answer.substr(0, 4096);
    EXPECT_EQ(rc, c.applies ? 0 : 1);
    EXPECT_EQ(Has(answer, "✅ Patch applied successfully"), c.applies) << answer.substr(0, 4096);
    EXPECT_TRUE(Read(ours + "/f.txt") == Read(gnu + "/f.txt")) << "the bytes differ from GNU patch's";
    if (!c.applies) EXPECT_TRUE(Read(ours + "/f.txt") == c.file) << "a failed hunk changed the file";
  }
}

// Ten thousand sections that fail, each with a long path: the report is cut
// at its bound and says how many lines it leaves out.
TEST_F(EditBoundsTest, PatchAnswerHasABound) {
  const std::string deep = dir_ + "/" + std::string(200, 'd') + "/" + std::string(200, 'e');
  std::string diff;
  for (int i = 0; i < 10000; ++i) {
    const std::string p = deep + "/missing" + std::to_string(i) + ".txt";
    diff += "--- " + p + "\n+++ " + p + "\n@@ -1 +1 @@\n-a\n+b\n";
  }
  const std::string answer = Answer(NewPatchSkill(log::Logger()), json{{"patch_content", diff}});
  EXPECT_LE(answer.size(), size_t{4} << 20);
  EXPECT_TRUE(Has(answer, "   ❌ Patch failed:")) << answer.substr(0, 4096);
  EXPECT_TRUE(Has(answer, " more not shown (the answer is limited to 4 MiB)")) << answer.substr(answer.size() - 4096);
}

// search_replace cuts the lines its messages and its snippet quote.
TEST_F(EditBoundsTest, SearchReplaceQuotesHugeLinesCut) {
  const std::string huge = WideLine(size_t{8} << 20);
  const std::string wide = WideLine(30000);
  std::string nearWide = wide;
  nearWide.replace(1, 2, "y");
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "r" + std::to_string(i) + "\n";
  struct Case {
    std::string name, file;
    json args;
    std::string want;
    size_t maxAnswer = size_t{16} << 10;
  } cases[] = {
      {"the closest-line hint", "a\n" + wide + "\n", {{"search", nearWide}, {"replace", "z"}},
       "Closest similar line is 2: \"" + wide.substr(0, kQuotedLineBytes - 1) + "\"... (cut, 60001 bytes in all)"},
      {"the snippet around the change", "a\n" + huge + "\nb\n", {{"search", "b"}, {"replace", "B"}},
       "        2: " + huge.substr(0, kQuotedLineBytes - 1) + "... (cut, 16777217 bytes in all)\n   +    3: B\n"},
      {"the snippet of a replacement of many lines", "a\nb\nc\n", {{"search", "b"}, {"replace", many}},
       " more lines not shown\n", size_t{80} << 10},
  };
  auto skill = NewSearchReplaceSkill(log::Logger());
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = Write("f.txt", c.file);
    c.args["file"] = p;
    const std::string answer = Answer(skill, c.args);
    EXPECT_LT(answer.size(), c.maxAnswer);
    EXPECT_TRUE(text::ValidUTF8(answer));
    EXPECT_TRUE(Has(answer, c.want)) << answer.substr(0, 4096);
  }
}

// The Go check parses at most what the symbol extractor takes: for a larger
// Go file the report says the check did not run, and why.
TEST_F(EditBoundsTest, GoCheckOfAFileAboveTheExtractorLimitDoesNotRun) {
  std::string body = "package big\n\n";
  while (body.size() <= treesitter::kMaxSourceBytes) body += "var x" + std::to_string(body.size()) + " = 1\n";
  const std::string p = Write("big.go", body + "func F() {}\n");
  const std::string why = "file too large: more than " + std::to_string(treesitter::kMaxSourceBytes) + " bytes";
  const std::string patched =
      Answer(NewPatchSkill(log::Logger()),
             json{{"patch_content", "--- " + p + "\n+++ " + p + "\n@@ -1 +1 @@\n-package big\n+package big2\n"}});
  EXPECT_TRUE(Has(patched, "   ⚠️ Syntax validation did not run:\n     - Go syntax check of " + p + " did not run: read " +
                               p + ": " + why))
      << patched;
  const std::string replaced = Answer(NewSearchReplaceSkill(log::Logger()),
                                      json{{"file", p}, {"search", "func F() {}"}, {"replace", "func G() {}"}});
  EXPECT_TRUE(Has(replaced, "⚠️ Syntax validation did not run: Go syntax check did not run: read " + p + ": " + why))
      << replaced;
}

// A file above the edit limit is refused with an error naming the limit,
// before it is read: the call's memory does not grow with the file.
TEST_F(EditBoundsTest, FilesAboveTheEditLimitAreRefusedUnread) {
  const std::string big = dir_ + "/big.txt";
  MakeSparse(big, off_t{1} << 30);
  const std::string refused = "file too large to edit: " + big + " has 1073741824 bytes; patch and search_replace edit "
                              "files of at most 32 MiB";
  struct Case {
    std::string skill;
    json args;
    std::string want;
  } cases[] = {
      {"patch", {{"patch_content", "--- " + big + "\n+++ " + big + "\n@@ -1 +1 @@\n-a\n+b\n"}},
       "❌ Error applying patch to " + big + ": failed to read file: " + refused},
      {"search_replace", {{"file", big}, {"search", "a"}, {"replace", "b"}}, "ERROR: failed to read file: " + refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skill);
    auto m = RunChild(c.skill, c.args);
    ASSERT_TRUE(m.exitedOK);
    EXPECT_TRUE(Has(answer_, c.want)) << answer_;
    EXPECT_LT(m.grownKiB(), 64 << 10) << "KiB";
  }
}

// Files within the limit that are hard on memory: millions of empty lines
// (a per-line structure costs many times the file) and one huge line. The
// call's memory stays within a few times the file.
TEST_F(EditBoundsTest, EditMemoryIsASmallMultipleOfTheFile) {
  if (!LookPath("patch")) GTEST_SKIP() << "GNU patch is not on PATH";
  const size_t lines = size_t{16} << 20;
  const std::string empty(lines, '\n');
  const std::string huge = WideLine(size_t{8} << 20);
  struct Case {
    std::string name, skill, file;
    json args;  // "file" set below for search_replace
    std::string want;  // the file afterwards; empty: as GNU patch leaves it
  } cases[] = {
      {"patch near the top of empty lines", "patch", empty,
       {{"patch_content", "--- a/f.txt\n+++ b/f.txt\n@@ -2,0 +3 @@\n+x\n"}}, ""},
      {"patch failing against a huge line", "patch", "a\n" + huge + "\nc\n",
       {{"patch_content", "--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,3 @@\n a\n-not it\n+B\n c\n"}}, ""},
      {"search_replace by the fuzzy fallback below empty lines", "search_replace", empty + "x\ny\n",
       {{"search", "  x\n  y"}, {"replace", "X\nY"}}, empty + "X\nY\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = Write("f.txt", c.file);
    std::string want = c.want;
    if (c.skill == "patch") {
      ASSERT_TRUE(fs::MkdirAll(dir_ + "/gnu", 0755));
      ASSERT_TRUE(fs::WriteFile(dir_ + "/gnu/f.txt", c.file, 0644));
      ASSERT_TRUE(fs::WriteFile(dir_ + "/d.diff", c.args["patch_content"].get<std::string>(), 0644));
      ASSERT_NE(GnuPatch(dir_ + "/gnu", dir_ + "/d.diff"), -1);
      want = Read(dir_ + "/gnu/f.txt");
    } else {
      c.args["file"] = p;
    }
    auto m = RunChild(c.skill, c.args);
    ASSERT_TRUE(m.exitedOK);
    EXPECT_LT(answer_.size(), size_t{16} << 10);
    EXPECT_TRUE(Read(p) == want) << answer_.substr(0, 4096);
    const long fileKiB = static_cast<long>(c.file.size() >> 10);
    EXPECT_LT(m.grownKiB(), 4 * fileKiB + (64 << 10)) << "KiB, for a file of " << fileKiB << " KiB";
  }
}

}  // namespace
}  // namespace ferrow::skills
