// A child started with a rule set of its own runs in a nested Landlock
// domain: it cannot trace or read the process that started it, nor (with the
// signal scope) signal it, and it still reaches its own children.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "base/process.h"
#include "sandbox/landlock.h"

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

}  // namespace
}  // namespace ferrow::sandbox
