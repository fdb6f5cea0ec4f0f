// The view directory an isolated child pins: only the very directory its
// maker recorded, reached without a final link and owned by us.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sandbox/pinned_dir.h"
#include "support/temp_dir.h"

namespace ferrow::sandbox {
namespace {

using ::testing::HasSubstr;

TEST(DirIdentityText, RoundTripsAndRefusesMalformedText) {
  DirIdentity id{40, 10952804};
  EXPECT_EQ(id.Text(), "40:10952804");
  auto back = DirIdentity::Parse(id.Text());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id);
  for (const char* bad : {"", "40", "40:", ":5", "a:5", "4:5:6", "-1:5", "18446744073709551616:1", "4 :5"}) {
    EXPECT_FALSE(DirIdentity::Parse(bad)) << bad;
  }
}

class PinnedDirTest : public testing::TempDirTest {};

TEST_F(PinnedDirTest, OpensOnlyTheRecordedDirectory) {
  std::string view = dir_ + "/view";
  ASSERT_TRUE(fs::MkdirAll(view, 0755));
  auto made = IdentifyDir(view);
  ASSERT_TRUE(made) << made.error().message();
  auto ok = PinnedDir::Open(view, *made);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->identity(), *made);
  EXPECT_EQ(ok->ProcPath(), "/proc/self/fd/" + std::to_string(ok->fd()));

  // Swapped for a link to the same directory, for a link to "/", for another
  // directory: all refused.
  ASSERT_EQ(::rename(view.c_str(), (view + ".real").c_str()), 0);
  ASSERT_EQ(::symlink((view + ".real").c_str(), view.c_str()), 0);
  EXPECT_THAT(PinnedDir::Open(view, *made).error().message(), HasSubstr("is a symbolic link"));
  ASSERT_EQ(::unlink(view.c_str()), 0);
  ASSERT_EQ(::symlink("/", view.c_str()), 0);
  EXPECT_THAT(PinnedDir::Open(view, *made).error().message(), HasSubstr("is a symbolic link"));
  ASSERT_EQ(::unlink(view.c_str()), 0);
  ASSERT_TRUE(fs::MkdirAll(view, 0755));
  EXPECT_THAT(PinnedDir::Open(view, *made).error().message(), HasSubstr("not the directory the runner made"));
  // Links before the last element are not the check: the identity is.
  ASSERT_EQ(::symlink(dir_.c_str(), (dir_ + "/up").c_str()), 0);
  EXPECT_TRUE(PinnedDir::Open(dir_ + "/up/view.real", *made));
  // A directory of another user, even the recorded one.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((view + ".real").c_str(), 12345, 12345), 0);
    EXPECT_THAT(PinnedDir::Open(view + ".real", *made).error().message(), HasSubstr("owned by uid 12345"));
  }
  EXPECT_FALSE(IdentifyDir(dir_ + "/up"));  // a link is no directory of ours
}

}  // namespace
}  // namespace ferrow::sandbox
