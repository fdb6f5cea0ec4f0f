// The local hub (ferrow-hub) with the real runner: what a user of the README's
// run command sees.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "base/text.h"
#include "support/interop.h"

namespace ferrow {
namespace {

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? v : nullptr;
}

class LocalHub : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("FERROW_RUNNER_BIN") == nullptr) GTEST_SKIP() << "FERROW_RUNNER_BIN is not set (run under ctest)";
  }
  testing::ProgramOutput Run(std::vector<std::string> runner_flags) {
    std::vector<std::string> argv = {FERROW_HUB_BIN, "--file", testing::InteropDir() + "/package.json",
                                     "--runner", Env("FERROW_RUNNER_BIN")};
    argv.insert(argv.end(), runner_flags.begin(), runner_flags.end());
    return testing::RunProgram(argv, testing::InteropDir());
  }
};

size_t Count(const std::string& s, const std::string& sub) {
  size_t n = 0;
  for (size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + 1)) ++n;
  return n;
}

// A runner that refuses its flags ends at once: the hub says so, once, with
// the runner's reason, without waiting for a connection that cannot come.
TEST_F(LocalHub, ARunnerThatEndsBeforeItConnectsIsNamedWithItsReason) {
  auto r = Run({"--no-update", "--foo"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("hub: the runner ended before it connected: exit status 1: "
                       "Error: The following argument was not expected: --foo\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Count(r.out, "did not connect"), 0u) << r.out;
  EXPECT_EQ(Count(r.out, "hub: the runner ended"), 1u) << r.out;
  EXPECT_NE(r.out.find("hub: done, some calls failed"), std::string::npos) << r.out;
  // The runner's own words still reach the user.
  EXPECT_NE(r.err.find("The following argument was not expected: --foo"), std::string::npos) << r.err;
}

TEST_F(LocalHub, ARunnerThatAnswersIsStoppedCleanly) {
  auto r = Run({"--no-update"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("hub: runner stopped: exit status 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("hub: done, all calls answered"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ferrow
