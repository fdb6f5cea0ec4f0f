#pragma once
// Waits for a condition that another process or thread makes true.

#include <chrono>
#include <thread>

namespace ferrow::testing {

// Polls `cond` until it holds or `limit` has passed; its last answer.
template <class F>
bool Within(std::chrono::milliseconds limit, F cond) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace ferrow::testing
