#pragma once
// A temporary project directory for the edit skill tests.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"

namespace ferrow::skills {

class EditDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ferrow-edit-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }
  std::string Write(const std::string& name, const std::string& data, mode_t mode = 0644) {
    std::string p = dir_ + "/" + name;
    EXPECT_TRUE(fs::MkdirAll(path::Dir(p), 0755));
    EXPECT_TRUE(fs::WriteFile(p, data, mode));
    return p;
  }
  std::string Read(const std::string& p) {
    auto r = fs::ReadFile(p);
    return r ? *r : "<unreadable: " + r.error().message() + ">";
  }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  std::string dir_;
};

// Runs the body with the working directory set to `dir`, restoring it after.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(*path::Getwd()) { EXPECT_EQ(::chdir(dir.c_str()), 0); }
  ~ScopedCwd() { (void)::chdir(old_.c_str()); }

 private:
  std::string old_;
};

inline std::string NumberedLines(int from, int to, const std::string& prefix = "line") {
  std::string s;
  for (int i = from; i <= to; ++i) s += prefix + std::to_string(i) + "\n";
  return s;
}

// `n` letters a-z drawn from `rng`: lines that resemble nothing.
inline std::string RandomLetters(std::mt19937& rng, size_t n) {
  std::string s(n, ' ');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// GNU patch in `dir`, the oracle of the patch skill's results: strict
// placement (no fuzz), no questions, no reject or backup files. Exit status
// 0 when every hunk applied, 1 when some failed; -1 when it could not run.
inline int GnuPatch(const std::string& dir, const std::string& diffFile) {
  ProcessOptions o;
  o.argv = {"patch", "-s", "-p1", "-f", "-F0", "--no-backup-if-mismatch", "-r", "-", "-i", diffFile};
  o.dir = dir;
  auto p = Process::Start(o);
  if (!p) return -1;
  int st = (*p)->Wait();
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace ferrow::skills
