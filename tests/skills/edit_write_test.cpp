// Writes of the edit skills that fail part-way: on a small tmpfs the new
// content does not fit, and the file must keep its old bytes, its inode and
// its mode, with no temporary file left beside it.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "edit_fixture.h"
#include "skills/patch.h"
#include "skills/search_replace.h"

namespace ferrow::skills {
namespace {

// Room for 16 pages of file data.
constexpr const char* kSmallFsOptions = "size=64k,mode=0755";

class FullDiskTest : public EditDirTest {
 protected:
  void SetUp() override {
    EditDirTest::SetUp();
    mnt_ = dir_ + "/small";
    ASSERT_EQ(::mkdir(mnt_.c_str(), 0755), 0);
    if (::mount("tmpfs", mnt_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, kSmallFsOptions) != 0) {
      mnt_.clear();
      GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    }
  }
  void TearDown() override {
    if (!mnt_.empty()) ::umount2(mnt_.c_str(), MNT_DETACH);
    EditDirTest::TearDown();
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(mnt_.c_str());
    if (d == nullptr) return out;
    while (struct dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") out.emplace_back(e->d_name);
    }
    ::closedir(d);
    return out;
  }
  static ino_t Inode(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::string mnt_;
};

std::string Filler(size_t bytes, const std::string& prefix) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) s += prefix + std::to_string(i) + " ........................................\n";
  return s;
}

TEST_F(FullDiskTest, AFailedRewriteLeavesTheOldBytes) {
  auto sr = NewSearchReplaceSkill(log::Logger());
  auto patch = NewPatchSkill(log::Logger());
  struct Case {
    std::string name;
    size_t oldBytes;  // the file before
    bool viaPatch;
  };
  // 24 KiB: the safe copy fits, the grown file does not (the rewrite fails
  // half-way and the old bytes are put back). 40 KiB: not even the copy fits.
  const std::vector<Case> cases = {
      {"search_replace, disk full while rewriting", 24 << 10, false},
      {"search_replace, disk full before the file is touched", 40 << 10, false},
      {"patch, disk full while rewriting", 24 << 10, true},
  };
  const std::string grown = Filler(40 << 10, "new ");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = mnt_ + "/f.txt";
    std::string old = "MARK\n" + Filler(c.oldBytes - 5, "old ");
    ASSERT_TRUE(fs::WriteFile(p, old, 0640));
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    const ino_t ino = Inode(p);
    std::string out;
    if (c.viaPatch) {
      std::string diff = "--- " + p + "\n+++ " + p + "\n@@ -1 +1,2 @@\n-MARK\n";
      for (auto l : text::SplitLines(grown)) {
        if (!l.empty()) diff += "+" + std::string(l) + "\n";
      }
      auto r = patch->Execute(Context(), json{{"patch_content", diff}});
      ASSERT_TRUE(r) << r.error().message();
      out = (*r)[0].Text;
      EXPECT_NE(out.find("❌ Error applying patch to " + p + ": failed to write modified file: write " + p +
                         ": no space left on device"),
                std::string::npos)
          << out;
    } else {
      auto r = sr->Execute(Context(), json{{"file", p}, {"search", "MARK\n"}, {"replace", grown}});
      ASSERT_FALSE(r) << (r ? (*r)[0].Text : "");
      EXPECT_EQ(r.error().message(), "failed to write file: write " + p + ": no space left on device");
    }
    EXPECT_TRUE(Read(p) == old) << "the file lost its old content (" << Read(p).size() << " bytes now)";
    EXPECT_EQ(Inode(p), ino);
    EXPECT_EQ(Mode(p), 0640u);
    EXPECT_EQ(Entries(), std::vector<std::string>{"f.txt"}) << "a temporary file was left behind";
    ASSERT_TRUE(fs::Remove(p));
  }

  // An edit that fits still goes through on the same file system, in place.
  std::string p = mnt_ + "/g.txt";
  ASSERT_TRUE(fs::WriteFile(p, "alpha\nbeta\n", 0600));
  const ino_t ino = Inode(p);
  auto r = sr->Execute(Context(), json{{"file", p}, {"search", "beta"}, {"replace", "gamma"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Read(p), "alpha\ngamma\n");
  EXPECT_EQ(Inode(p), ino);
  EXPECT_EQ(Mode(p), 0600u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"g.txt"});
}

}  // namespace
}  // namespace ferrow::skills
