#pragma once
// A test fixture with a fresh directory under /tmp, removed after the test.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "base/fs.h"
#include "base/path.h"

namespace ferrow::testing {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ferrow-test-XXXXXX";
    char* made = mkdtemp(tmpl);
    ASSERT_NE(made, nullptr);
    dir_ = made;
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }

  // Writes `data` to dir_/name, making the missing parents; returns the path.
  std::string Write(const std::string& name, const std::string& data = "", mode_t mode = 0644) {
    std::string p = dir_ + "/" + name;
    EXPECT_TRUE(fs::MkdirAll(path::Dir(p), 0755)) << p;
    EXPECT_TRUE(fs::WriteFile(p, data, mode)) << p;
    return p;
  }

  std::string dir_;
};

}  // namespace ferrow::testing
