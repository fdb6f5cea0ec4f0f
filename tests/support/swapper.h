#pragma once
// Exchanges two paths (renameat2 with RENAME_EXCHANGE) again and again on a
// thread of its own, as a process racing the runner would, from the
// constructor (which returns once a few exchanges have happened) until the
// destructor. An exchange that fails (a path has gone) ends it early.

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <string>
#include <thread>

namespace ferrow::testing {

class Swapper {
 public:
  Swapper(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {
    t_ = std::thread([this] {
      while (!stop_.load()) {
        if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) != 0) break;
        ++swaps_;
      }
      ended_ = true;
    });
    while (swaps_.load() < 2 && !ended_.load()) std::this_thread::yield();
  }
  ~Swapper() {
    stop_ = true;
    t_.join();
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

  int swaps() const { return swaps_.load(); }

 private:
  std::string a_, b_;
  std::atomic<bool> stop_{false}, ended_{false};
  std::atomic<int> swaps_{0};
  std::thread t_;
};

}  // namespace ferrow::testing
