#include "support/temp_dir.h"
#include "skills/grep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/fs.h"
#include "base/path.h"

namespace ferrow::skills {
namespace {

class GrepTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(old_), 0);
    TempDirTest::TearDown();
  }
  Result<std::string> Grep(json args) {
    auto r = skill_->Execute(Context(), args);
    if (!r) return Fail(r.error());
    return (*r)[0].Text;
  }
  // What the built-in answer ends with on this machine.
  static std::string Tip() {
    if (ripgrepAvailable()) return "";
    return "\n💡 Tip: install ripgrep (rg) for faster, more robust searches on large repos — e.g. `brew install "
           "ripgrep` (macOS) or `apt install ripgrep` (Debian/Ubuntu); see: "
           "https://github.com/BurntSushi/ripgrep#installation\n";
  }
  char old_[4096];
  std::shared_ptr<Skill> skill_ = NewGrepContentSkill(log::Logger());
};

// A cancelled call stops walking and searching and says so, rather than
// finishing a search over a whole tree after shutdown began.
TEST_F(GrepTest, CancelledCallStopsWithTheContextError) {
  ASSERT_TRUE(fs::WriteFile(dir_ + "/a.txt", "needle\n", 0644));
  Context ctx = Context().child();
  ctx.cancel();
  for (const char* pattern : {"*", "*.txt", "."}) {
    auto r = skill_->Execute(ctx, {{"pattern", "needle"}, {"file_pattern", pattern}});
    ASSERT_FALSE(r) << pattern;
    EXPECT_TRUE(r.error().is(ErrorKind::kCanceled)) << r.error().message();
  }
  auto walked = Grep({{"pattern", "needle"}});
  ASSERT_TRUE(walked);
  EXPECT_NE(walked->find("a.txt"), std::string::npos);
}

TEST_F(GrepTest, BuiltinOverlappingWindowsTrimAndLimit) {
  std::string longline(120, 'y');
  Write("a.txt", "zero\n   match one  \nmatch two\n" + longline + " match\nfour\n");
  GrepOptions o;
  o.pattern = "match";
  o.context_before = 2;
  auto r = builtinSearch(Context(), {dir_ + "/a.txt"}, o, true);
  ASSERT_TRUE(r);
  std::string cut = std::string(97, 'y') + "...";
  EXPECT_EQ((*r)[0].Text,
            "🔍 Grep results for 'match' (case insensitive) (±2/0 lines context) (3 matches in 1 files):\n\n"
            "📄 " + dir_ + "/a.txt:\n"
            "       1: zero\n"
            ">>>    2: match one\n"
            "       1: zero\n"
            "       2: match one\n"
            ">>>    3: match two\n"
            "       2: match one\n"
            "       3: match two\n"
            ">>>    4: " + cut + "\n");

  // Only a window with the same start and end is printed once.
  o.context_before = 5;
  o.line_limit = 2;
  r = builtinSearch(Context(), {dir_ + "/a.txt"}, o, true);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].Text,
            "🔍 Grep results for 'match' (case insensitive) (±5/0 lines context) (2 matches in 1 files):\n\n"
            "📄 " + dir_ + "/a.txt:\n"
            "       1: zero\n"
            ">>>    2: match one\n"
            "       1: zero\n"
            "       2: match one\n"
            ">>>    3: match two\n"
            "\n... (showing first 2 matches)\n");
}

TEST_F(GrepTest, BuiltinLinesCaseAndErrors) {
  Write("b.txt", "Hello\nhello\n");
  GrepOptions o;
  o.pattern = "^$";  // the empty last line after the final line break
  auto r = builtinSearch(Context(), {dir_ + "/b.txt", dir_ + "/missing"}, o, false);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].Text, "🔍 Grep results for '^$' (case insensitive) (1 matches in 1 files):\n\n📄 " + dir_ +
                              "/b.txt:\n>>>    3: \n" +
                              "\n💡 Tip: install ripgrep (rg) for faster, more robust searches on large repos — e.g. "
                              "`brew install ripgrep` (macOS) or `apt install ripgrep` (Debian/Ubuntu); see: "
                              "https://github.com/BurntSushi/ripgrep#installation\n");
  o.pattern = "Hello";
  o.case_sensitive = true;
  r = builtinSearch(Context(), {dir_ + "/b.txt"}, o, true);
  EXPECT_EQ((*r)[0].Text, "🔍 Grep results for 'Hello' (case sensitive) (1 matches in 1 files):\n\n📄 " + dir_ +
                              "/b.txt:\n>>>    1: Hello\n");
  o.pattern = "nothing";
  r = builtinSearch(Context(), {dir_ + "/b.txt"}, o, true);
  EXPECT_EQ((*r)[0].Text, "❌ No matches found for 'nothing' (case sensitive) in 1 files");
  o.pattern = "(";
  r = builtinSearch(Context(), {dir_ + "/b.txt"}, o, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid regex pattern: error parsing regexp: missing closing ): `(`");
  // Patterns whose meaning differs between a buffer and a line.
  o.pattern = "\\Ahello\\z";
  o.case_sensitive = false;
  r = builtinSearch(Context(), {dir_ + "/b.txt"}, o, true);
  EXPECT_NE((*r)[0].Text.find("(2 matches in 1 files)"), std::string::npos);
  o.pattern = "o\\s+h";  // may not span lines
  r = builtinSearch(Context(), {dir_ + "/b.txt"}, o, true);
  EXPECT_EQ((*r)[0].Text, "❌ No matches found for 'o\\s+h' (case insensitive) in 1 files");
}

TEST_F(GrepTest, FileSelection) {
  Write(".gitignore", "secret.txt\n");
  Write("secret.txt", "needle\n");
  Write("top.txt", "NEEDLE\n");
  Write("src/deep.js", "needle\n");
  Write("node_modules/m.js", "needle\n");
  ASSERT_EQ(mkfifo((dir_ + "/fifo.txt").c_str(), 0644), 0);  // must not hang the search

  auto r = Grep({{"pattern", "needle"}, {"case_sensitive", "true"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "🔍 Grep results for 'needle' (case insensitive) (2 matches in 3 files):\n\n📄 " + dir_ +
                    "/src/deep.js:\n>>>    1: needle\n\n📄 " + dir_ + "/top.txt:\n>>>    1: NEEDLE\n" + Tip());

  r = Grep({{"pattern", "needle"}, {"file_pattern", "secret.txt"}});
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("📄 " + dir_ + "/secret.txt:"), std::string::npos) << *r;

  r = Grep({{"pattern", "needle"}, {"file_pattern", "*.js"}});  // none at the top: every .js below
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("(1 matches in 1 files)"), std::string::npos) << *r;
  EXPECT_EQ(r->find("node_modules"), std::string::npos);

  r = Grep({{"pattern", "needle"}, {"file_pattern", "node_modules"}, {"include_ignored", true}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "❌ No files match pattern 'node_modules'");

  r = Grep({{"pattern", "needle"}, {"file_pattern", "deep.js"}});  // a bare name found anywhere below
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("src/deep.js"), std::string::npos);

  r = Grep({{"pattern", "needle"}, {"file_pattern", dir_ + "/src/*.js"}});
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("src/deep.js"), std::string::npos);

  r = Grep({{"pattern", ""}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing or invalid 'pattern' parameter");
}

TEST_F(GrepTest, RipgrepHandOffThroughAStub) {
  Write("f.txt", "x\n");
  std::string files_out = dir_ + "/stdin.txt", args_out = dir_ + "/args.txt";
  // The stub records what it was given and answers like rg --json.
  Write("out.jsonl",
        "{\"type\":\"begin\",\"data\":{}}\n"
        "not json\n"
        "{\"type\":\"context\",\"data\":{\"path\":{\"text\":\"/p/a.go\"},\"lines\":{\"text\":\"  ctx\\n\"},\"line_number\":1}}\n"
        "{\"type\":\"match\",\"data\":{\"path\":{\"text\":\"/p/a.go\"},\"lines\":{\"text\":\"  hit\\n\"},\"line_number\":2}}\n"
        "{\"type\":\"match\",\"data\":{\"path\":{\"text\":\"/p/b.go\"},\"lines\":{\"text\":\"hit2\\n\"},\"line_number\":7}}\n"
        "{\"type\":\"match\",\"data\":{\"path\":{\"text\":\"/p/b.go\"},\"lines\":{\"text\":\"hit3\\n\"},\"line_number\":8}}\n");
  Write("bin/rg",
        "#!/bin/sh\n"
        "printf '%s\\n' \"$@\" > " + args_out + "\n"
        "cat > " + files_out + "\n"
        "cat " + dir_ + "/out.jsonl\n"
        "exit 0\n",
        0755);
  GrepOptions o;
  o.pattern = "hit";
  o.context_before = 1;
  o.line_limit = 2;
  std::vector<std::string> files = {dir_ + "/f.txt", dir_ + "/fifo-missing", dir_ + "/f.txt"};
  auto r = searchWithRipgrep(Context(), dir_ + "/bin/rg", files, o);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].Text,
            "🔍 Grep results for 'hit' (case insensitive) (±1/0 lines context) (2 matches in 2 files):\n\n"
            "📄 /p/a.go:\n       1:   ctx\n>>>    2:   hit\n\n"
            "📄 /p/b.go:\n>>>    7: hit2\n\n"
            "... (showing first 2 matches)\n");
  std::ifstream a(args_out);
  std::string args((std::istreambuf_iterator<char>(a)), {});
  EXPECT_EQ(args, "--json\n--no-ignore\n--files-from\n-\n-i\n-B\n1\n-e\nhit\n");
  std::ifstream f(files_out);
  std::string given((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(given, dir_ + "/f.txt\n" + dir_ + "/f.txt");

  // Exit status 1 is a result; 2 (an rg lacking an option, a bad pattern) is not.
  Write("bin/rg1", "#!/bin/sh\ncat >/dev/null\nexit 1\n", 0755);
  r = searchWithRipgrep(Context(), dir_ + "/bin/rg1", files, o);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].Text, "❌ No matches found for 'hit' (case insensitive) in 2 files");
  Write("bin/rg2", "#!/bin/sh\necho 'unrecognized flag --files-from' >&2\nexit 2\n", 0755);
  EXPECT_FALSE(searchWithRipgrep(Context(), dir_ + "/bin/rg2", files, o));
  EXPECT_FALSE(searchWithRipgrep(Context(), dir_ + "/bin/none", files, o));
}

}  // namespace
}  // namespace ferrow::skills
