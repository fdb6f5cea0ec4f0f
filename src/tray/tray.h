#pragma once
// The system-tray hook. This build has no tray: Run logs that, performs the
// ready action at once and waits until Quit.
//
// Thread-safety: Quit is safe from any thread, any number of times.

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/log.h"

namespace ferrow::tray {

class Tray {
 public:
  explicit Tray(log::Logger logger) : logger_(std::move(logger)) {}
  void Run(const std::function<void()>& on_ready);
  void Quit();

 private:
  log::Logger logger_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
};

}  // namespace ferrow::tray
