// The call-depth wall of the ahead-of-time engine: the translated functions
// that may recurse check the thread's stack pointer on entry, so a guest
// recursing without end traps with "call stack exhausted" before the
// thread's stack runs out, whatever the stack's size, and a recursion that
// fits still runs.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstring>

#include "treesitter/aot/wasm_rt_ext.h"

namespace {

struct Recursion {
  uint64_t limit = 0;  // 0: no end
  uint64_t reached = 0;
};

// A recursive guest function as the translation makes it: the check on
// entry, a frame of its own.
__attribute__((noinline)) uint64_t recurse(Recursion* r, uint64_t depth) {
  FERROW_WASM_STACK_CHECK();
  volatile char frame[256];
  memset(const_cast<char*>(frame), static_cast<int>(depth), sizeof frame);
  r->reached = depth;
  if (r->limit != 0 && depth >= r->limit) return frame[0];
  return recurse(r, depth + 1) + frame[depth % sizeof frame];
}

int run(Recursion& r) {
  return ferrow_wasm_try(
      nullptr, [](void* p) { (void)recurse(static_cast<Recursion*>(p), 1); }, &r);
}

struct OnThread {
  Recursion endless, bounded;
  int endless_code = -1, bounded_code = -1, again_code = -1;
};

// Both recursions on a thread whose stack is `stack_bytes` large.
OnThread onThread(size_t stack_bytes, uint64_t bounded_depth) {
  OnThread t;
  t.bounded.limit = bounded_depth;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  EXPECT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t th;
  EXPECT_EQ(pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  auto* t = static_cast<OnThread*>(p);
                  t->endless_code = run(t->endless);
                  t->bounded_code = run(t->bounded);
                  Recursion again;
                  t->again_code = run(again);
                  return nullptr;
                },
                &t),
            0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  return t;
}

TEST(AotStack, EndlessRecursionTrapsBeforeTheStackEnds) {
  // A small thread stack, one as large as a process's main stack: the trap
  // comes first on both, and a call after it is bounded the same way.
  for (size_t stack : {size_t{1} << 20, size_t{8} << 20}) {
    OnThread t = onThread(stack, 1000);
    EXPECT_EQ(t.endless_code, WASM_RT_TRAP_EXHAUSTION) << stack;
    EXPECT_GT(t.endless.reached, 100u) << stack;
    EXPECT_LT(t.endless.reached * 256, stack) << stack;
    EXPECT_EQ(t.again_code, WASM_RT_TRAP_EXHAUSTION) << stack;
    // The 500 frames the engine allowed by count before, and twice that,
    // still run.
    EXPECT_EQ(t.bounded_code, 0) << stack;
    EXPECT_EQ(t.bounded.reached, 1000u) << stack;
  }
}

TEST(AotStack, TheCallingThreadIsBoundedToo) {
  Recursion r;
  EXPECT_EQ(run(r), WASM_RT_TRAP_EXHAUSTION);
  Recursion fits;
  fits.limit = 1000;
  EXPECT_EQ(run(fits), 0);
  EXPECT_EQ(fits.reached, 1000u);
}

}  // namespace
