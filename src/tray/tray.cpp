/*
 * Stub tray: Run calls the ready callback, then blocks under mu_ until Quit sets quit_ and wakes
 * it.
 */
#include "tray/tray.h"

namespace ferrow::tray {

void Tray::Run(const std::function<void()>& on_ready) {
  logger_.info("System tray not available (stub)");
  if (on_ready) on_ready();
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return quit_; });
}

void Tray::Quit() {
  std::lock_guard lk(mu_);
  quit_ = true;
  cv_.notify_all();
}

}  // namespace ferrow::tray
