// Bad and tricky diffs applied by the patch skill and by GNU patch to the same
// file: the bytes GNU patch writes are the expected result. Where the skill
// is meant to differ (it refuses to guess between places, skips a hunk that
// is already applied, or tolerates blanks that GNU patch compares) the row
// says so and what is expected instead.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "base/process.h"
#include "base/text.h"
#include "edit_fixture.h"
#include "skills/patch.h"

namespace ferrow::skills {
namespace {

enum class Differs {
  kNo,         // same bytes, and both succeed or both fail
  kRefuses,    // GNU patch picks one of several places; the skill refuses and changes nothing
  kSkips,      // the hunk is already applied: GNU patch fails on it, the skill skips it; both leave the file
  kTolerates,  // GNU patch fails; the skill applies (trailing blanks, carriage returns, no marker): `ours`
};

struct Row {
  std::string name;
  std::optional<std::string> file;  // f.txt before; nullopt: absent
  std::string hunks;                // the diff after its headers
  Differs differs = Differs::kNo;
  std::string ours = "";            // kTolerates: the skill's bytes; otherwise a text of its answer
  std::string headers = "--- a/f.txt\n+++ b/f.txt\n";
};

std::string Lines(std::initializer_list<const char*> ls, const char* end = "\n") {
  std::string s;
  for (const char* l : ls) s += std::string(l) + end;
  return s;
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      // 1. "--- " and "+++ " inside a hunk are change lines.
      {"removed '-- ' and added '++ ' lines in the middle of a hunk", Lines({"select 1;", "-- old note", "select 2;"}),
       "@@ -1,3 +1,3 @@\n select 1;\n--- old note\n+++ new note\n select 2;\n"},
      {"the pair as the last lines of a hunk", Lines({"x = 1", "-- counts"}),
       "@@ -1,2 +1,2 @@\n x = 1\n--- counts\n+++ counted\n"},
      {"a removed '-- ' line ends a hunk, then a second section for the same file",
       Lines({"a", "-- sig", "b", "c", "d", "e", "f", "g"}),
       "@@ -1,3 +1,2 @@\n a\n--- sig\n b\n--- a/f.txt\n+++ b/f.txt\n@@ -7,2 +6,2 @@\n f\n-g\n+G\n"},
      {"an added '++ ' line alone", Lines({"a", "b"}), "@@ -1,2 +1,3 @@\n a\n+++ added\n b\n"},
      // GNU patch takes this pair for a file header and fails the hunk; the
      // counts say it is the hunk's last two lines.
      {"the pair uses up the counts just before the next hunk", Lines({"a", "-- sig", "b", "c", "d", "e", "f", "g"}),
       "@@ -1,2 +1,2 @@\n a\n--- sig\n+++ signed\n@@ -7,2 +7,2 @@\n f\n-g\n+G\n", Differs::kTolerates,
       Lines({"a", "++ signed", "b", "c", "d", "e", "f", "G"})},
      // 2. The exact tier anywhere in the window before looser tiers at the declared line.
      {"exact copy 3 lines below beats an indented copy at the declared line",
       Lines({"  foo()", "  bar()", "end", "foo()", "bar()", "end"}), "@@ -1,3 +1,3 @@\n foo()\n-bar()\n+baz()\n end\n"},
      {"trailing blanks at the declared line, exact copy 4 lines above",
       Lines({"foo()", "bar()", "end", "q", "foo()  ", "bar()", "end"}),
       "@@ -5,3 +5,3 @@\n foo()\n-bar()\n+baz()\n end\n"},
      {"only a whitespace-insensitive place: applied there, keeping the file's text",
       Lines({"p", "    foo()", "    bar()", "q"}), "@@ -2,2 +2,2 @@\n foo()\n-bar()\n+baz()\n", Differs::kTolerates,
       Lines({"p", "    foo()", "baz()", "q"})},
      // 3. Already applied only when the old lines cannot be placed.
      {"the new lines stand nearby, the old lines 2 below the declared line",
       Lines({"h", "x", "a", "b", "c", "y", "z", "a", "B", "c"}), "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
      {"the old lines at the declared line, the new lines just after", Lines({"a", "b", "c", "a", "B", "c"}),
       "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
      {"really already applied", Lines({"a", "B", "c"}), "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n", Differs::kSkips,
       "already applied (skipped)"},
      // 4. "\ No newline at end of file".
      {"adding the final line feed", "a\nb", "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
      {"removing the final line feed", "a\nb\n", "@@ -1,2 +1,2 @@\n a\n-b\n+b\n\\ No newline at end of file\n"},
      {"changing the last line, no line feed on either side", "a\nb",
       "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n"},
      {"a context line without its line feed", "a\nb", "@@ -1,2 +1,3 @@\n+z\n a\n b\n\\ No newline at end of file\n"},
      {"the old side claims a line feed the file lacks", "a\nb",
       "@@ -1,2 +1,2 @@\n a\n-b\n+c\n\\ No newline at end of file\n"},
      {"the old side denies a line feed the file has", "a\nb\n",
       "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n"},
      {"removing the final line feed again", "a\nb", "@@ -1,2 +1,2 @@\n a\n-b\n+b\n\\ No newline at end of file\n",
       Differs::kSkips, "already applied (skipped)"},
      {"an existing file without a final line feed, diff without a marker", "a\nb",
       "@@ -1,2 +1,2 @@\n a\n-b\n+c\n", Differs::kTolerates, "a\nc"},
      {"a new file ends with a line feed", std::nullopt, "@@ -0,0 +1,2 @@\n+x\n+y\n", Differs::kNo, "",
       "--- /dev/null\n+++ b/f.txt\n"},
      {"a new file with the marker", std::nullopt, "@@ -0,0 +1,2 @@\n+x\n+y\n\\ No newline at end of file\n",
       Differs::kNo, "", "--- /dev/null\n+++ b/f.txt\n"},
      // Relocation.
      {"declared 7 lines early", NumberedLines(1, 30), "@@ -3,3 +3,3 @@\n line10\n-line11\n+eleven\n line12\n"},
      {"declared 5 lines late", NumberedLines(1, 30), "@@ -15,3 +15,3 @@\n line10\n-line11\n+eleven\n line12\n"},
      {"two hunks, both off by 2", NumberedLines(1, 40),
       "@@ -3,3 +3,3 @@\n line5\n-line6\n+six\n line7\n@@ -20,3 +20,3 @@\n line22\n-line23\n+x23\n line24\n"},
      // Hunks without context lines (as diff -U0 writes them) carry the
      // offset of the hunk before them; the note says so.
      {"-U0: insertions after a hunk found 2 lines above its header", NumberedLines(1, 20),
       "@@ -7 +7 @@\n-line5\n+five\n@@ -12,0 +13 @@\n+a\n@@ -15,0 +17 @@\n+b\n", Differs::kNo,
       "hunk declared at line 13 has no context lines: placed -2 lines away, with the offset of the hunk before it"},
      {"-U0: a hunk with context between puts the offset back", NumberedLines(1, 20),
       "@@ -7 +7 @@\n-line5\n+five\n@@ -10,3 +10,3 @@\n line10\n-line11\n+x\n line12\n@@ -16,0 +17 @@\n+c\n"},
      {"-U0: a removed line that stands three times, taken at the carried offset",
       Lines({"a", "}", "b", "}", "c", "}", "d"}),
       "@@ -3 +3 @@\n-a\n+A\n@@ -6 +6 @@\n-}\n+]\n"},
      // Ambiguity.
      {"two copies, the declared one wins", Lines({"ctx", "old", "x", "x", "ctx", "old", "x"}),
       "@@ -5,3 +5,3 @@\n ctx\n-old\n+new\n x\n"},
      {"two copies, neither at the declared line", Lines({"x", "ctx", "old", "x", "x", "x", "ctx", "old", "x"}),
       "@@ -5,3 +5,3 @@\n ctx\n-old\n+new\n x\n", Differs::kRefuses, "ambiguous candidate positions within 20 lines"},
      // CRLF.
      {"CRLF file, CRLF diff", "one\r\ntwo\r\nthree\r\n", "@@ -1,3 +1,4 @@\r\n one\r\n-two\r\n+TWO\r\n+2b\r\n three\r\n"},
      {"CRLF file, LF diff", "one\r\ntwo\r\nthree\r\n", "@@ -1,3 +1,3 @@\n one\n-two\n+TWO\n three\n",
       Differs::kTolerates, "one\r\nTWO\r\nthree\r\n"},
      {"CRLF file without a final line feed, adding it", "one\r\ntwo",
       "@@ -1,2 +1,2 @@\r\n one\r\n-two\n\\ No newline at end of file\n+two\r\n"},
  };
  return rows;
}

class PatchOracleTest : public EditDirTest {
 protected:
  std::optional<std::string> ReadOpt(const std::string& p) {
    if (!fs::Exists(p)) return std::nullopt;
    return Read(p);
  }
};

std::string Show(const std::optional<std::string>& s) { return s ? testing::PrintToString(*s) : "<absent>"; }

TEST_F(PatchOracleTest, BadAndTrickyDiffsAgainstGnuPatch) {
  if (!LookPath("patch")) GTEST_SKIP() << "GNU patch is not on PATH";
  auto skill = NewPatchSkill(log::Logger());
  int i = 0;
  for (const Row& r : Rows()) {
    SCOPED_TRACE(r.name);
    const std::string gnu = dir_ + "/gnu" + std::to_string(i), ours = dir_ + "/ours" + std::to_string(i);
    ++i;
    ASSERT_TRUE(fs::MkdirAll(gnu, 0755));
    ASSERT_TRUE(fs::MkdirAll(ours, 0755));
    if (r.file) {
      ASSERT_TRUE(fs::WriteFile(gnu + "/f.txt", *r.file, 0644));
      ASSERT_TRUE(fs::WriteFile(ours + "/f.txt", *r.file, 0644));
    }
    const std::string diff = r.headers + r.hunks;
    ASSERT_TRUE(fs::WriteFile(dir_ + "/d.diff", diff, 0644));
    const int rc = GnuPatch(gnu, dir_ + "/d.diff");
    ASSERT_TRUE(rc == 0 || rc == 1) << "GNU patch exit status " << rc;
    const auto gnuBytes = ReadOpt(gnu + "/f.txt");

    std::string answer;
    {
      ScopedCwd cwd(ours);
      auto res = skill->Execute(Context(), json{{"patch_content", diff}});
      ASSERT_TRUE(res) << res.error().message();
      answer = (*res)[0].Text;
    }
    const bool applied = answer.find("✅ Patch applied successfully") != std::string::npos;
    const auto ourBytes = ReadOpt(ours + "/f.txt");
    switch (r.differs) {
      case Differs::kNo:
        EXPECT_EQ(Show(ourBytes), Show(gnuBytes)) << answer;
        EXPECT_EQ(applied, rc == 0) << answer;
        if (!r.ours.empty()) EXPECT_NE(answer.find(r.ours), std::string::npos) << answer;
        break;
      case Differs::kRefuses:
        EXPECT_EQ(rc, 0) << "GNU patch should have picked a place";
        EXPECT_NE(Show(gnuBytes), Show(r.file));
        EXPECT_FALSE(applied) << answer;
        EXPECT_NE(answer.find(r.ours), std::string::npos) << answer;
        EXPECT_EQ(Show(ourBytes), Show(r.file));
        break;
      case Differs::kSkips:
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(Show(gnuBytes), Show(r.file));
        EXPECT_TRUE(applied) << answer;
        EXPECT_NE(answer.find(r.ours), std::string::npos) << answer;
        EXPECT_EQ(Show(ourBytes), Show(r.file));
        break;
      case Differs::kTolerates:
        EXPECT_EQ(rc, 1) << "GNU patch applied it: " << Show(gnuBytes);
        EXPECT_TRUE(applied) << answer;
        EXPECT_EQ(Show(ourBytes), Show(r.ours)) << answer;
        break;
    }
  }
}

// A first section whose header announces more lines than it has, with no
// "diff" line before the next file: the next "--- "/"+++ " pair and its
// "@@" start the next file rather than being taken as the first hunk's
// change lines. The expected bytes are GNU patch's on the same diff with
// the counts put right (on the miscounted one it stops: malformed patch).
TEST_F(PatchOracleTest, OvercountedHunkDoesNotSwallowTheNextFilesHeaders) {
  if (!LookPath("patch")) GTEST_SKIP() << "GNU patch is not on PATH";
  auto skill = NewPatchSkill(log::Logger());
  struct Case {
    std::string name, first_header, right_header;
  } cases[] = {
      {"both counts over", "@@ -1,9 +1,9 @@", "@@ -1,4 +1,4 @@"},
      {"the old count over", "@@ -1,9 +1,4 @@", "@@ -1,4 +1,4 @@"},
      {"the new count over", "@@ -1,4 +1,6 @@", "@@ -1,4 +1,4 @@"},
  };
  const std::string rest =
      " l1\n-l2\n+L2\n l3\n l4\n"
      "--- a/g.txt\n+++ b/g.txt\n@@ -1,2 +1,2 @@\n-x\n+X\n y\n";
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string gnu = dir_ + "/gnu" + std::to_string(i), ours = dir_ + "/ours" + std::to_string(i);
    ++i;
    for (const auto& d : {gnu, ours}) {
      ASSERT_TRUE(fs::MkdirAll(d, 0755));
      ASSERT_TRUE(fs::WriteFile(d + "/f.txt", "l1\nl2\nl3\nl4\n", 0644));
      ASSERT_TRUE(fs::WriteFile(d + "/g.txt", "x\ny\n", 0644));
    }
    ASSERT_TRUE(fs::WriteFile(dir_ + "/right.diff", "--- a/f.txt\n+++ b/f.txt\n" + c.right_header + "\n" + rest, 0644));
    ASSERT_EQ(GnuPatch(gnu, dir_ + "/right.diff"), 0);
    const std::string diff = "--- a/f.txt\n+++ b/f.txt\n" + c.first_header + "\n" + rest;
    std::string answer;
    {
      ScopedCwd cwd(ours);
      auto res = skill->Execute(Context(), json{{"patch_content", diff}});
      ASSERT_TRUE(res) << res.error().message();
      answer = (*res)[0].Text;
    }
    EXPECT_NE(answer.find("📄 Files to modify: 2"), std::string::npos) << answer;
    EXPECT_NE(answer.find("✅ Patch applied successfully"), std::string::npos) << answer;
    EXPECT_EQ(Read(ours + "/f.txt"), Read(gnu + "/f.txt")) << answer;
    EXPECT_EQ(Read(ours + "/g.txt"), Read(gnu + "/g.txt")) << answer;
  }
}

// Random files and random edits of them: `diff -u` (and -U0, -U1) writes the
// diff between the two, and the skill applies it to the first. Its result
// must be the second file, byte for byte, as GNU patch's is; many hunks per
// file, edits at both ends, files without a final line feed.
TEST_F(PatchOracleTest, RandomEditsRoundTripThroughDiff) {
  if (!LookPath("patch") || !LookPath("diff")) GTEST_SKIP() << "GNU patch or diff is not on PATH";
  auto skill = NewPatchSkill(log::Logger());
  std::mt19937 rng(2024);
  // No line ends in a carriage return: the diff reader drops one before each
  // line feed, as it must for diffs with CRLF line ends.
  const std::vector<std::string> pool = {"a", "b", "c", "", "  x", "\tt", "{", "}", "return 1;"};
  auto line = [&] { return rng() % 3 == 0 ? pool[rng() % pool.size()] : RandomLetters(rng, 1 + rng() % 6); };
  for (int round = 0; round < 150; ++round) {
    std::vector<std::string> before;
    for (size_t n = rng() % 120; n > 0; --n) before.push_back(line());
    std::vector<std::string> after = before;
    for (size_t edits = 1 + rng() % 8; edits > 0; --edits) {
      const size_t at = after.empty() ? 0 : rng() % (after.size() + 1);
      switch (rng() % 3) {
        case 0: after.insert(after.begin() + static_cast<ptrdiff_t>(at), line()); break;
        case 1: if (at < after.size()) after.erase(after.begin() + static_cast<ptrdiff_t>(at)); break;
        default: if (at < after.size()) after[at] = line(); break;
      }
    }
    auto join = [&](const std::vector<std::string>& v, bool finalLF) {
      std::string s = text::Join(v, "\n");
      if (finalLF && !v.empty()) s += "\n";
      return s;
    };
    const std::string oldText = join(before, rng() % 4 != 0), newText = join(after, rng() % 4 != 0);
    if (oldText == newText) continue;
    const std::string ctx = std::vector<std::string>{"-U0", "-U1", "-U3"}[rng() % 3];
    SCOPED_TRACE(testing::PrintToString(oldText) + " -> " + testing::PrintToString(newText) + " " + ctx);
    const std::string work = dir_ + "/r" + std::to_string(round);
    for (const char* d : {"/a", "/b", "/ours", "/gnu"}) ASSERT_TRUE(fs::MkdirAll(work + d, 0755));
    ASSERT_TRUE(fs::WriteFile(work + "/a/f.txt", oldText, 0644));
    ASSERT_TRUE(fs::WriteFile(work + "/b/f.txt", newText, 0644));
    ASSERT_TRUE(fs::WriteFile(work + "/ours/f.txt", oldText, 0644));
    ASSERT_TRUE(fs::WriteFile(work + "/gnu/f.txt", oldText, 0644));
    ProcessOptions o;
    o.argv = {"diff", ctx, "a/f.txt", "b/f.txt"};
    o.dir = work;
    o.out = Stdio::kPipe;
    auto p = Process::Start(o);
    ASSERT_TRUE(p);
    std::string diff;
    char buf[4096];
    for (ssize_t n; (n = ::read((*p)->stdout_fd(), buf, sizeof buf)) > 0;) diff.append(buf, static_cast<size_t>(n));
    (*p)->Wait();
    ASSERT_TRUE(fs::WriteFile(work + "/d.diff", diff, 0644));
    ASSERT_EQ(GnuPatch(work + "/gnu", work + "/d.diff"), 0) << diff;
    std::string answer;
    {
      ScopedCwd cwd(work + "/ours");
      auto res = skill->Execute(Context(), json{{"patch_content", diff}});
      ASSERT_TRUE(res) << res.error().message();
      answer = (*res)[0].Text;
    }
    EXPECT_TRUE(answer.find("✅ Patch applied successfully") != std::string::npos) << answer << "\n" << diff;
    EXPECT_EQ(Read(work + "/gnu/f.txt"), newText);
    EXPECT_EQ(Read(work + "/ours/f.txt"), newText) << answer << "\n" << diff;
  }
}

}  // namespace
}  // namespace ferrow::skills
