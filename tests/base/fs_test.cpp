#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace ferrow {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ferrow-fs-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }
  std::string dir_;
};

TEST_F(FsTest, WriteFilePartsWritesTheConcatenationAndKeepsTheMode) {
  std::string p = dir_ + "/f";
  ASSERT_TRUE(fs::WriteFile(p, "old content that is longer", 0600));
  // More parts than one gathered write takes, empty ones among them.
  std::vector<std::string> owned;
  std::string want;
  for (int i = 0; i < 3000; ++i) {
    owned.push_back(i % 7 == 0 ? "" : std::to_string(i) + ",");
    want += owned.back();
  }
  std::vector<std::string_view> parts(owned.begin(), owned.end());
  ASSERT_TRUE(fs::WriteFileParts(p, parts, 0644));
  EXPECT_EQ(*fs::ReadFile(p), want);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(FsTest, ReadFileOfExactSizeAndEmptyFiles) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{65536}, size_t{1} << 20}) {
    std::string p = dir_ + "/r" + std::to_string(n);
    std::string data(n, 'x');
    ASSERT_TRUE(fs::WriteFile(p, data, 0644));
    auto r = fs::ReadFile(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, data);
  }
}

}  // namespace
}  // namespace ferrow
