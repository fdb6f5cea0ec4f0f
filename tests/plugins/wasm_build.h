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

// A test plug-in's exports: "run" answers its call count, a space and its
// input (and logs a line); "fail" sets an error and returns 1; "spin" never
// returns; "trap" traps; "grow" asks for 64 MiB more memory and traps when
// refused; "deep" recurses without end; "bad_handle" and "net" make the host fault.
inline constexpr const char* kCounterBody = R"(
static int calls;
__attribute__((export_name("run"))) int run(void) {
  char buf[512];
  uint64_t n = guest_input(buf, sizeof buf);
  calls++;
  char out[600];
  int k = 0;
  out[k++] = '0' + calls;
  out[k++] = ' ';
  for (uint64_t i = 0; i < n; i++) out[k++] = buf[i];
  const char* msg = "counter ran";
  host_log_info(guest_put(msg, guest_strlen(msg)));
  guest_output(out, k);
  return 0;
}
__attribute__((export_name("spin"))) int spin(void) {
  volatile int x = 0;
  for (;;) x++;
  return 0;
}
__attribute__((export_name("trap"))) int trap(void) {
  __builtin_trap();
  return 0;
}
__attribute__((export_name("grow"))) int grow(void) {
  // Ask for 64 MiB more; past the cap the guest sees -1 and gives up.
  if (__builtin_wasm_memory_grow(0, 1024) == (unsigned long)-1) __builtin_trap();
  return 0;
}
static int depth(int n) {
  volatile int x = n;
  return n < 0 ? 0 : depth(x + 1) + 1;
}
__attribute__((export_name("deep"))) int deep(void) { return depth(0); }
__attribute__((export_name("fail"))) int fail(void) {
  calls++;
  guest_error("guest says no");
  return 1;
}
__attribute__((export_name("bad_handle"))) int bad_handle(void) {
  return (int)host_load_u8(12345678);
}
__attribute__((export_name("net"))) int net(void) {
  host_http_request(guest_put("{}", 2), 0);
  return 0;
}
)";

// The same exports as a whole module, without a manifest.
inline const std::string kCounter = std::string("#include \"host_env.h\"\n") + kCounterBody;

inline std::string BuildWat(const std::string& dir, const std::string& name, const std::string& wat) {
  const std::string src = dir + "/" + name + ".wat", out = dir + "/" + name + ".wasm";
  EXPECT_TRUE(fs::WriteFile(src, wat, 0644));
  auto res = ferrow::testing::RunProgram({"wat2wasm", "-o", out, src}, dir);
  EXPECT_EQ(res.exit_code, 0) << res.err;
  return out;
}

}  // namespace ferrow::plugins::testing
