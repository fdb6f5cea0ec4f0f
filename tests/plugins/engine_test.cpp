/*
 * Tests the plugin engine end to end. BuildC and BuildWat turn C or WAT source into module files
 * under dir_; these are compiled, instantiated with InstanceOptions and called by export name
 * under a Context. The cases check several behaviours. Guest state persists between calls. A
 * faulting call leaves the instance rebuilt, while a missing export does not. Cancellation and
 * per-call deadlines end runaway guests. Arena, memory-cap and import checks refuse what they
 * must, and WASI guests see a closed environment. Each fixture helper records a test failure and
 * returns null on error, so cases can assert on the pointer.
 */
#include "plugins/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "wasm_build.h"

// Freed memory is overwritten, so that a use of it inside the interpreter's
// library (which the sanitizer does not see) fails here as it does in the
// field, where the memory is soon used again.
extern "C" const char* __asan_default_options() { return "max_free_fill_size=4194304:free_fill_byte=170"; }

namespace ferrow::plugins {
namespace {

using testing::BuildC;
using testing::BuildWat;
using testing::kCounter;
using testing::Target;

// kCancelAfter is both the delay before the canceller fires and the 200ms deadline quoted in an
// expected message. kCancelBound is how long a cancelled or overdue call may take at most.
constexpr auto kCancelAfter = std::chrono::milliseconds(200);
constexpr auto kCancelBound = std::chrono::seconds(3);


class EngineTest : public ferrow::testing::TempDirTest {
 protected:
  std::shared_ptr<const Module> Compile(const std::string& path) {
    auto m = CompileModuleFile(path);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : nullptr;
  }
  std::unique_ptr<Instance> Instantiate(const std::string& path, InstanceOptions opts = {}) {
    auto m = Compile(path);
    if (!m) return nullptr;
    auto inst = m->Instantiate(opts);
    EXPECT_TRUE(inst) << inst.error().message();
    return inst ? std::move(*inst) : nullptr;
  }
};

TEST_F(EngineTest, StateIsKeptBetweenCallsAndGuestErrorsKeepIt) {
  auto inst = Instantiate(BuildC(dir_, "counter", kCounter));
  ASSERT_TRUE(inst);
  Context ctx;
  auto r1 = inst->Call(ctx, "run", "abc");
  ASSERT_TRUE(r1) << r1.error().message();
  // run reports how many calls this instance has seen, followed by its input: run, fail, run
  // yields counts 1, 2, 3.
  EXPECT_EQ(*r1, "1 abc");
  auto f = inst->Call(ctx, "fail", "");
  ASSERT_FALSE(f);
  // An error set by the guest becomes the call's error message word for word.
  EXPECT_EQ(f.error().message(), "guest says no");
  auto r2 = inst->Call(ctx, "run", "");
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, "3 ");  // the failing call counted too: same memory
}

TEST_F(EngineTest, FailuresNameTheirCauseAndTheNextCallStartsAfresh) {
  auto inst = Instantiate(BuildC(dir_, "counter", kCounter));
  ASSERT_TRUE(inst);
  Context ctx;
  ASSERT_TRUE(inst->Call(ctx, "run", "x"));
  struct Case {
    const char* export_name;
    const char* text;
  };
  // Each of these failures makes the next run return "1 y", showing the counter restarted in a
  // rebuilt instance.
  for (const Case& c : std::vector<Case>{
           {"trap", "unreachable executed"},
           {"deep", "exhausted"},
           {"bad_handle", "load_u8: offset 12345678 length 1 is outside allocated memory"},
           {"net", "http_request: plugins have no network access"},
       }) {
    SCOPED_TRACE(c.export_name);
    auto r = inst->Call(ctx, c.export_name, "");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
    // The broken instance was rebuilt: its counter starts again.
    auto next = inst->Call(ctx, "run", "y");
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, "1 y");
  }
  // An unknown export does not rebuild the instance: the last run made the count 1, so this run
  // makes it 2.
  auto missing = inst->Call(ctx, "nope", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "export \"nope\" not found");
  auto kept = inst->Call(ctx, "run", "z");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "2 z");  // a missing export breaks nothing
}

TEST_F(EngineTest, RunawayGuestEndsSoonAfterCancel) {
  auto inst = Instantiate(BuildC(dir_, "counter", kCounter));
  ASSERT_TRUE(inst);
  // ctx is a child of a fresh Context. The thread cancels it after kCancelAfter while spin is
  // still running.
  Context ctx = Context().child();
  std::thread canceller([&] {
    std::this_thread::sleep_for(kCancelAfter);
    ctx.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = inst->Call(ctx, "spin", "");
  const auto took = std::chrono::steady_clock::now() - start;
  // The thread is joined before any ASSERT can return, since destroying a joinable std::thread
  // terminates the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_TRUE(r.error().is(ErrorKind::kCanceled));
  EXPECT_LT(took, kCancelBound);
  // After the cancel, the same Instance serves a new call from fresh state, so run counts 1 again.
  auto next = inst->Call(Context(), "run", "ok");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(*next, "1 ok");
}

TEST_F(EngineTest, ACallPastItsDeadlineFailsAndTheNextStartsAfresh) {
  InstanceOptions opts;
  opts.call_deadline = kCancelAfter;
  auto inst = Instantiate(BuildC(dir_, "counter", kCounter), opts);
  ASSERT_TRUE(inst);
  // This run takes the counter to 1. After the deadline failure, "1 ok" shows the instance was
  // replaced.
  ASSERT_TRUE(inst->Call(Context(), "run", ""));
  const auto start = std::chrono::steady_clock::now();
  auto r = inst->Call(Context(), "spin", "");  // a context that never ends
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "plugin call exceeded its deadline of 200ms");
  EXPECT_TRUE(r.error().is(ErrorKind::kDeadlineExceeded));
  // The call must last at least the deadline but end well within kCancelBound.
  EXPECT_GE(took, kCancelAfter);
  EXPECT_LT(took, kCancelBound);
  // Each call has the whole deadline: the next one runs in a fresh instance.
  auto next = inst->Call(Context(), "run", "ok");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(*next, "1 ok");
}

// alloc(1) until the host refuses: every refused guest ends with the host's
// memory fault, and the host's own books stay a small part of the arena.
const char* kAllocUntilRefused = R"((module
  (import "extism:host/env" "alloc" (func $alloc (param i64) (result i64)))
  (func (export "run") (result i32)
    (loop $more (br_if $more (i64.ne (call $alloc (i64.const 1)) (i64.const 0))))
    (i32.const 0)))
)";

TEST_F(EngineTest, AGuestAllocatingUntilRefusedKeepsHostMemoryBounded) {
  InstanceOptions opts;
  // The arena is 16 MiB. The guest allocates one byte at a time until the host refuses, and the
  // refusal's trap ends the call with the memory-limit message.
  opts.limits.arena_bytes = uint64_t{16} << 20;
  auto inst = Instantiate(BuildWat(dir_, "hog", kAllocUntilRefused), opts);
  ASSERT_TRUE(inst);
  auto r = inst->Call(Context(), "run", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "plugin memory limit exceeded: allocation of 1 bytes");
  EXPECT_GT(inst->bookkeeping_bytes(), 0u);
  // The allocator's own books may use at most 1/32 of the arena, which is 512 KiB here.
  EXPECT_LE(inst->bookkeeping_bytes(), opts.limits.arena_bytes / 32);
}

TEST_F(EngineTest, OneModuleServesParallelFreshInstances) {
  auto m = Compile(BuildC(dir_, "counter", kCounter));
  ASSERT_TRUE(m);
  // Four threads make five calls each through one shared Module via CallOnce. Every result must
  // start with "1 ", which shows each call had its own fresh instance.
  constexpr int kThreads = 4, kCalls = 5;
  std::mutex mu;
  std::vector<std::string> got;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto r = CallOnce(Context(), *m, "run", std::to_string(t), {});
        // Only the push is locked, so the calls themselves run concurrently.
        std::lock_guard lk(mu);
        got.push_back(r ? *r : r.error().message());
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(got.size(), size_t{kThreads * kCalls});
  for (const auto& g : got) EXPECT_EQ(g.substr(0, 2), "1 ") << g;  // never a shared instance
}

const char* kGrower = R"((module
  (import "extism:host/env" "alloc" (func $alloc (param i64) (result i64)))
  (import "extism:host/env" "output_set" (func $output_set (param i64 i64)))
  (memory (export "memory") 1)
  (func (export "grow") (result i32)
    (if (i32.eq (memory.grow (i32.const 64)) (i32.const -1)) (then unreachable))
    (i32.const 0))
  (func (export "grow_checked") (result i32)
    (memory.grow (i32.const 64))
    (if (result i32) (i32.eq (i32.const -1)) (then (i32.const 7)) (else (i32.const 0))))
  (func (export "small") (result i32)
    (call $output_set (call $alloc (i64.const 0)) (i64.const 0))
    (i32.const 0)))
)";

TEST_F(EngineTest, MemoryGrowthStopsAtTheCap) {
  const std::string path = BuildWat(dir_, "grower", kGrower);
  InstanceOptions capped;
  // The cap is 8 wasm pages. Both grow exports ask for 64 more pages on top of the module's 1, so
  // growth is refused; small needs no growth at all.
  capped.memory_cap_bytes = 8 * kWasmPageBytes;
  auto inst = Instantiate(path, capped);
  ASSERT_TRUE(inst);
  Context ctx;
  auto checked = inst->Call(ctx, "grow_checked", "");
  ASSERT_FALSE(checked);
  // grow_checked saw -1 from memory.grow and returned 7, which the engine reports as a nonzero
  // status.
  EXPECT_EQ(checked.error().message(), "plugin returned status 7");  // the guest saw -1
  auto r = inst->Call(ctx, "grow", "");
  ASSERT_FALSE(r);
  // grow traps on the same refusal instead of returning a status.
  EXPECT_NE(r.error().message().find("unreachable executed"), std::string::npos) << r.error().message();
  // small sets an empty output from a zero-length block, and succeeds on the same Instance after
  // the trap.
  auto small = inst->Call(ctx, "small", "");
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(*small, "");

  // Without the cap the same growth succeeds.
  auto free = Instantiate(path);
  ASSERT_TRUE(free);
  EXPECT_TRUE(free->Call(ctx, "grow", ""));

  // A module whose initial memory exceeds the cap is refused.
  InstanceOptions tiny;
  // A zero cap is below the module's declared single page, so instantiation itself fails.
  tiny.memory_cap_bytes = 0;
  auto m = Compile(path);
  auto refused = m->Instantiate(tiny);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "module memory of 1 pages exceeds the limit of 0 pages");
}

TEST_F(EngineTest, ImportsOutsideTheHostAreRefused) {
  struct Case {
    const char* name;
    const char* import;
    const char* text;
  };
  // Each case is a module with a single import. Compilation succeeds and instantiation refuses,
  // naming the module and field plus either the missing provider or the type mismatch.
  const std::vector<Case> cases = {
      {"unknown module", R"((import "env" "host_fn" (func)))",
       R"(unknown import "env"."host_fn": the host does not provide it)"},
      {"unknown host function", R"((import "extism:host/env" "fetch" (func)))",
       R"(unknown import "extism:host/env"."fetch": the host does not provide it)"},
      {"wrong signature", R"((import "extism:host/env" "alloc" (func (param i32) (result i32))))",
       R"(import "extism:host/env"."alloc" has type (i32) -> (i32), the host's is (i64) -> (i64))"},
      {"wasi without wasi", R"((import "wasi_snapshot_preview1" "fd_write" (func (param i32 i32 i32 i32) (result i32))))",
       R"(unknown import "wasi_snapshot_preview1"."fd_write": WASI is not available to this module)"},
      {"imported memory", R"((import "env" "memory" (memory 1)))",
       R"(unknown import memory "env"."memory": the host does not provide it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Compile(BuildWat(dir_, "imp", std::string("(module ") + c.import + ")"));
    ASSERT_TRUE(m);
    auto inst = m->Instantiate({});
    ASSERT_FALSE(inst);
    EXPECT_EQ(inst.error().message(), c.text);
  }
}

TEST_F(EngineTest, InvalidModulesAreRefused) {
  // A header with the wasm magic but an unknown version is an invalid module. Plain text fails
  // too, and a missing file's error carries the system's "no such file" text.
  auto m = CompileModule("\0asm\x02\0\0\0", "bad");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find("invalid module"), std::string::npos);
  auto garbage = CompileModule("not wasm at all", "bad");
  ASSERT_FALSE(garbage);
  auto missing = CompileModuleFile(dir_ + "/none.wasm");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no such file"), std::string::npos);
}

const char* kWasiGuest = R"(
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include "host_env.h"
__attribute__((export_name("execute"))) int execute(void) {
  char buf[128];
  uint64_t n = guest_input(buf, sizeof buf - 1);
  buf[n] = 0;
  printf("hello from %s\n", buf);
  fflush(stdout);
  FILE* f = fopen("/etc/passwd", "r");
  char* big = malloc(1 << 20);
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  char out[128];
  int k = snprintf(out, sizeof out, "file=%s env=%s heap=%s clock=%s", f ? "open" : "none",
                   getenv("HOME") ? "set" : "empty", big ? "ok" : "null", ts.tv_sec > 1600000000 ? "real" : "bad");
  guest_output(out, k);
  return 0;
}
__attribute__((export_name("quit"))) int quit(void) { exit(3); }
)";

TEST_F(EngineTest, WasiGuestsRunInAClosedBox) {
  std::mutex mu;
  std::vector<std::string> lines;
  InstanceOptions opts;
  opts.wasi = true;
  opts.min_log_level = LogLevel::kDebug;
  // The log callback is guarded by a mutex, since the test does not know which thread the engine
  // calls it on.
  opts.log = [&](LogLevel, std::string_view t) {
    std::lock_guard lk(mu);
    lines.emplace_back(t);
  };
  const std::string path = BuildC(dir_, "wasi", kWasiGuest, Target::kWasi);
  auto m = Compile(path);
  ASSERT_TRUE(m);
  // The expected result shows: no preopened /etc/passwd, no HOME, a working 1 MiB malloc, and a
  // clock past the guest's threshold. stdout arrives as one debug log line with its newline
  // removed.
  auto r = CallOnce(Context(), *m, "execute", "the guest", opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "file=none env=empty heap=ok clock=real");
  EXPECT_EQ(lines, std::vector<std::string>{"hello from the guest"});

  auto q = CallOnce(Context(), *m, "quit", "", opts);
  ASSERT_FALSE(q);
  // The guest's exit(3) ends the call and is reported with its exit code.
  EXPECT_EQ(q.error().message(), "plugin exited with code 3");

  // The same module without WASI is refused.
  auto bare = m->Instantiate({});
  ASSERT_FALSE(bare);
  EXPECT_NE(bare.error().message().find("WASI is not available"), std::string::npos);
}

}  // namespace
}  // namespace ferrow::plugins
