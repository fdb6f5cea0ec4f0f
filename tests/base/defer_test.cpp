/*
 * Tests the guard that Defer returns. The guard runs its callback once when it leaves scope, with
 * guards running in reverse order of creation, and it also runs during exception unwinding. After
 * dismiss it never runs. It runs only in the guard it was moved into.
 */
#include "base/defer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <type_traits>

namespace ferrow {
namespace {

TEST(Defer, RunsOnceAtScopeEndAndInReverseOrder) {
  std::string order;
  {
    auto a = Defer([&] { order += 'a'; });
    auto b = Defer([&] { order += 'b'; });
    EXPECT_EQ(order, "");
  }
  EXPECT_EQ(order, "ba");
}

TEST(Defer, RunsWhileUnwinding) {
  int runs = 0;
  EXPECT_THROW(
      {
        auto d = Defer([&] { ++runs; });
        throw std::runtime_error("out");
      },
      std::runtime_error);
  EXPECT_EQ(runs, 1);
}

TEST(Defer, DismissedNeverRuns) {
  int runs = 0;
  {
    auto d = Defer([&] { ++runs; });
    d.dismiss();
  }
  EXPECT_EQ(runs, 0);
}

// A guard handed on runs once, where it ends up; the one it came from no
// longer runs.
TEST(Defer, MoveHandsTheCleanUpOn) {
  int runs = 0;
  auto make = [&] { return Defer([&] { ++runs; }); };
  {
    auto outer = make();
    {
      // The move empties outer, so its later destruction runs nothing; the final count of 1 checks
      // this.
      auto inner = std::move(outer);
      EXPECT_EQ(runs, 0);
    }
    EXPECT_EQ(runs, 1);
  }
  EXPECT_EQ(runs, 1);

  using Guard = decltype(make());
  static_assert(!std::is_copy_constructible_v<Guard>);
  static_assert(!std::is_copy_assignable_v<Guard>);
  static_assert(std::is_move_constructible_v<Guard>);
}

}  // namespace
}  // namespace ferrow
