#include "base/edit_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace ferrow {
namespace {

class EditLockTest : public testing::TempDirTest {
 protected:
  std::vector<std::string> Keys(const std::string& name) const {
    std::string p = dir_ + "/" + name;
    return EditLockKeys(p, fs::Stat(p));
  }
};

// Every name of a file (a link to it, its path spelled another way) finds
// the lock its holder took; other files, and files not made yet, do not.
TEST_F(EditLockTest, NamesOfOneFileShareItsLockOtherFilesDoNot) {
  Write("a.txt", "a");
  Write("b.txt", "b");
  ASSERT_EQ(::symlink((dir_ + "/a.txt").c_str(), (dir_ + "/link.txt").c_str()), 0);
  ASSERT_EQ(::link((dir_ + "/a.txt").c_str(), (dir_ + "/hard.txt").c_str()), 0);
  {
    FileEditLock held(Keys("a.txt"));
    EXPECT_TRUE(FileEditLock::Held(Keys("link.txt")));
    EXPECT_TRUE(FileEditLock::Held(Keys("hard.txt")));
    EXPECT_TRUE(FileEditLock::Held(Keys("./sub/../a.txt")));
    EXPECT_FALSE(FileEditLock::Held(Keys("b.txt")));
    EXPECT_FALSE(FileEditLock::Held(Keys("new.txt")));
  }
  EXPECT_FALSE(FileEditLock::Held(Keys("a.txt")));
  // A file that does not exist yet is known by its path (two requests
  // creating it wait for each other).
  FileEditLock creating(Keys("new.txt"));
  EXPECT_TRUE(FileEditLock::Held(Keys("sub/../new.txt")));
}

// A lock on a file waits for the one held on it and goes on once that one
// is released; a lock on another file is taken at once meanwhile.
TEST_F(EditLockTest, ASecondLockOnTheFileWaitsForTheFirst) {
  Write("a.txt", "a");
  Write("b.txt", "b");
  std::optional<FileEditLock> first(std::in_place, Keys("a.txt"));
  std::atomic<bool> released{false};
  std::promise<void> asking;
  bool first_was_released = false;
  std::thread second([&] {
    asking.set_value();
    FileEditLock again(Keys("a.txt"));
    first_was_released = released;
  });
  asking.get_future().wait();
  { FileEditLock other(Keys("b.txt")); }
  released = true;
  first.reset();
  second.join();
  EXPECT_TRUE(first_was_released) << "the second lock was taken while the first was held";
  EXPECT_FALSE(FileEditLock::Held(Keys("a.txt")));
}

}  // namespace
}  // namespace ferrow
