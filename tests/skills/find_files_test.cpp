/*
 * Tests the find_files skill over a temporary tree: the answer's header and listing, the size
 * labels, gitignore rules at several levels, the truncation at 100 results, and cancellation. Find
 * fills in the temporary directory as the default path and expects a successful call. Cancellation
 * is checked at three entry points (the skill, the read_file skill and the glob walk), and the
 * walk's own loop is checked to stop inside one large directory.
 */
#include "support/temp_dir.h"
#include "skills/find_files.h"
#include "search/search.h"
#include "skills/read_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"

namespace ferrow::skills {
namespace {

class FindFilesTest : public testing::TempDirTest {
 protected:
  std::string Find(json args) {
    // A test that passes its own path, such as a subdirectory or a missing one, keeps it.
    if (!args.contains("path")) args["path"] = dir_;
    auto r = skill_->Execute(Context(), args);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? (*r)[0].Text : "";
  }
  std::shared_ptr<Skill> skill_ = NewFindFilesSkill(log::Logger());
};

TEST(FindFiles, HumanSize) {
  struct {
    int64_t size;
    const char* text;
  } cases[] = {{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1048575, "1024.0 KB"},
               {1048576, "1.0 MB"}, {int64_t{5} << 40, "5.0 TB"}, {INT64_MAX, "8.0 EB"}};
  for (const auto& c : cases) EXPECT_EQ(humanSize(c.size), c.text) << c.size;
}

// A project whose ".gitignore" names the project's own directory (a Go
// project ignoring its binary) still lists its files: the root is never
// judged by its own name.
TEST_F(FindFilesTest, RootNamedByItsOwnIgnoreFile) {
  Write("myserver/.gitignore", "/myserver\n");
  Write("myserver/main.go", "x");
  Write("myserver/myserver", "binary");
  // All three rule forms would match the root's own name, and main.go must still be listed under
  // each.
  for (const char* rule : {"/myserver\n", "myserver\n", "myserver/\n"}) {
    Write("myserver/.gitignore", rule);
    std::string out = Find({{"pattern", "*.go"}, {"path", dir_ + "/myserver"}});
    EXPECT_EQ(out, "Found 1 files matching \"*.go\" in " + dir_ + "/myserver:\n\nmain.go (1 B)\n") << rule;
  }
}

TEST_F(FindFilesTest, ListingSizesAndFilters) {
  Write("b/x.py", std::string(1536, 'x'));
  Write("a.py", "");
  Write("node_modules/n.py", "1");
  Write(".git/g.py", "1");
  Write("ignored/i.py", "1");
  Write(".gitignore", "ignored/\n");
  ASSERT_EQ(symlink((dir_ + "/b").c_str(), (dir_ + "/dir.py").c_str()), 0);
  // The link dir.py points to a directory but is listed as a file; its size is the length of its
  // target path, dir_ plus "/b".
  std::string link_size = std::to_string(dir_.size() + 2);
  // a.py is empty and shows no size, node_modules and .git are skipped, and ignored/ is dropped by
  // the root .gitignore.
  EXPECT_EQ(Find({{"pattern", "*.py"}}), "Found 3 files matching \"*.py\" in " + dir_ + ":\n\na.py\nb/x.py (1.5 KB)\ndir.py (" +
                                             link_size + " B)\n");
  EXPECT_EQ(Find({{"pattern", "i.py"}, {"include_ignored", true}}),
            "Found 1 files matching \"i.py\" in " + dir_ + ":\n\nignored/i.py (1 B)\n");
  // Only a JSON boolean turns include_ignored on; the string "true" leaves ignored files out.
  EXPECT_EQ(Find({{"pattern", "i.py"}, {"include_ignored", "true"}}), "No files found matching \"i.py\" in " + dir_);
  // Patterns containing a slash and malformed patterns such as "[x" find nothing rather than
  // failing.
  EXPECT_EQ(Find({{"pattern", "b/*.py"}}), "No files found matching \"b/*.py\" in " + dir_);
  EXPECT_EQ(Find({{"pattern", "[x"}}), "No files found matching \"[x\" in " + dir_);
  EXPECT_EQ(Find({{"pattern", "*"}, {"path", dir_ + "/node_modules"}}),
            "No files found matching \"*\" in " + dir_ + "/node_modules");
  // A missing search path gives the empty answer, not an error; only an empty pattern is rejected.
  EXPECT_EQ(Find({{"pattern", "*"}, {"path", dir_ + "/missing"}}), "No files found matching \"*\" in " + dir_ + "/missing");

  auto r = skill_->Execute(Context(), json{{"pattern", ""}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing or invalid 'pattern' parameter");
}

// A call that ends while walking or reading answers with the context's
// error, never with the part of the tree it saw as if it were all.
TEST_F(FindFilesTest, CancelledCallsAnswerTheContextErrorNotAPartialListing) {
  Write("a/one.txt", "1\n");
  Context ctx = Context().child();
  // The context is cancelled before any call, so each of the three calls must fail with kCanceled
  // rather than return a partial result.
  ctx.cancel();
  auto found = skill_->Execute(ctx, {{"pattern", "*.txt"}, {"path", dir_}});
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().is(ErrorKind::kCanceled)) << found.error().message();
  auto read = NewReadFileSkill(log::Logger())->Execute(ctx, {{"path", dir_ + "/a/one.txt"}});
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(ErrorKind::kCanceled)) << read.error().message();
  auto checker = search::NewGitignoreChecker(dir_);
  auto globbed = search::GlobWalkFiltered(dir_ + "/**/*.txt", *checker, false, ctx);
  ASSERT_FALSE(globbed);
  EXPECT_TRUE(globbed.error().is(ErrorKind::kCanceled)) << globbed.error().message();
}

// The walk looks at its context inside a directory too, so one huge
// directory does not keep it going after the call ended.
TEST_F(FindFilesTest, WalkStopsInsideAHugeDirectoryOnceCancelled) {
  ASSERT_TRUE(fs::MkdirAll(dir_ + "/flat", 0755));
  for (int i = 0; i < 3000; ++i) Write(fmt::format("flat/f{:05}", i));
  auto checker = search::NewGitignoreChecker(dir_);
  Context ctx = Context().child();
  size_t seen = 0;
  search::WalkTree(ctx, dir_, *checker, search::WalkOptions{}, [&](const search::WalkFile&) {
    // Cancelling from the callback at the 10th file; the walk must notice while still inside the
    // flat directory.
    if (++seen == 10) ctx.cancel();
    return true;
  });
  EXPECT_GE(seen, 10u);
  // Up to 256 more files may be reported after the cancel before the walk notices, not all 3000.
  EXPECT_LE(seen, 10u + 256u);
}

TEST_F(FindFilesTest, CutAtOneHundredWithoutHanging) {
  for (int i = 0; i < 100; ++i) Write(fmt::format("d{}/f{:03}.txt", i % 7, i));
  std::string out = Find({{"pattern", "*.txt"}});
  // At exactly 100 matches there is no truncation note; the cut marker appears only when more
  // exist.
  EXPECT_EQ(out.rfind("Found 100 files", 0), 0u);
  EXPECT_EQ(out.find("truncated"), std::string::npos);

  for (int i = 100; i < 10000; ++i) Write(fmt::format("d{}/f{:05}.txt", i % 7, i));
  out = Find({{"pattern", "*.txt"}});
  EXPECT_EQ(out.rfind("Found 100 files matching \"*.txt\" in " + dir_ + ":\n\n", 0), 0u);
  const std::string tail = "\n... results truncated at 100 files\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  std::string body = out.substr(0, out.size() - tail.size());
  auto lines = text::Split(body, '\n');
  // The split gives the header line, an empty line, the entries, and an empty piece after the
  // final newline, so the entries lie between index 2 and the last element.
  std::vector<std::string_view> listed(lines.begin() + 2, lines.end() - 1);
  EXPECT_EQ(listed.size(), 100u);
  // The 100 kept entries are in sorted order.
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
}

TEST_F(FindFilesTest, IgnoreRulesOfEveryLevel) {
  Write(".gitignore", "foo/**\n!foo/keep.txt\nbuild/\n");
  Write("foo/keep.txt");
  Write("foo/drop.txt");
  Write("build");  // a file: the rule names directories
  Write("out/build/x.txt");
  Write("sub/.gitignore", "*.txt\n!*.md/\n");
  Write("sub/a.txt");
  Write("sub/b.md");
  // foo/keep.txt comes back through the negation, out/build is dropped because a slashless
  // "build/" matches at any depth, and sub/a.txt goes by sub's own rule; the sizes 28 B and 13 B
  // are the byte lengths of the two .gitignore files.
  EXPECT_EQ(Find({{"pattern", "*"}}), "Found 5 files matching \"*\" in " + dir_ +
                                          ":\n\n.gitignore (28 B)\nbuild\nfoo/keep.txt\nsub/.gitignore (13 B)\nsub/b.md\n");
}

}  // namespace
}  // namespace ferrow::skills
