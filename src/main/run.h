#pragma once
// Start-up, the two run modes and shutdown.

#include "base/error.h"
#include "cli.h"
#include "config/config.h"

namespace ferrow::app {

// The command's action. Returns an error only for start-up failures (and for
// a runner-mode prompt that cannot be rendered); every other end of the run
// returns success or ends the process itself.
Status Run(config::Config& cfg, const cli::Flags& flags);

}  // namespace ferrow::app
