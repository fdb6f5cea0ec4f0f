#include "search/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "support/temp_dir.h"

namespace ferrow::search {
namespace {

using Left = std::tuple<std::string, size_t, bool>;

class WalkTest : public testing::TempDirTest {};

// For each directory it leaves, the walk tells how many files it gave below
// it and whether it left anything out there (an ignored name, a hard
// exclude): what decides whether another walker that skips nothing may walk
// the directory in the place of its files. Links and FIFOs are files here
// and leave nothing out; a walk that was stopped tells nothing of the
// directories it did not finish.
TEST_F(WalkTest, LeftTellsFilesBelowAndWhetherNothingWasLeftOut) {
  const std::string r = dir_ + "/r";
  Write("r/.gitignore", "*.log\n");
  Write("r/a/x.txt");
  Write("r/a/b/y.txt");
  Write("r/c/keep.txt");
  Write("r/c/drop.log");
  Write("r/d/node_modules/m.js");
  ASSERT_EQ(mkdir((r + "/e").c_str(), 0755), 0);
  Write("r/f/.hidden");
  ASSERT_EQ(symlink("../a/x.txt", (r + "/f/link").c_str()), 0);
  ASSERT_EQ(mkdir((r + "/g").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((r + "/g/fifo").c_str(), 0644), 0);
  auto checker = NewGitignoreChecker(dir_);

  std::vector<Left> left;
  std::vector<std::string> gaps;
  WalkOptions wo;
  wo.left = [&](std::string_view p, size_t files, bool whole) { left.emplace_back(std::string(p), files, whole); };
  wo.gap = [&](std::string_view name, bool dir) { gaps.push_back(std::string(name) + (dir ? "/" : "")); };
  size_t files = 0;
  ASSERT_TRUE(WalkTree(Context(), r + "/", *checker, wo, [&](const WalkFile&) { return ++files, true; }));
  EXPECT_EQ(files, 7u);
  // Each entry left out is told of by name as the walk meets it.
  EXPECT_EQ(gaps, (std::vector<std::string>{"drop.log", "node_modules/"}));
  const std::vector<Left> want = {
      {r + "/a/b", 1, true}, {r + "/a", 2, true}, {r + "/c", 1, false}, {r + "/d", 0, false},
      {r + "/e", 0, true},   {r + "/f", 2, true}, {r + "/g", 1, true},  {r, 7, false},
  };
  EXPECT_EQ(left, want);

  // Stopped at r/a/b/y.txt: nothing is told of b, a or r.
  left.clear();
  EXPECT_FALSE(WalkTree(Context(), r, *checker, wo, [&](const WalkFile& f) { return f.name != "y.txt"; }));
  EXPECT_TRUE(left.empty());

  // A directory refused by `enter` is left out of its parent.
  left.clear();
  gaps.clear();
  wo.enter = [](std::string_view rel) { return rel != "b"; };
  ASSERT_TRUE(WalkTree(Context(), r + "/a", *checker, wo, [](const WalkFile&) { return true; }));
  EXPECT_EQ(left, (std::vector<Left>{{r + "/a", 1, false}}));
  EXPECT_EQ(gaps, (std::vector<std::string>{"b/"}));
}

}  // namespace
}  // namespace ferrow::search
