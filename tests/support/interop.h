#pragma once
// Running the real peers of tests/interop (npm packages pinned by its
// package-lock.json and installed by scripts/test.sh with `npm ci`).

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace ferrow::testing {

// The tests/interop folder of the source tree.
std::string InteropDir();

// Why an interop test cannot run (no `node` on the PATH, or one of the
// packages not installed under tests/interop/node_modules); none when it can.
std::optional<std::string> NodeInteropSkipReason(std::initializer_list<const char*> packages);

struct ProgramOutput {
  int exit_code = -1;  // -1: did not exit normally
  std::string out;
  std::string err;
};

// Runs `argv` (looked up on the PATH, no shell) in `cwd` and collects both
// output streams. Fails the calling test on a spawn error.
ProgramOutput RunProgram(const std::vector<std::string>& argv, const std::string& cwd);

}  // namespace ferrow::testing
