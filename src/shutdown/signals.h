#pragma once
// Shutdown signals. The first SIGINT, SIGTERM or SIGHUP logs "Received
// shutdown signal" and cancels the run; later ones are absorbed. In runner
// mode the first signal also arms a watchdog: if the process is still alive
// kWatchdogDelay later, it logs the stacks of every thread and exits with 1.
//
// The handler only writes a byte to a pipe; one task of ours reads it, so
// nothing but async-signal-safe work happens in the handler. Children get the
// default dispositions back when they exec, and no signal mask is inherited.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/context.h"
#include "base/log.h"

namespace ferrow::shutdown {

inline constexpr int kShutdownSignals[] = {SIGINT, SIGTERM, SIGHUP};
inline constexpr std::chrono::seconds kWatchdogDelay{10};
inline constexpr size_t kWatchdogStackBytes = 1 << 20;

enum class Watchdog { kOff, kOn };

class ShutdownSignals {
 public:
  ShutdownSignals(log::Logger logger, Context run, Watchdog watchdog,
                  std::chrono::steady_clock::duration delay = kWatchdogDelay);
  // Stops listening; the watchdog is disarmed (the process is finishing).
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

 private:
  void Loop();

  log::Logger logger_;
  Context run_;
  Watchdog watchdog_;
  std::chrono::steady_clock::duration delay_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ferrow::shutdown
