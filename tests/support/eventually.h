#pragma once
// Waits for what another thread or process does: `pred` is asked until it
// holds or the time is up. A loaded two-core machine under the sanitizers
// takes its time, so the bound is generous; a wait that holds early ends
// early, so a generous bound costs nothing when all is well.
//
//   EXPECT_TRUE(Eventually([&] { return done; }));
//   Eventually(pred, 5s)          a bound of its own
//   Eventually(pred, 5s, 50ms)    a costly `pred`, asked less often

#include <chrono>
#include <functional>
#include <thread>

namespace ferrow::testing {

inline constexpr std::chrono::milliseconds kEventuallyLimit = std::chrono::seconds(20);

inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = kEventuallyLimit,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  return pred();
}

}  // namespace ferrow::testing
