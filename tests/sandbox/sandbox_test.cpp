// The runner-wide sandbox and the children's rule sets, enforced for real.
// Landlock cannot be undone, so every case runs in a fresh process (a
// "threadsafe" death test re-executes this program for the one test).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/fs.h"
#include "sandbox/child.h"
#include "sandbox/landlock.h"
#include "sandbox/sandbox.h"

namespace ferrow::sandbox {
namespace {

std::string Unsupported() {
  int abi = landlock::AbiVersion();
  if (abi < 0) return "the kernel has no Landlock (" + std::to_string(-abi) + ")";
  if (abi < 3) return "the kernel's Landlock ABI " + std::to_string(abi) + " lacks the rights these tests use";
  const char* home = std::getenv("HOME");
  if (home == nullptr || std::string(home).rfind("/tmp", 0) == 0) return "HOME is unset or lies in /tmp";
  return "";
}

// A scratch tree in the home directory, outside /tmp, so that the temporary
// directory's grant does not cover it.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (auto why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
    std::string tmpl = std::string(std::getenv("HOME")) + "/.ferrow-sandbox-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    for (const char* d : {"/work/a", "/work/b", "/tmp", "/outside", "/rw"}) ASSERT_TRUE(fs::MkdirAll(root_ + d, 0755));
    for (const char* f : {"/work/a/f", "/outside/secret", "/rwfile"}) ASSERT_TRUE(fs::WriteFile(root_ + f, "x\n", 0644));
  }
  void TearDown() override {
    if (!root_.empty()) (void)fs::RemoveAll(root_);
  }
  // 0 when `cmd` succeeded, else 1; logs the command's failure.
  static int Sh(const std::string& cmd) {
    int st = std::system(("exec 2>/dev/null; " + cmd).c_str());
    return st == 0 ? 0 : 1;
  }
  // Exits 0 when every expectation held, else with the failing ones on stderr.
  [[noreturn]] static void Expect(const std::vector<std::pair<std::string, bool>>& checks) {
    int bad = 0;
    for (const auto& [cmd, want_ok] : checks) {
      bool ok = Sh(cmd) == 0;
      if (ok != want_ok) {
        std::fprintf(stderr, "%s: %s\n", want_ok ? "should work" : "should be denied", cmd.c_str());
        ++bad;
      }
    }
    std::fflush(stderr);
    _exit(bad == 0 ? 0 : 10 + bad);
  }
  std::string root_;
};

TEST_F(SandboxTest, WritesOnlyWhereGranted) {
  auto body = [&] {
    ::setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
    auto s = Apply(root_ + "/work", {root_ + "/rw", root_ + "/rwfile", root_ + "/missing"}, {});
    if (!s) {
      std::fprintf(stderr, "Apply: %s\n", s.error().message().c_str());
      _exit(2);
    }
    Expect({
        {"echo y > " + root_ + "/work/new", true},
        {"echo y > " + root_ + "/tmp/new", true},
        {"echo y > " + root_ + "/rw/new", true},
        // A file given as a writable entry gets the file rights.
        {"echo y >> " + root_ + "/rwfile", true},
        {"echo y > " + root_ + "/outside/new", false},
        {"cat " + root_ + "/outside/secret", false},
        {"echo y > /tmp/ferrow-sandbox-should-not-exist-$$", false},
        {"echo y > $HOME/.ferrow-sandbox-denied", false},
        // Moves between two directories of the work tree, and renames.
        {"mv " + root_ + "/work/a/f " + root_ + "/work/b/f", true},
        {"mv " + root_ + "/work/b/f " + root_ + "/work/b/g", true},
        {"cat /etc/hostname /dev/null", true},
    });
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST_F(SandboxTest, EmptyWorkDirIsRefused) {
  EXPECT_EQ(Apply("", {}, {}).error().message(), "sandbox: WorkDir is required");
}

TEST_F(SandboxTest, ReadOnlyEntriesCanBeReadNotWritten) {
  auto body = [&] {
    auto s = Apply(root_ + "/work", {}, {root_ + "/outside"});
    if (!s) _exit(2);
    Expect({{"cat " + root_ + "/outside/secret", true}, {"echo y > " + root_ + "/outside/secret", false}});
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST_F(SandboxTest, ChildRulesGrantTheirRowsOnly) {
  auto body = [&] {
    ::setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
    std::vector<ChildRule> rows = {{root_ + "/work", landlock::kAbi3Rights}, {TempDir(), landlock::kAbi3Rights}};
    for (auto& r : SystemRows()) rows.push_back(r);
    for (auto& r : DeviceRows(true)) rows.push_back(r);
    auto s = ApplyChildRules(rows);
    if (!s) _exit(2);
    Expect({{"echo y > " + root_ + "/work/new", true},
            {"mv " + root_ + "/work/a/f " + root_ + "/work/b/f", true},
            {"echo y > " + root_ + "/outside/new", false},
            {"echo y > /dev/null", true}});
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST(SandboxRules, TableOrderAndRights) {
  ::setenv("TMPDIR", "/var/tmp-x", 1);
  auto rules = BuildRules("/w", {"/rw1"}, {"/ro1"});
  ::unsetenv("TMPDIR");
  ASSERT_GE(rules.size(), 21u);
  EXPECT_EQ(rules[0].path, "/w");
  EXPECT_EQ(rules[0].access, 0x7fffu);  // REFER granted within writable directories
  EXPECT_EQ(rules[1].path, "/var/tmp-x");
  EXPECT_EQ(rules[2].path, "/rw1");
  EXPECT_EQ(rules[3].path, "/dev/null");
  EXPECT_EQ(rules[3].access, 0x4007u);
  EXPECT_EQ(rules[11].path, "/dev/fd");
  EXPECT_EQ(rules[12].path, "/usr");
  EXPECT_EQ(rules[12].access, 0xdu);
  EXPECT_EQ(rules[20].path, "/run/systemd/resolve");
  EXPECT_EQ(rules[21].path, "/ro1");
  EXPECT_EQ(rules[22].path, "/dev/tty");
  EXPECT_EQ(rules[22].access, 0x5u);
  EXPECT_EQ(landlock::KnownRights(3), 0x7fffu);
  EXPECT_EQ(landlock::kAbi3Rights, 0x7fffu);
  EXPECT_EQ(landlock::KnownRights(5), 0xffffu);
  EXPECT_EQ(landlock::KnownRights(1), 0x1fffu);
}

}  // namespace
}  // namespace ferrow::sandbox
