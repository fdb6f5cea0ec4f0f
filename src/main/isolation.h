#pragma once
// The mission isolation of one run: the overlay and worktree managers that
// the flags ask for, attached to the client, and their clean-up at the end
// (worktrees first, then overlays: last arranged, first run). The clean-up
// (the destructor) must come after every process of the missions is gone
// (their cages killed, language servers included): one still running could
// swap what is being removed.

#include <memory>

#include "base/error.h"
#include "base/log.h"
#include "client/client.h"
#include "config/config.h"

namespace ferrow::app {

class Isolation {
 public:
  // Makes the managers on the base directory (--work-dir, else the current
  // directory) and attaches them to `c`.
  static Result<std::unique_ptr<Isolation>> Start(const config::Config& cfg, const log::Logger& logger,
                                                  client::Client& c);
  ~Isolation();  // Cleanup of both

  struct Managers;

 private:
  Isolation() = default;
  std::unique_ptr<Managers> m_;
};

}  // namespace ferrow::app
