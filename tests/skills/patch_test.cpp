/*
 * Exercises the unified-diff patch skill end to end: each test writes files under the fixture's
 * temporary directory, passes a diff through Apply, then checks both the files on disk and the
 * report text. Apply runs Execute with the patch_content parameter and folds an Execute error into
 * a string starting "ERROR: ", so tests can compare either outcome as text. The cases cover where
 * a hunk is placed (exact, relocated, whitespace-tolerant, ambiguous, already applied), line-end
 * handling, creating and deleting files, refusing non-regular files, malformed input, the Go
 * syntax check and overlay missions.
 */
#include "skills/patch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "edit_fixture.h"
#include "skills/edit_view.h"
#include "skills/search_replace.h"
#include "skills/workdir.h"
#include "treesitter/aot/aot_module.h"

namespace ferrow::skills {
namespace {

// The Go check parses with the extractor module built into the program.
const bool kBuiltin = (treesitter::UseBuiltinModule(), true);

// gtest builds a fresh fixture for every test, so each test gets its own skill_ and a new
// directory from EditDirTest.
class PatchTest : public EditDirTest {
 protected:
  // A successful Execute must yield exactly one content block; its text is the whole report that
  // the tests match against.
  std::string Apply(const std::string& diff, const Context& ctx = Context()) {
    auto r = skill_->Execute(ctx, json{{"patch_content", diff}});
    if (!r) return "ERROR: " + r.error().message();
    EXPECT_EQ(r->size(), 1u);
    return (*r)[0].Text;
  }
  // Substring match, used where only part of a long report matters.
  static bool Has(const std::string& s, const std::string& sub) { return s.find(sub) != std::string::npos; }
  std::shared_ptr<Skill> skill_ = NewPatchSkill(log::Logger());
};

// The header paths carry a/ and b/ prefixes, yet p itself is rewritten and listed, so those
// prefixes are dropped before the path is used.
TEST_F(PatchTest, ModifiesAFileAndReportsIt) {
  std::string p = Write("a.txt", "one\ntwo\nthree\n", 0600);
  std::string out = Apply("--- a/" + p + "\n+++ b/" + p + "\n@@ -1,3 +1,3 @@\n one\n-two\n+TWO\n three\n");
  EXPECT_EQ(Read(p), "one\nTWO\nthree\n");
  EXPECT_EQ(Mode(p), 0600u) << "an existing file keeps its permissions";
  EXPECT_EQ(out, "🔄 Applying Unified Diff Patch\n📄 Files to modify: 1\n\n📋 Target Files:\n   • " + p +
                     "\n\n📦 Results:\n   ✅ Patch applied successfully\n   📝 Modified files: 1\n"
                     "   ✅ All changes passed syntax validation");
}

TEST_F(PatchTest, AllHunksOrNothingWithinAFile) {
  std::string body = NumberedLines(1, 40);
  std::string p = Write("a.txt", body);
  // The second hunk cannot apply anywhere: the first must not be written either.
  std::string out = Apply("--- " + p + "\n+++ " + p +
                          "\n@@ -2,1 +2,1 @@\n-line2\n+LINE2\n@@ -30,1 +30,1 @@\n-nothing like it\n+x\n");
  // The message nests from file to patch to hunk to line; the first hunk's LINE2 must not reach
  // the disk, because one failing hunk rejects the whole file.
  EXPECT_TRUE(Has(out, "   ❌ Patch failed:\n     • ❌ Error applying patch to " + p +
                           ": failed to apply patch: failed to apply hunk at line 30: delete mismatch at line 30: "
                           "expected 'nothing like it', got 'line30'"))
      << out;
  EXPECT_EQ(Read(p), body);
}

// The file already holds the hunk's new side at the declared place, so nothing changes, yet the
// file still counts as modified and a note records the skip.
TEST_F(PatchTest, AlreadyAppliedHunkIsSkipped) {
  std::string p = Write("a.txt", "a\nb\nNEW\nc\n");
  std::string out = Apply("--- " + p + "\n+++ " + p + "\n@@ -1,3 +1,4 @@\n a\n b\n+NEW\n c\n");
  EXPECT_EQ(Read(p), "a\nb\nNEW\nc\n");
  EXPECT_TRUE(Has(out, "📝 Modified files: 1")) << out;
  EXPECT_TRUE(Has(out, "   🔍 Notes (fuzzy matches / already-applied / relocated hunks):\n     • " + p +
                           ": hunk at declared line 1: already applied (skipped)"))
      << out;
}

TEST_F(PatchTest, HunkRepeatingANearbyBlockIsAppliedNotSkipped) {
  // The new lines already stand at the top, but the old lines stand exactly
  // at the declared place: the change is still to be made there.
  std::string p = Write("a.txt", "foo()\nbar()\nfoo()\n");
  std::string out = Apply("--- " + p + "\n+++ " + p + "\n@@ -3,1 +3,2 @@\n foo()\n+bar()\n");
  EXPECT_EQ(Read(p), "foo()\nbar()\nfoo()\nbar()\n");
  EXPECT_FALSE(Has(out, "already applied")) << out;
}

TEST_F(PatchTest, RelocatesAHunkWithinTwentyLines) {
  std::string p = Write("a.txt", NumberedLines(1, 40));
  // Declared at line 3, really at line 10.
  std::string out = Apply("--- " + p + "\n+++ " + p + "\n@@ -3,3 +3,3 @@\n line10\n-line11\n+eleven\n line12\n");
  EXPECT_TRUE(Has(Read(p), "line10\neleven\nline12\n"));
  EXPECT_TRUE(Has(out, p + ": hunk declared at line 3, located +7 lines away (tier: exact)")) << out;
}

TEST_F(PatchTest, RefusesToGuessBetweenPlaces) {
  std::string body = "x\nx\nx\nx\nx\nctx\nold\nx\nx\nctx\nold\nx\nx\nx\nx\n";
  std::string p = Write("a.txt", body);
  std::string out = Apply("--- " + p + "\n+++ " + p + "\n@@ -2,2 +2,2 @@\n ctx\n-old\n+new\n");
  EXPECT_TRUE(Has(out, "failed to apply hunk at line 2: context mismatch at line 2 (also found 2 ambiguous "
                       "candidate positions within 20 lines, refusing to guess)"))
      << out;
  EXPECT_EQ(Read(p), body);
}

TEST_F(PatchTest, TooFarAwayFailsWithClosestLineHint) {
  std::string body = NumberedLines(1, 60);
  std::string p = Write("a.txt", body);
  // The old lines are at 30-31, 27 lines from the declared line 3; line3 is
  // within the window and resembles the first old line.
  std::string out = Apply("--- " + p + "\n+++ " + p + "\n@@ -3,2 +3,2 @@\n line30\n-line31\n+x\n");
  EXPECT_TRUE(Has(out, "failed to apply hunk at line 3: context mismatch at line 3. Closest similar line is 3: "
                       "\"line3\""))
      << out;
  EXPECT_EQ(Read(p), body);
}

TEST_F(PatchTest, FuzzyContextKeepsTheFileText) {
  // "a  " has trailing spaces that the diff lacks; the match uses the looser tier, and the file
  // keeps its own text for context lines instead of taking the diff's.
  std::string p = Write("a.txt", "a  \nb\nc\n");
  std::string out = Apply("--- " + p + "\n+++ " + p + "\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
  EXPECT_EQ(Read(p), "a  \nB\nc\n");
  EXPECT_TRUE(Has(out, p + ": line 1 (tier: trailing-whitespace-insensitive)")) << out;
}

TEST_F(PatchTest, CRLFFileKeepsCRLFOnEveryLine) {
  std::string p = Write("a.txt", "one\r\ntwo\r\nthree\r\n");
  // The diff itself has CRLF line ends too.
  std::string out = Apply("--- " + p + "\r\n+++ " + p + "\r\n@@ -1,3 +1,4 @@\r\n one\r\n-two\r\n+TWO\r\n+2b\r\n three\r\n");
  EXPECT_EQ(Read(p), "one\r\nTWO\r\n2b\r\nthree\r\n");
  EXPECT_TRUE(Has(out, p + ": line 1 (tier: whitespace-insensitive)")) << out;
  EXPECT_TRUE(Has(out, p + ": line 2 (tier: whitespace-insensitive)")) << out;

  // Appending to a CRLF file without a final line end keeps it without one.
  std::string q = Write("b.txt", "one\r\ntwo");
  // The diff uses plain LF against a CRLF file: the added line is joined with CRLF, and the file
  // still has no final line end.
  Apply("--- " + q + "\n+++ " + q + "\n@@ -2,1 +2,2 @@\n two\n+three\n");
  EXPECT_EQ(Read(q), "one\r\ntwo\r\nthree");
}

TEST_F(PatchTest, MissingFinalLineFeedIsKept) {
  std::string p = Write("a.txt", "a\nb");
  // The marker on both sides: the old last line has no line feed, nor has the new one.
  Apply("--- " + p + "\n+++ " + p +
        "\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n");
  EXPECT_EQ(Read(p), "a\nc");
  // No marker at all in an existing file: its end is left as it is.
  Apply("--- " + p + "\n+++ " + p + "\n@@ -1,2 +1,2 @@\n a\n-c\n+d\n");
  EXPECT_EQ(Read(p), "a\nd");
}

TEST_F(PatchTest, PureInsertions) {
  struct Case {
    std::string header;
    std::string want;
  };
  for (const Case& c : {Case{"@@ -0,0 +1,2 @@", "n1\nn2\n1\n2\n3\n4\n5\n6\n"},
                        Case{"@@ -5,0 +6,2 @@", "1\n2\n3\n4\n5\nn1\nn2\n6\n"}}) {
    std::string p = Write("a.txt", "1\n2\n3\n4\n5\n6\n");
    std::string out = Apply("--- " + p + "\n+++ " + p + "\n" + c.header + "\n+n1\n+n2\n");
    EXPECT_EQ(Read(p), c.want) << c.header << "\n" << out;
  }
}

TEST_F(PatchTest, CreatesAndDeletesFiles) {
  ::umask(022);
  std::string created = dir_ + "/deep/er/new.txt";
  std::string gone = Write("old.txt", "bye\n");
  // The three sections create a file under parent directories that do not exist yet, delete an
  // existing file, and delete one that never existed; the report counts both deletions.
  std::string out = Apply("--- /dev/null\n+++ b/" + created + "\n@@ -0,0 +1,2 @@\n+first\n+second\n" +
                          "--- a/" + gone + "\n+++ /dev/null\n@@ -1 +0,0 @@\n-bye\n" +
                          "--- " + dir_ + "/never-was.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n");
  EXPECT_EQ(Read(created), "first\nsecond\n") << "a new file ends with a line feed";
  EXPECT_EQ(Mode(created), 0644u);
  EXPECT_EQ(Mode(path::Dir(created)), 0755u);
  EXPECT_FALSE(fs::Exists(gone));
  EXPECT_TRUE(Has(out, "   ➕ Created files: 1\n   🗑️ Deleted files: 2")) << out;
}

TEST_F(PatchTest, RefusesDevNullOnBothSidesAndNonRegularFiles) {
  std::string fifo = dir_ + "/fifo";
  // A FIFO is used as a path that exists but is not a regular file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string sub = dir_ + "/sub";
  ASSERT_TRUE(fs::MkdirAll(sub + "/keep", 0755));
  struct Case {
    std::string diff;
    std::string want;
  };
  // Each case must fail with its own message: both sides /dev/null, deleting or writing a FIFO,
  // reading a FIFO, and deleting or writing a directory.
  const std::vector<Case> cases = {
      {"--- /dev/null\n+++ /dev/null\n@@ -0,0 +1 @@\n+x\n",
       "Error applying patch to /dev/null: refusing a section whose old and new sides are both /dev/null"},
      {"--- " + fifo + "\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n",
       "failed to delete file: refusing to delete " + fifo + ": not a regular file"},
      {"--- /dev/null\n+++ " + fifo + "\n@@ -0,0 +1 @@\n+x\n",
       "failed to write file: refusing to write " + fifo + ": not a regular file"},
      {"--- " + fifo + "\n+++ " + fifo + "\n@@ -1 +1 @@\n-x\n+y\n", "failed to read file: read " + fifo},
      {"--- " + sub + "\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n",
       "failed to delete file: refusing to delete " + sub + ": is a directory"},
      {"--- /dev/null\n+++ " + sub + "\n@@ -0,0 +1 @@\n+x\n",
       "failed to write file: refusing to write " + sub + ": is a directory"},
  };
  for (const auto& c : cases) {
    std::string out = Apply(c.diff);
    EXPECT_TRUE(Has(out, "❌ Patch failed:")) << out;
    EXPECT_TRUE(Has(out, c.want)) << out;
  }
  // After all the refusals, /dev/null, the FIFO and the directory's contents are all still in
  // place.
  EXPECT_TRUE(fs::Exists("/dev/null"));
  EXPECT_TRUE(fs::Exists(fifo));
  EXPECT_TRUE(fs::Exists(sub + "/keep"));
}

// All-or-nothing holds per file only: good.txt is patched although bad.txt fails, and once any
// file fails the summary leaves out the modified count.
TEST_F(PatchTest, TwoFilesWhereOneFails) {
  std::string good = Write("good.txt", "a\nb\n");
  std::string bad = Write("bad.txt", "x\ny\n");
  std::string out = Apply("--- " + good + "\n+++ " + good + "\n@@ -1,2 +1,2 @@\n a\n-b\n+B\n" + "--- " + bad +
                          "\n+++ " + bad + "\n@@ -1,2 +1,2 @@\n q\n-r\n+s\n");
  EXPECT_EQ(Read(good), "a\nB\n");
  EXPECT_EQ(Read(bad), "x\ny\n");
  EXPECT_TRUE(Has(out, "   ❌ Patch failed:\n     • ❌ Error applying patch to " + bad)) << out;
  EXPECT_FALSE(Has(out, "Modified files")) << out;
}

TEST_F(PatchTest, SameFileInTwoSectionsAppliesBoth) {
  std::string p = Write("a.txt", NumberedLines(1, 10));
  // The second section for the same path is applied to the result of the first, so both changes
  // end up in the file.
  Apply("--- " + p + "\n+++ " + p + "\n@@ -1 +1 @@\n-line1\n+ONE\n--- " + p + "\n+++ " + p +
        "\n@@ -9 +9 @@\n-line9\n+NINE\n");
  EXPECT_EQ(Read(p), "ONE\n" + NumberedLines(2, 8) + "NINE\nline10\n");
}

TEST_F(PatchTest, ParseResults) {
  // Text with no ---/+++ headers gives a normal answer with guidance, not an Execute error.
  EXPECT_EQ(Apply("just some text\n"),
            "❌ No valid patch content found. Please provide a unified diff patch with proper --- and +++ headers.");
  // A single 70,000-character line exceeds the scanner's token limit, so parsing fails and Execute
  // returns an error.
  EXPECT_EQ(Apply("--- a\n+++ a\n" + std::string(70000, '+') + "\n"),
            "ERROR: failed to parse unified diff: bufio.Scanner: token too long");
  // A patch_content that is not a string is refused by Execute itself.
  auto r = skill_->Execute(Context(), json{{"patch_content", 3}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "patch_content parameter is required and must be a string");
  std::string p = Write("a.txt", "a\n");
  EXPECT_TRUE(Has(Apply("--- " + p + "\n+++ " + p + "\n@@ -1 +1 @ broken\n-a\n+b\n"),
                  "failed to apply patch: invalid hunk header: @@ -1 +1 @ broken"));
  // This start value does not fit in 64 bits, so the header cannot be parsed at all.
  EXPECT_TRUE(Has(Apply("--- " + p + "\n+++ " + p + "\n@@ -99999999999999999999 +1 @@\n-a\n+b\n"),
                  "invalid hunk header"));
  // This start value fits in 64 bits and parses, but is then refused as a start position.
  EXPECT_TRUE(Has(Apply("--- " + p + "\n+++ " + p + "\n@@ -4611686018427387904 +1 @@\n-a\n+b\n"),
                  "invalid hunk start position"));
}

TEST_F(PatchTest, GoSyntaxCheckOfPatchedFiles) {
  std::string p = Write("m.go", "package m\n\nfunc F() int {\n\treturn 1\n}\n");
  // Changing "return 1" to "return (1" leaves the Go file unparsable, and the error names the path
  // and then a position prefixed with the path.
  std::string out = Apply("--- " + p + "\n+++ " + p + "\n@@ -4 +4 @@\n-\treturn 1\n+\treturn (1\n");
  EXPECT_TRUE(Has(out, "   ❌ Syntax validation errors:\n     - Go syntax error in " + p + ": " + p + ":")) << out;
  // This second patch starts from the broken text left by the first and makes the file valid
  // again.
  out = Apply("--- " + p + "\n+++ " + p + "\n@@ -4 +4 @@\n-\treturn (1\n+\treturn 2\n");
  EXPECT_TRUE(Has(out, "✅ All changes passed syntax validation")) << out;
}

// With an overlay mission in the context, relative diff paths are resolved from the base
// directory, but every write, create and delete goes to the merged directory.
TEST_F(PatchTest, UnderAnOverlayOnlyTheMergedViewChanges) {
  std::string base = dir_ + "/proj", merged = dir_ + "/merged";
  Write("proj/src/a.txt", "a\nb\n");
  Write("merged/src/a.txt", "a\nb\n");
  Write("proj/gone.txt", "g\n");
  Write("merged/gone.txt", "g\n");
  auto m = std::make_shared<overlay::Mission>();
  m->ID = "m1";
  m->BaseDir = base;
  m->MergedDir = merged;
  Context ctx = WithOverlay(Context(), m);
  // The working directory is set to the base directory, so "src/a.txt" and "gone.txt" name project
  // files.
  ScopedCwd cwd(base);
  std::string out = Apply("--- a/src/a.txt\n+++ b/src/a.txt\n@@ -1,2 +1,2 @@\n a\n-b\n+B\n"
                          "--- /dev/null\n+++ b/new/n.txt\n@@ -0,0 +1 @@\n+n\n"
                          "--- a/gone.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-g\n",
                          ctx);
  EXPECT_TRUE(Has(out, "✅ Patch applied successfully")) << out;
  EXPECT_EQ(Read(base + "/src/a.txt"), "a\nb\n");
  EXPECT_EQ(Read(merged + "/src/a.txt"), "a\nB\n");
  EXPECT_EQ(Read(merged + "/new/n.txt"), "n\n");
  EXPECT_FALSE(fs::Exists(base + "/new"));
  EXPECT_TRUE(fs::Exists(base + "/gone.txt"));
  EXPECT_FALSE(fs::Exists(merged + "/gone.txt"));

  // The check reads the merged view: the project copy is valid, the patched one is not.
  Write("proj/g.go", "package g\n");
  Write("merged/g.go", "package g\n");
  // The syntax check reads the merged copy, which gets the broken "func {" line, while proj/g.go
  // stays valid.
  out = Apply("--- g.go\n+++ g.go\n@@ -1 +1,2 @@\n package g\n+func {\n", ctx);
  EXPECT_TRUE(Has(out, "Go syntax error in g.go: g.go:2:")) << out;
}

TEST_F(PatchTest, MiscountedHeadersStillApply) {
  // Counts too small: the lines beyond them still belong to the hunk.
  std::string p = Write("a.txt", "a\nb\nc\n");
  // The header says one line on each side, yet "c" is still taken as context of this hunk.
  std::string out = Apply("--- " + p + "\n+++ " + p + "\n@@ -1,1 +1,1 @@\n a\n-b\n+B\n c\n");
  EXPECT_EQ(Read(p), "a\nB\nc\n") << out;
  // Counts too large: the next section's "diff" line ends the hunk, so its
  // "---"/"+++" lines are headers again.
  std::string q = Write("b.txt", "x\ny\n");
  // The header claims nine lines, but the "diff --git" line closes the hunk early, so the second
  // file's headers and hunk are parsed as a new section.
  out = Apply("--- " + p + "\n+++ " + p + "\n@@ -1,9 +1,9 @@\n a\n-B\n+b\n c\ndiff --git a/q b/q\n--- " + q +
              "\n+++ " + q + "\n@@ -1,2 +1,2 @@\n x\n-y\n+Y\n");
  EXPECT_EQ(Read(p), "a\nb\nc\n") << out;
  EXPECT_EQ(Read(q), "x\nY\n") << out;
}

TEST_F(PatchTest, ExactPlacesBeforeLooserOnes) {
  // At the declared line the old lines match only without indentation; two
  // exact copies stand nearby: the hunk is refused, not applied loosely.
  std::string body = "  ctx\n  old\nz\nctx\nold\nz\nctx\nold\nz\n";
  std::string p = Write("a.txt", body);
  std::string out = Apply("--- " + p + "\n+++ " + p + "\n@@ -1,2 +1,2 @@\n ctx\n-old\n+new\n");
  EXPECT_TRUE(Has(out, "failed to apply hunk at line 1: context mismatch at line 1 (also found 2 ambiguous "
                       "candidate positions within 20 lines, refusing to guess)"))
      << out;
  EXPECT_EQ(Read(p), body);
}

// patch and search_replace check Go files with no Go toolchain on the
// search path, and never call a check that could not run a pass.
TEST_F(PatchTest, GoFilesAreCheckedWithoutAGoToolchain) {
  const char* old_path = getenv("PATH");
  std::string saved = old_path != nullptr ? old_path : "";
  // With PATH pointing nowhere, no external Go tool can be found, so any Go error must come from
  // the built-in parser.
  setenv("PATH", "/nonexistent", 1);
  std::string p = Write("m.go", "package m\n\nfunc F() int {\n\treturn 1\n}\n");
  auto patch = NewPatchSkill(log::Logger());
  // The hunk deletes the closing brace, so the parser reaches end of file at 4:11 expecting "}".
  auto r = patch->Execute(Context(), json{{"patch_content", "--- " + p + "\n+++ " + p + "\n@@ -3,3 +3,2 @@\n "
                                                            "func F() int {\n \treturn 1\n-}\n"}});
  auto sr = NewSearchReplaceSkill(log::Logger());
  Write("n.go", "package m\n\nvar x = 1\n");
  auto s = sr->Execute(Context(), json{{"file", dir_ + "/n.go"}, {"search", "var x = 1"}, {"replace", "var x = (1"}});
  // PATH is restored before any ASSERT, because a failing ASSERT returns from the test and would
  // leave PATH changed.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE((*r)[0].Text.find("   ❌ Syntax validation errors:\n     - Go syntax error in " + p + ": " + p +
                              ":4:11: expected '}', found 'EOF'"),
            std::string::npos)
      << (*r)[0].Text;
  EXPECT_EQ((*r)[0].Text.find("passed syntax validation"), std::string::npos) << (*r)[0].Text;
  ASSERT_TRUE(s) << s.error().message();
  // search_replace reports Go errors in its own format, without repeating the path before the
  // position.
  EXPECT_NE((*s)[0].Text.find("❌ Syntax validation errors:\n   - Go syntax error: " + dir_ + "/n.go:3:"),
            std::string::npos)
      << (*s)[0].Text;
}

}  // namespace
}  // namespace ferrow::skills
