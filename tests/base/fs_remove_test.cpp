// Removing a tree that someone else can write (a mission's view, its
// worktree record, an overlay's upper directory): the walk never follows a
// link, never leaves the tree, never enters another file system, and copes
// with a tree deeper than any path can name.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/fs.h"
#include "base/fs_view.h"
#include "support/swapper.h"
#include "support/temp_dir.h"

namespace ferrow {
namespace {

class FsRemoveTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    outside_ = dir_ + "/outside";
    Write("outside/keep.txt", "keep\n");
    Write("outside/deeper/keep.txt", "keep\n");
  }
  void ExpectOutsideIntact() {
    EXPECT_EQ(fs::ReadFile(outside_ + "/keep.txt").value_or("<gone>"), "keep\n");
    EXPECT_EQ(fs::ReadFile(outside_ + "/deeper/keep.txt").value_or("<gone>"), "keep\n");
  }
  std::string outside_;
};

// Links of every kind inside the tree are removed themselves; what they
// name stays.
TEST_F(FsRemoveTest, LinksInTheTreeAreRemovedNotFollowed) {
  Write("t/a/file.txt", "x");
  const std::vector<std::pair<std::string, std::string>> links = {
      {"t/dir-link", outside_},
      {"t/a/file-link", outside_ + "/keep.txt"},
      {"t/a/relative-link", "../../outside"},
      {"t/a/dangling", dir_ + "/nowhere"},
  };
  for (const auto& [at, target] : links) ASSERT_EQ(::symlink(target.c_str(), (dir_ + "/" + at).c_str()), 0) << at;
  ASSERT_TRUE(fs::RemoveAll(dir_ + "/t"));
  EXPECT_FALSE(fs::Exists(dir_ + "/t"));
  ExpectOutsideIntact();
  // A link given as the tree itself is removed, not what it names.
  ASSERT_EQ(::symlink(outside_.c_str(), (dir_ + "/top-link").c_str()), 0);
  ASSERT_TRUE(fs::RemoveAll(dir_ + "/top-link"));
  EXPECT_FALSE(fs::Lstat(dir_ + "/top-link"));
  ExpectOutsideIntact();
}

// A tree whose paths outgrow PATH_MAX (anyone can make one, one mkdir at a
// time) is removed whole, with a bounded number of open directories.
TEST_F(FsRemoveTest, TreeDeeperThanAPathCanNameIsRemovedWhole) {
  ASSERT_TRUE(fs::MkdirAll(dir_ + "/t", 0755));
  const std::string name(200, 'd');
  int fd = ::open((dir_ + "/t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 300; ++i) {  // 60 KB of path
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << i;
    int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ::close(f);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
  ASSERT_TRUE(fs::RemoveAll(dir_ + "/t"));
  EXPECT_FALSE(fs::Exists(dir_ + "/t"));
}

// A directory of the tree is swapped with a link to a directory outside
// (an atomic exchange, again and again) while the tree is removed: whatever
// the walk met, nothing outside is touched.
TEST_F(FsRemoveTest, DirectorySwappedForALinkDuringTheWalkLeavesTheOutsideAlone) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const std::string t = dir_ + "/t" + std::to_string(round);
    for (int i = 0; i < 50; ++i) Write("t" + std::to_string(round) + "/sub/f" + std::to_string(i), "x");
    Write("t" + std::to_string(round) + "/sub/inner/f", "x");
    ASSERT_EQ(::symlink(outside_.c_str(), (t + "/link").c_str()), 0);
    {
      testing::Swapper swapper(t + "/sub", t + "/link");
      (void)fs::RemoveAll(t);
    }
    (void)fs::RemoveAll(t);
    EXPECT_FALSE(fs::Lstat(t));
    ExpectOutsideIntact();
    if (HasFailure()) break;
  }
}

// A file system mounted inside the tree, or a directory bound there from
// the same file system, is neither entered nor emptied; the removal says
// what it left.
TEST_F(FsRemoveTest, MountInsideTheTreeIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  Write("t/sub/mnt/.keep");
  Write("t/bound/.keep");
  Write("t/other.txt", "x");
  // The mount lives in a mount namespace of a child's own, so nothing
  // outlives the test.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(10);
    const std::string mnt = dir_ + "/t/sub/mnt";
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, nullptr) != 0) _exit(11);
    if (!fs::WriteFile(mnt + "/inside.txt", "inside\n", 0644)) _exit(12);
    if (::mount(outside_.c_str(), (dir_ + "/t/bound").c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(11);
    auto removed = fs::RemoveAll(dir_ + "/t");
    if (removed) _exit(13);  // it cannot have removed the mount points
    if (removed.error().message().find(dir_ + "/t/") == std::string::npos) _exit(14);
    if (fs::ReadFile(mnt + "/inside.txt").value_or("") != "inside\n") _exit(15);
    if (fs::Exists(dir_ + "/t/other.txt")) _exit(16);  // the rest is gone
    if (fs::ReadFile(outside_ + "/deeper/keep.txt").value_or("") != "keep\n") _exit(17);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  if (WIFEXITED(st) && (WEXITSTATUS(st) == 10 || WEXITSTATUS(st) == 11)) GTEST_SKIP() << "the kernel refused the mount";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
}

// RemoveContents empties the very directory it is handed, whatever its path
// names by then.
TEST_F(FsRemoveTest, RemoveContentsEmptiesTheOpenDirectory) {
  Write("t/a/b/c.txt", "x");
  Write("t/d.txt", "x");
  int fd = ::open((dir_ + "/t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fs::UniqueFd held(fd);
  ASSERT_EQ(::rename((dir_ + "/t").c_str(), (dir_ + "/moved").c_str()), 0);
  ASSERT_EQ(::symlink(outside_.c_str(), (dir_ + "/t").c_str()), 0);
  ASSERT_TRUE(fs::RemoveContents(held.get(), dir_ + "/t"));
  ExpectOutsideIntact();
  EXPECT_TRUE(fs::Exists(dir_ + "/moved"));
  EXPECT_FALSE(fs::Exists(dir_ + "/moved/d.txt"));
  EXPECT_FALSE(fs::Exists(dir_ + "/moved/a"));
}

}  // namespace
}  // namespace ferrow
