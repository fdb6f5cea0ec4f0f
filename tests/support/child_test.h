#pragma once
// Runs one of this test binary's disabled tests as a child process, for a
// test that needs a process of its own (other environment, namespaces,
// rights). The child test is named in full: "Suite.DISABLED_Name".
//
//   ChildTestArgs(name)      the argv that runs it alone
//   ChildTestCommand(name)   the same as words for a shell command line

#include <unistd.h>

#include <string>
#include <vector>

namespace ferrow::testing {

inline std::string SelfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

inline std::vector<std::string> ChildTestArgs(const std::string& name) {
  return {SelfPath(), "--gtest_also_run_disabled_tests", "--gtest_filter=" + name};
}

inline std::string ChildTestCommand(const std::string& name) {
  return "'" + SelfPath() + "' --gtest_also_run_disabled_tests --gtest_filter=" + name;
}

}  // namespace ferrow::testing
