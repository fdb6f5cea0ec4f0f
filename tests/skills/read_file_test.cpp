/*
 * Tests the read-file skill by writing files into a temporary directory and comparing the skill's
 * answer with expected headers, numbered lines and continuation hints. The fixture's Read helper
 * runs the skill and returns either its error or the text of its single block. The cases cover how
 * lines are counted around a final line feed, how start and end lines are clamped and parsed, and
 * context widening. They also cover relative paths, refusal of non-regular files, reading through
 * an overlay's merged directory, windows that cross read-chunk boundaries, and the answer size
 * limit.
 */
#include "support/temp_dir.h"
#include "skills/read_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/path.h"
#include "skills/workdir.h"

namespace ferrow::skills {
namespace {

class ReadFileTest : public testing::TempDirTest {
 protected:
  // Runs the skill with the given arguments and context. A failure is passed through unchanged; on
  // success it expects exactly one block and returns that block's text.
  Result<std::string> Read(json args, const Context& ctx = Context()) {
    auto r = skill_->Execute(ctx, args);
    if (!r) return Fail(r.error());
    EXPECT_EQ(r->size(), 1u);
    return (*r)[0].Text;
  }
  std::shared_ptr<Skill> skill_ = NewReadFileSkill(log::Logger());
};

// Builds n lines "line1" to "lineN" joined by line feeds, with no feed after the last. For
// example, Lines(3) is "line1\nline2\nline3", which the skill counts as 3 lines.
std::string Lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line" + std::to_string(i) + (i < n ? "\n" : "");
  return s;
}

TEST_F(ReadFileTest, FinalLineFeedCountsAnEmptyLastLine) {
  std::string p = Write("a.txt", "one\ntwo\n");
  auto t = Read({{"path", p}});
  ASSERT_TRUE(t) << t.error().message();
  // "one\ntwo\n" counts as three lines because the final feed opens an empty third line, which is
  // printed with nothing after its colon. Line numbers are right-aligned to width 4.
  EXPECT_EQ(*t, "📄 File: " + p + "\n📊 Lines 1-3 of 3\n\n   1: one\n   2: two\n   3: \n");
}

TEST_F(ReadFileTest, EmptyFileShowsOneEmptyLine) {
  std::string p = Write("e.txt", "");
  EXPECT_EQ(*Read({{"path", p}}), "📄 File: " + p + "\n📊 Lines 1-1 of 1\n\n   1: \n");
}

TEST_F(ReadFileTest, ContextWindowAndContinuationHint) {
  std::string p = Write("h.txt", Lines(100));
  auto t = Read({{"path", p}, {"start_line", 10}, {"end_line", 12}, {"context_lines", 3}});
  ASSERT_TRUE(t);
  // A context of 3 widens the asked range 10-12 to 7-15. The hint then offers the next 50 lines,
  // 16-65. Near the end, the hint is clipped to the last line: after 90-95 it offers 96-100.
  EXPECT_NE(t->find("📊 Lines 7-15 of 100 (with 3 lines context)\n\n   7: line7\n"), std::string::npos);
  EXPECT_NE(t->find("  15: line15\n\n💡 File continues to line 100. To see more:\n   read_file(path='" + p +
                    "', start_line=16, end_line=65)\n"),
            std::string::npos);
  auto near_end = Read({{"path", p}, {"start_line", 90}, {"end_line", 95}});
  EXPECT_NE(near_end->find("start_line=96, end_line=100)"), std::string::npos);
}

TEST_F(ReadFileTest, RangeCorrectionsAndErrors) {
  std::string p = Write("r.txt", Lines(3));
  // Start -4 is raised to 1 and end 99 is cut to 3. A numeric string "2" is parsed as 2. "2abc"
  // falls back to the default start of 1. The float 2.9 is truncated to 2.
  EXPECT_NE(Read({{"path", p}, {"start_line", -4}, {"end_line", 99}})->find("Lines 1-3 of 3"), std::string::npos);
  EXPECT_NE(Read({{"path", p}, {"start_line", "2"}})->find("Lines 2-3 of 3"), std::string::npos);
  EXPECT_NE(Read({{"path", p}, {"start_line", "2abc"}})->find("Lines 1-3 of 3"), std::string::npos);
  EXPECT_NE(Read({{"path", p}, {"start_line", 2.9}})->find("Lines 2-3 of 3"), std::string::npos);
  // Each case pairs arguments with the exact error text. When end_line is absent it defaults to
  // the file's line count, which is why start 5 in a 3-line file reports end_line (3).
  struct Case {
    json args;
    std::string want;
  } errors[] = {
      {{{"path", p}, {"end_line", 0}}, "start_line (1) must be <= end_line (0)"},
      {{{"path", p}, {"start_line", 5}}, "start_line (5) must be <= end_line (3)"},
      {{{"path", 5}}, "missing or invalid 'path' parameter"},
      {json::object(), "missing or invalid 'path' parameter"},
      {{{"path", dir_ + "/none"}}, "file not found: " + dir_ + "/none"},
  };
  for (const auto& c : errors) {
    auto r = Read(c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(ReadFileTest, NegativeContextNarrowsTheWindow) {
  std::string p = Write("n.txt", Lines(10));
  auto t = Read({{"path", p}, {"start_line", 4}, {"end_line", 6}, {"context_lines", -1}});
  // A negative context shrinks the range: -1 turns 4-6 into 5-5.
  EXPECT_NE(t->find("Lines 5-5 of 10\n\n   5: line5\n"), std::string::npos);
  // With -5 the range shrinks to nothing. The next check passes only if no numbered line, each of
  // which begins with spaces, comes before the hint's indented read_file call.
  auto none = Read({{"path", p}, {"start_line", 4}, {"end_line", 6}, {"context_lines", -5}});
  EXPECT_EQ(none->find("   "), none->find("   read_file"));  // header and hint only
}

TEST_F(ReadFileTest, RelativePathResolvedAgainstWorkingDirectoryAndHintKeepsItAsGiven) {
  Write("sub/rel.txt", Lines(80));
  std::string old = *path::Getwd();
  // chdir changes the working directory of the whole process, so it is restored before any ASSERT
  // that could return early and leave other tests in dir_.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  auto t = Read({{"path", "sub/rel.txt"}, {"end_line", 50}});
  ASSERT_EQ(chdir(old.c_str()), 0);
  ASSERT_TRUE(t);
  // The header shows the path resolved against the working directory, while the hint repeats the
  // path exactly as given. With end_line 50 of 80, the hint offers 51-80.
  EXPECT_EQ(t->rfind("📄 File: " + dir_ + "/sub/rel.txt\n", 0), 0u);
  EXPECT_NE(t->find("read_file(path='sub/rel.txt', start_line=51, end_line=80)"), std::string::npos);
}

TEST_F(ReadFileTest, NonRegularFilesAreRefusedWithoutHanging) {
  std::string fifo = dir_ + "/fifo";
  // Opening a FIFO for reading with no writer blocks, /dev/zero never ends, and dir_ is a
  // directory. Each must fail with "failed to read file: " instead of hanging or reading forever.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& p : {fifo, std::string("/dev/zero"), dir_}) {
    auto r = Read({{"path", p}});
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message().rfind("failed to read file: ", 0), 0u) << r.error().message();
  }
}

TEST_F(ReadFileTest, ReadsThroughTheOverlayMergedView) {
  // A path under BaseDir is read from the same relative path under MergedDir, and a path outside
  // BaseDir is read as given. So keep.txt, which exists only under BaseDir, is reported as not
  // found.
  auto m = std::make_shared<overlay::Mission>();
  m->BaseDir = dir_ + "/proj";
  m->MergedDir = dir_ + "/merged";
  Write("proj/keep.txt", "base\n");
  Write("merged/only.txt", "mission\n");
  Write("outside.txt", "out\n");
  Context ctx = WithOverlay(Context(), m);
  auto t = Read({{"path", dir_ + "/proj/only.txt"}}, ctx);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_NE(t->find("   1: mission"), std::string::npos);
  EXPECT_NE(Read({{"path", dir_ + "/outside.txt"}}, ctx)->find("   1: out"), std::string::npos);
  auto missing = Read({{"path", dir_ + "/proj/keep.txt"}}, ctx);  // not in the merged dir of this fake
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "file not found: " + dir_ + "/proj/keep.txt");
}

// Lines of many lengths, some longer than a read chunk, so that windows
// start and end on both sides of chunk boundaries.
std::vector<std::string> MixedLines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 400; ++i) {
    size_t len = i % 97 == 5 ? kReadFileChunk + 1234 : static_cast<size_t>((i * 7919) % 9000);
    lines.push_back(std::string(len, static_cast<char>('a' + i % 26)) + std::to_string(i));
  }
  return lines;
}

TEST_F(ReadFileTest, WindowsOfALargeFileMatchTheWholeFileSplit) {
  const auto lines = MixedLines();
  std::string data;
  for (const auto& l : lines) data += l + "\n";
  data += "tail-without-newline";
  std::string p = Write("big.txt", data);
  std::vector<std::string> all = lines;
  all.push_back("tail-without-newline");
  const int64_t n = static_cast<int64_t>(all.size());
  // n is 401: the 400 mixed lines plus a tail with no final line feed. The cases include single
  // lines, the very last line, and a range past the end that is clipped to n.
  struct Case {
    int64_t start, end;
  } cases[] = {{1, 5}, {5, 7}, {100, 104}, {290, 295}, {n - 2, n}, {n, n}, {n - 3, n + 10}};
  for (const auto& c : cases) {
    auto t = Read({{"path", p}, {"start_line", c.start}, {"end_line", c.end}});
    ASSERT_TRUE(t) << c.start << ": " << t.error().message();
    const int64_t last = std::min(c.end, n);
    std::string want = "📄 File: " + p + "\n📊 Lines " + std::to_string(c.start) + "-" + std::to_string(last) + " of " +
                       std::to_string(n) + "\n\n";
    // "{:4d}" reproduces the skill's width-4 line numbers, so the expected text can be compared
    // byte for byte.
    for (int64_t k = c.start; k <= last; ++k) want += fmt::format("{:4d}: ", k) + all[static_cast<size_t>(k - 1)] + "\n";
    EXPECT_EQ(t->substr(0, want.size()), want) << c.start;
    // A continuation hint follows the lines only when the window stops before the last line, so
    // the answer is longer than want exactly when last < n.
    EXPECT_EQ(t->size() > want.size(), last < n) << c.start;
  }
}

TEST_F(ReadFileTest, AnAnswerAboveTheLimitIsRefusedAndNarrowerRangesStillRead) {
  // One line of NUL bytes beyond the limit: no line feed to cut it at.
  std::string nul = Write("nul.bin", std::string(kReadFileMaxAnswer + 1, '\0'));
  // The file is a single line of kReadFileMaxAnswer+1 bytes, so the range 1-5 is clipped to 1-1,
  // and that one line alone is over the limit.
  auto r = Read({{"path", nul}, {"start_line", 1}, {"end_line", 5}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "file too large to show: lines 1-1 of " + nul +
                                     " take more than 4 MiB; read fewer lines with start_line and end_line");
  // Many short lines beyond the limit: the whole file is refused, its first lines are not.
  std::string big;
  while (big.size() <= 2 * kReadFileMaxAnswer) big += Lines(1000) + "\n";
  std::string p = Write("many.txt", big);
  auto whole = Read({{"path", p}});
  ASSERT_FALSE(whole);
  EXPECT_NE(whole.error().message().find("take more than 4 MiB"), std::string::npos) << whole.error().message();
  auto head = Read({{"path", p}, {"start_line", 1}, {"end_line", 5}});
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_NE(head->find("\n\n   1: line1\n   2: line2\n   3: line3\n   4: line4\n   5: line5\n\n💡 File continues"),
            std::string::npos);
  // The range past the end is still an error of its own.
  auto past = Read({{"path", nul}, {"start_line", 3}});
  ASSERT_FALSE(past);
  // end_line defaults to the NUL file's single line, so start 3 gets the range error instead of
  // the size refusal.
  EXPECT_EQ(past.error().message(), "start_line (3) must be <= end_line (1)");
}

}  // namespace
}  // namespace ferrow::skills
