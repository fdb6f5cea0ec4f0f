// A child started with a rule set of its own runs in a nested Landlock
// domain: it cannot trace or read the process that started it, nor (with the
// signal scope) signal it, and it still reaches its own children.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "base/process.h"
#include "sandbox/domain.h"
#include "sandbox/landlock.h"
#include "support/temp_dir.h"

namespace ferrow::sandbox {
namespace {

namespace ll = landlock;

// Runs `script` under `sh -c` with the rule set, returns its exit code.
int RunIn(const ll::Ruleset& set, const std::string& script) {
  ProcessOptions o;
  o.argv = {"sh", "-c", script};
  o.landlock_ruleset_fd = set.fd();
  auto p = Process::Start(o);
  if (!p) {
    ADD_FAILURE() << p.error().message();
    return -1;
  }
  int st = (*p)->Wait();
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(NestedDomain, CutsTheChildOffFromItsStarter) {
  int abi = ll::AbiVersion();
  if (abi < 1) GTEST_SKIP() << "the kernel has no Landlock";
  // No file right handled beyond one that every path grants below "/": the
  // domain restricts nothing on files, only what crosses its border.
  auto set = ll::Ruleset::Create(ll::kMakeBlock, ll::KnownScopes(abi));
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_TRUE(set->AddPath("/", ll::kMakeBlock));
  const std::string self = std::to_string(::getpid());
  // Opening the starter's memory needs the right to trace it, which does
  // not cross the border.
  EXPECT_EQ(RunIn(*set, "(exec 3</proc/" + self + "/mem) 2>/dev/null && exit 3; exit 0"), 0);
  if (abi >= 6) {
    // SIGCONT is harmless should the scope fail to hold.
    EXPECT_EQ(RunIn(*set, "kill -CONT " + self + " 2>/dev/null && exit 3; exit 0"), 0);
  }
  // Its own children stay within reach.
  EXPECT_EQ(RunIn(*set, "sleep 30 & kill $! && wait $!; [ $? -eq 143 ]"), 0);
  EXPECT_EQ(RunIn(*set, "sleep 30 & (exec 3</proc/$!/mem); s=$?; kill $!; exit $s"), 0);
}

TEST(NestedDomain, ABadRuleSetFailsTheStart) {
  ProcessOptions o;
  o.argv = {"true"};
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  o.landlock_ruleset_fd = fds[0];  // not a rule set
  auto p = Process::Start(o);
  EXPECT_FALSE(p);
  ::close(fds[0]);
  ::close(fds[1]);
}

// What a mission's domain must leave alone and what it must cut off, as
// shell tests that exit 0 when all holds.
std::string BorderChecks(int abi) {
  const std::string self = std::to_string(::getpid());
  std::string s = "(exec 3</proc/" + self + "/mem) 2>/dev/null && exit 3; ";
  if (abi >= 6) s += "kill -CONT " + self + " 2>/dev/null && exit 4; ";
  // Its own children stay within reach.
  return s + "sleep 30 & (exec 3</proc/$!/mem) || exit 5; kill $! && wait $!; [ $? -eq 143 ] || exit 6; exit 0";
}

class MissionDomainTest : public ferrow::testing::TempDirTest {};

// Without the runner's sandbox a mission's domain confines no file: a hard
// link or rename between directories (which Landlock refuses in a domain
// that handles a file right but not the moving of files) works, on kernels
// of the older form (a rule on "/") and of the newer one (no file right at
// all), and the border still holds.
TEST_F(MissionDomainTest, UnconfinedFormLeavesFilesAsTheyAreAndKeepsTheBorder) {
  const int abi = ll::AbiVersion();
  if (abi < 2) GTEST_SKIP() << "the kernel has no Landlock of ABI 2 or later";
  Write("a/f", "x");
  ASSERT_TRUE(fs::MkdirAll(dir_ + "/b", 0755));
  for (int as : {std::min(abi, 5), abi}) {
    SCOPED_TRACE("as ABI " + std::to_string(as));
    auto set = MissionRuleset(std::nullopt, as);
    ASSERT_TRUE(set) << set.error().message();
    ASSERT_TRUE(set->has_value());
    EXPECT_EQ(RunIn(**set, "cd " + dir_ + " && ln a/f b/g && rm b/g && echo y > b/h && rm b/h"), 0);
    EXPECT_EQ(RunIn(**set, BorderChecks(as)), 0);
  }
  // ABI 1 refuses every move between directories inside a domain: no
  // domain rather than files confined.
  auto none = MissionRuleset(std::nullopt, 1);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Under the runner's sandbox a mission's domain has the sandbox's file rules
// for what it is given, and the border.
TEST_F(MissionDomainTest, SandboxFormKeepsTheFileRulesItIsGiven) {
  const int abi = ll::AbiVersion();
  if (abi < 1) GTEST_SKIP() << "the kernel has no Landlock";
  const char* home = std::getenv("HOME");
  if (home == nullptr || std::string(home).rfind("/tmp", 0) == 0) GTEST_SKIP() << "HOME lies in /tmp";
  const std::string outside = std::string(home) + "/.ferrow-domain-test-" + std::to_string(::getpid());
  ASSERT_TRUE(fs::MkdirAll(outside, 0700));
  struct Removed {
    std::string p;
    ~Removed() { (void)fs::RemoveAll(p); }
  } removed{outside};
  ASSERT_TRUE(fs::MkdirAll(dir_ + "/work/a", 0755));
  ASSERT_TRUE(fs::MkdirAll(dir_ + "/work/b", 0755));
  auto set = MissionRuleset(MissionFiles{dir_ + "/work", {}, {}}, abi);
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_TRUE(set->has_value());
  EXPECT_EQ(RunIn(**set, "cd " + dir_ + "/work && echo x > a/f && ln a/f b/g"), 0);
  EXPECT_NE(RunIn(**set, "echo x > " + outside + "/f"), 0);
  EXPECT_NE(RunIn(**set, "ls " + outside), 0);
  EXPECT_FALSE(fs::Exists(outside + "/f"));
  EXPECT_EQ(RunIn(**set, BorderChecks(abi)), 0);
}

}  // namespace
}  // namespace ferrow::sandbox
