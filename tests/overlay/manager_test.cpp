// The overlay manager against real fuse-overlayfs mounts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <dirent.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "base/shared_root.h"
#include "overlay/manager.h"
#include "support/temp_dir.h"

namespace ferrow::overlay {
namespace {

using ::testing::HasSubstr;

// Returns an empty string when these tests can run, otherwise the reason to skip. The uid check
// comes first, so CheckKernel is consulted only when running as root.
std::string Unsupported() {
  if (::geteuid() != 0) return "needs root for fuse-overlayfs with allow_other";
  if (auto s = CheckKernel(); !s) return s.error().message();
  return "";
}

// Counts only the fuse-overlayfs mounts among those MountsBelow reports under p, so other mounts
// do not disturb the asserted counts. Each comparison adds 0 or 1.
size_t FuseMountsBelow(const std::string& p) {
  size_t n = 0;
  for (const auto& m : MountsBelow(p)) n += m.fstype == "fuse.fuse-overlayfs";
  return n;
}

class OverlayManagerTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    // The "threadsafe" death-test style re-executes the test binary instead of forking this
    // process. The crash test depends on this and hands its paths to the child through the
    // environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDirTest::SetUp();
    // GTEST_SKIP returns from SetUp, so project_ and root_ stay empty on a skip, and TearDown
    // still runs.
    if (auto why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
    Write("proj/a.txt", "a\n");
    // project_ holds only a.txt. root_ is not created here; the manager receives it as its root
    // argument.
    project_ = dir_ + "/proj";
    root_ = dir_ + "/root";
  }
  void TearDown() override {
    // Whatever a failed case left mounted goes before the tree does.
    for (const auto& m : MountsBelow(dir_)) LazyUnmount(m.point);
    TempDirTest::TearDown();
  }
  // Records a test failure and returns null on error, so callers can ASSERT_TRUE on the pointer.
  std::unique_ptr<Manager> Make() {
    auto m = Manager::NewManager(project_, log::Logger(), root_);
    EXPECT_TRUE(m) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }
  std::string project_, root_;
};

TEST_F(OverlayManagerTest, OneOverlayPerMissionAndNothingLeftAfterCleanup) {
  auto m = Make();
  ASSERT_TRUE(m);
  // Two GetOrCreate calls with the same id must hand back the very same overlay object, compared
  // by raw pointer.
  auto a = m->GetOrCreate("m1");
  ASSERT_TRUE(a) << a.error().message();
  auto again = m->GetOrCreate("m1");
  ASSERT_TRUE(again);
  EXPECT_EQ(a->get(), again->get());
  EXPECT_EQ(*(*a)->ReadFile(project_ + "/a.txt"), "a\n");
  // The write creates its missing parents in the overlay's upper directory only. The end of the
  // test checks that the project gained no "new" directory.
  ASSERT_TRUE((*a)->WriteFile(project_ + "/new/dir/b.txt", "b", 0644));
  EXPECT_TRUE(fs::Exists((*a)->UpperDir + "/new/dir/b.txt"));
  // Removing through the overlay hides a.txt in the merged view while the project's own copy
  // stays.
  ASSERT_TRUE((*a)->Remove(project_ + "/a.txt"));
  EXPECT_FALSE((*a)->Stat(project_ + "/a.txt"));
  EXPECT_TRUE(fs::Exists(project_ + "/a.txt"));
  EXPECT_EQ(*(*a)->ReadFile("/etc/hostname"), *fs::ReadFile("/etc/hostname"));  // outside: the real file
  EXPECT_EQ(FuseMountsBelow(root_), 1u);
  // Cleanup must unmount the mission's filesystem yet keep root_ itself, leaving nothing that
  // SweepStale would then count.
  m->Cleanup();
  EXPECT_EQ(FuseMountsBelow(root_), 0u);
  EXPECT_TRUE(fs::Exists(root_));
  EXPECT_EQ(SweepStale(root_, [](const std::string&) {}), 0);
  EXPECT_FALSE(fs::Exists(project_ + "/new"));
}

TEST_F(OverlayManagerTest, InvalidMissionIdsCreateNothing) {
  auto m = Make();
  ASSERT_TRUE(m);
  // Each id must be refused: empty, dot names, and ids holding a slash, comma, colon, backslash or
  // NUL. The last uses the length constructor because a literal would end at the NUL.
  for (const std::string& id : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                                std::string("a/b"), std::string("a,b"), std::string("a:b"), std::string("a\\b"), std::string("a\0b", 3)}) {
    auto r = m->GetOrCreate(id);
    EXPECT_FALSE(r) << id;
    if (!r) {
      EXPECT_THAT(r.error().message(), HasSubstr("invalid mission id"));
    }
  }
  EXPECT_EQ(FuseMountsBelow(root_), 0u);
}

TEST_F(OverlayManagerTest, UnsafeProjectPathsAndRootsAreRefused) {
  // A comma, colon or backslash in the project path is refused when the manager is built.
  for (const char* bad : {"/p,lowerdir=x", "/p:q", "/p\\q"}) {
    std::string p = dir_ + bad;
    ASSERT_TRUE(fs::MkdirAll(p, 0755));
    auto r = Manager::NewManager(p, log::Logger(), root_);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().message(), HasSubstr("which the fuse-overlayfs options cannot carry"));
  }
  // A root that is a symlink is refused, and so is a root directory owned by another uid. The
  // chown needs root, which SetUp ensures.
  ASSERT_EQ(::symlink(project_.c_str(), (dir_ + "/linkroot").c_str()), 0);
  auto r = Manager::NewManager(project_, log::Logger(), dir_ + "/linkroot");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("symbolic link"));
  ASSERT_TRUE(fs::MkdirAll(dir_ + "/theirs", 0755));
  ASSERT_EQ(::chown((dir_ + "/theirs").c_str(), 12345, 12345), 0);
  r = Manager::NewManager(project_, log::Logger(), dir_ + "/theirs");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("owned by uid 12345"));
}

// A project directory that is missing or is a file would fail every
// mission's overlay later on: the manager refuses it before making anything.
TEST_F(OverlayManagerTest, AProjectThatIsNoDirectoryIsRefusedAtOnce) {
  // The file supplies the second and third cases: a regular file, and a path through it whose stat
  // fails with "not a directory".
  Write("file.txt", "x\n");
  struct Case {
    std::string dir, error;
  } cases[] = {
      {dir_ + "/missing", "overlay: " + dir_ + "/missing is not a directory: stat " + dir_ +
                              "/missing: no such file or directory"},
      {dir_ + "/file.txt", "overlay: " + dir_ + "/file.txt is not a directory"},
      {dir_ + "/file.txt/below", "overlay: " + dir_ + "/file.txt/below is not a directory: stat " + dir_ +
                                     "/file.txt/below: not a directory"},
  };
  for (const auto& c : cases) {
    auto m = Manager::NewManager(c.dir, log::Logger(), root_);
    ASSERT_FALSE(m) << c.dir;
    // Messages are compared whole: a failed stat appends its cause after a colon, while an
    // existing non-directory appends nothing.
    EXPECT_EQ(m.error().message(), c.error);
  }
  // Nothing of this manager's own is left in the root.
  std::error_code ec;
  // root_ may never have been created, since construction failed early. is_empty reports through
  // ec instead of throwing.
  EXPECT_TRUE(!fs::Exists(root_) || std::filesystem::is_empty(root_, ec)) << ec.message();
}

TEST_F(OverlayManagerTest, EmptyProjectFailsAndLeavesNoMount) {
  ASSERT_TRUE(fs::MkdirAll(dir_ + "/empty", 0755));
  auto m = Manager::NewManager(dir_ + "/empty", log::Logger(), root_);
  ASSERT_TRUE(m);
  auto r = (*m)->GetOrCreate("m1");
  ASSERT_FALSE(r);
  // With an empty project the merged dir looks empty; GetOrCreate treats this as a failed mount
  // and leaves none behind.
  EXPECT_THAT(r.error().message(), HasSubstr("merged dir is empty (mount didn't stick)"));
  EXPECT_EQ(FuseMountsBelow(root_), 0u);
}

TEST_F(OverlayManagerTest, TwoLiveRunnersKeepTheirOwnLayersForTheSameMission) {
  auto first = Make();
  ASSERT_TRUE(first);
  auto a = first->GetOrCreate("same");
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->WriteFile(project_ + "/mine.txt", "first", 0644));
  auto second = Make();  // its stale clean-up must spare the live first runner
  ASSERT_TRUE(second);
  auto b = second->GetOrCreate("same");
  ASSERT_TRUE(b) << b.error().message();
  // Two managers on one root with the same mission id get separate merged dirs, so the second
  // cannot see the first's write.
  EXPECT_NE((*a)->MergedDir, (*b)->MergedDir);
  EXPECT_EQ(*(*a)->ReadFile(project_ + "/mine.txt"), "first");
  EXPECT_FALSE((*b)->Stat(project_ + "/mine.txt"));
  // The second runner's Cleanup leaves the first runner's mount in place and readable.
  second->Cleanup();
  EXPECT_EQ(*(*a)->ReadFile(project_ + "/mine.txt"), "first");
}

TEST_F(OverlayManagerTest, NextStartClearsWhatACrashedRunnerLeft) {
  // The death test runs in a fresh copy of this program, whose own fixture
  // has other paths: it is told ours.
  ::setenv("FERROW_CRASH_PROJECT", project_.c_str(), 0);  // the copy keeps ours
  ::setenv("FERROW_CRASH_ROOT", root_.c_str(), 0);
  // Runs in the re-executed child. It removes the child fixture's own directory, builds a manager
  // on the parent's paths and dies by SIGKILL so no cleanup runs. Exit code 3 marks a setup
  // failure, which EXPECT_EXIT reports as the wrong kind of exit.
  auto crash = [&] {
    (void)fs::RemoveAll(dir_);  // the copy's own fixture directory
    auto m = Manager::NewManager(std::getenv("FERROW_CRASH_PROJECT"), log::Logger(), std::getenv("FERROW_CRASH_ROOT"));
    if (!m || !(*m)->GetOrCreate("m1")) _exit(3);
    ::raise(SIGKILL);
  };
  EXPECT_EXIT(crash(), ::testing::KilledBySignal(SIGKILL), "");
  ::unsetenv("FERROW_CRASH_PROJECT");
  ::unsetenv("FERROW_CRASH_ROOT");
  ASSERT_EQ(FuseMountsBelow(root_), 1u);  // the file-system process outlived its runner
  // Merely constructing a manager on the same root must sweep the dead runner's mount.
  auto m = Make();
  ASSERT_TRUE(m);
  EXPECT_EQ(FuseMountsBelow(root_), 0u);
  // Only the new runner's own directory and lock remain.
  size_t entries = 0;
  // Names starting with a dot are not counted, which drops "." and "..".
  DIR* d = ::opendir(root_.c_str());
  while (struct dirent* e = ::readdir(d)) entries += e->d_name[0] != '.';
  ::closedir(d);
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace ferrow::overlay
