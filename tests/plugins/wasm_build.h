#pragma once
// Builds the test plug-ins: C through Debian's clang and wasm-ld, and
// hand-written text modules through wabt's wat2wasm.

#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "support/interop.h"

namespace ferrow::plugins::testing {

// tests/plugins/guest in the source tree: the guest-side header.
inline std::string GuestDir() { return ferrow::testing::InteropDir() + "/../plugins/guest"; }

enum class Target { kBare, kWasi };

// Compiles `source` to dir/name.wasm; fails the test on a compile error.
inline std::string BuildC(const std::string& dir, const std::string& name, const std::string& source,
                          Target target = Target::kBare) {
  const std::string c = dir + "/" + name + ".c", out = dir + "/" + name + ".wasm";
  EXPECT_TRUE(fs::WriteFile(c, source, 0644));
  std::vector<std::string> argv = {"clang", "-O1", "-I" + GuestDir(), "-Wl,--no-entry", "-o", out, c};
  if (target == Target::kBare) {
    argv.insert(argv.begin() + 1, {"--target=wasm32-unknown-unknown", "-nostdlib"});
  } else {
    argv.insert(argv.begin() + 1, {"--target=wasm32-wasi", "-mexec-model=reactor"});
  }
  auto res = ferrow::testing::RunProgram(argv, dir);
  EXPECT_EQ(res.exit_code, 0) << res.err;
  return out;
}

inline std::string BuildWat(const std::string& dir, const std::string& name, const std::string& wat) {
  const std::string src = dir + "/" + name + ".wat", out = dir + "/" + name + ".wasm";
  EXPECT_TRUE(fs::WriteFile(src, wat, 0644));
  auto res = ferrow::testing::RunProgram({"wat2wasm", "-o", out, src}, dir);
  EXPECT_EQ(res.exit_code, 0) << res.err;
  return out;
}

}  // namespace ferrow::plugins::testing
