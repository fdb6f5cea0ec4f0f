// The linear memories of the ahead-of-time engine: the generated code checks
// no bounds, so an access past a memory's pages must fault into a trap; a
// memory kept for the next instance must hold nothing of the last guest.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "treesitter/aot/wasm_rt_ext.h"

namespace {

constexpr uint64_t kPage = 65536;

struct Access {
  wasm_rt_memory_t* m;
  uint64_t at;
  uint8_t value = 0xAA;
  bool write = false;
};

// One guest access to `m` at `at`, as the generated code makes it (base +
// offset, no check): 0 when it was made, else the trap code.
int guestAccess(Access& a) {
  return ferrow_wasm_try(
      a.m,
      [](void* p) {
        auto* a = static_cast<Access*>(p);
        volatile uint8_t* at = a->m->data + a->at;
        if (a->write) {
          *at = a->value;
        } else {
          a->value = *at;
        }
      },
      &a);
}

TEST(AotMemory, AccessesPastTheSizeTrapAndGrowingOpensThem) {
  wasm_rt_init();
  wasm_rt_memory_t m{};
  ASSERT_EQ(ferrow_wasm_try(
                &m, [](void* p) { wasm_rt_allocate_memory(static_cast<wasm_rt_memory_t*>(p), 1, 3); }, &m),
            0);
  ASSERT_EQ(m.size, kPage);
  struct Case {
    uint64_t at;
    bool write;
    int want;  // 0: made
  } cases[] = {
      {0, true, 0},
      {kPage - 1, false, 0},
      {kPage, false, WASM_RT_TRAP_OOB},
      {kPage, true, WASM_RT_TRAP_OOB},
      {3 * kPage, false, WASM_RT_TRAP_OOB},  // past the maximum too
      // The farthest a 32-bit index and offset reach.
      {(uint64_t{2} << 32) - 2, false, WASM_RT_TRAP_OOB},
  };
  for (const auto& c : cases) {
    Access a{&m, c.at};
    a.write = c.write;
    EXPECT_EQ(guestAccess(a), c.want) << c.at << (c.write ? " write" : " read");
  }
  // A trap leaves the thread able to take the next one.
  Access again{&m, kPage};
  EXPECT_EQ(guestAccess(again), WASM_RT_TRAP_OOB);

  EXPECT_EQ(wasm_rt_grow_memory(&m, 1), 1u);
  Access grown{&m, kPage + 7};
  EXPECT_EQ(guestAccess(grown), 0);
  EXPECT_EQ(grown.value, 0);
  Access past{&m, 2 * kPage};
  EXPECT_EQ(guestAccess(past), WASM_RT_TRAP_OOB);
  EXPECT_EQ(wasm_rt_grow_memory(&m, 2), UINT32_MAX);  // beyond the maximum of 3 pages
  EXPECT_EQ(ferrow_wasm_take_grow_refused(), 1);
  EXPECT_EQ(m.size, 2 * kPage);
  wasm_rt_free_memory(&m);
}

TEST(AotMemory, AKeptMemoryShowsItsImageAgainAndNothingOfTheLastGuest) {
  wasm_rt_init();
  static const uint8_t bytes[] = "..hello..world";
  static const ferrow_wasm_segment_t segs[] = {{100, 2, 5}, {kPage - 5, 9, 5}};
  struct Made {
    wasm_rt_memory_t m{};
  } first, second, third;
  auto make = [](void* p) {
    ferrow_wasm_allocate_image_memory(&static_cast<Made*>(p)->m, 1, 4, bytes, segs, 2);
  };
  ASSERT_EQ(ferrow_wasm_try(&first.m, make, &first), 0);
  EXPECT_EQ(std::memcmp(first.m.data + 100, "hello", 5), 0);
  EXPECT_EQ(std::memcmp(first.m.data + kPage - 5, "world", 5), 0);
  first.m.data[100] = 'J';
  first.m.data[200] = 7;
  ASSERT_EQ(wasm_rt_grow_memory(&first.m, 2), 1u);
  first.m.data[kPage + 5] = 9;
  first.m.data[3 * kPage - 1] = 9;
  uint8_t* kept = first.m.data;
  wasm_rt_free_memory(&first.m);

  ASSERT_EQ(ferrow_wasm_try(&second.m, make, &second), 0);
  EXPECT_EQ(second.m.data, kept);  // the memory was kept
  EXPECT_EQ(second.m.size, kPage);
  EXPECT_EQ(std::memcmp(second.m.data + 100, "hello", 5), 0);
  EXPECT_EQ(second.m.data[200], 0);
  // Up to the size its last guest had, the memory reads zeros; past it, it
  // traps.
  Access within{&second.m, 3 * kPage - 1};
  EXPECT_EQ(guestAccess(within), 0);
  EXPECT_EQ(within.value, 0);
  Access past{&second.m, 3 * kPage};
  EXPECT_EQ(guestAccess(past), WASM_RT_TRAP_OOB);
  // A guest that writes past its own size leaves nothing there either.
  Access stray{&second.m, 2 * kPage + 1};
  stray.write = true;
  EXPECT_EQ(guestAccess(stray), 0);
  // The pages of the image the last guest wrote are written again.
  second.m.data[100] = 'Y';
  second.m.data[kPage - 1] = 'X';
  second.m.data[300] = 5;
  wasm_rt_free_memory(&second.m);

  ASSERT_EQ(ferrow_wasm_try(&third.m, make, &third), 0);
  EXPECT_EQ(third.m.data, kept);
  EXPECT_EQ(std::memcmp(third.m.data + 100, "hello", 5), 0);
  EXPECT_EQ(std::memcmp(third.m.data + kPage - 5, "world", 5), 0);
  EXPECT_EQ(third.m.data[200], 0);
  EXPECT_EQ(third.m.data[300], 0);
  Access gone{&third.m, 2 * kPage + 1};
  EXPECT_EQ(guestAccess(gone), WASM_RT_TRAP_OOB);
  ASSERT_EQ(wasm_rt_grow_memory(&third.m, 2), 1u);
  EXPECT_EQ(third.m.data[kPage + 5], 0);
  EXPECT_EQ(third.m.data[2 * kPage + 1], 0);
  wasm_rt_free_memory(&third.m);
}

// A child process made by fork reuses a kept memory just as its parent
// does: what its guest wrote is gone for its next guest (the pages are told
// by its own page map, not its parent's).
TEST(AotMemory, AKeptMemoryInAForkedChildShowsNothingOfItsLastGuest) {
  wasm_rt_init();
  static const uint8_t bytes[] = "..hello..world";
  static const ferrow_wasm_segment_t segs[] = {{100, 2, 5}};
  struct Made {
    wasm_rt_memory_t m{};
  } parent;
  auto make = [](void* p) { ferrow_wasm_allocate_image_memory(&static_cast<Made*>(p)->m, 1, 4, bytes, segs, 1); };
  // The parent writes one page of the image and keeps the memory.
  ASSERT_EQ(ferrow_wasm_try(&parent.m, make, &parent), 0);
  parent.m.data[200] = 1;
  wasm_rt_free_memory(&parent.m);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Made first, second;
    if (ferrow_wasm_try(&first.m, make, &first) != 0) _exit(10);
    // A page the parent never wrote.
    first.m.data[kPage / 2] = 7;
    first.m.data[200] = 7;
    wasm_rt_free_memory(&first.m);
    if (ferrow_wasm_try(&second.m, make, &second) != 0) _exit(11);
    int code = second.m.data[kPage / 2] != 0 ? 12 : second.m.data[200] != 0 ? 13
               : std::memcmp(second.m.data + 100, "hello", 5) != 0 ? 14 : 0;
    wasm_rt_free_memory(&second.m);
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A fault the guest did not make is not taken for a trap: the process ends
// as it would without the handler.
TEST(AotMemoryDeathTest, FaultsElsewhereAreNotTraps) {
  wasm_rt_init();
  wasm_rt_memory_t m{};
  ASSERT_EQ(ferrow_wasm_try(
                &m, [](void* p) { wasm_rt_allocate_memory(static_cast<wasm_rt_memory_t*>(p), 1, 1); }, &m),
            0);
  EXPECT_DEATH(
      ferrow_wasm_try(
          &m,
          [](void*) {
            volatile uint8_t* p = reinterpret_cast<uint8_t*>(uintptr_t{16});
            *p = 1;
          },
          nullptr),
      "");
  wasm_rt_free_memory(&m);
}

}  // namespace
