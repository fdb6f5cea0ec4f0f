#pragma once
// The command line of ferrow-runner: one command, 25 long flags bound to the
// process-wide configuration.

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "config/config.h"

namespace ferrow::cli {

inline constexpr const char* kCommandName = "ferrow-runner";
inline constexpr const char* kShort = "Local skill executor for Ferrow Hub missions";

struct Flags {
  bool no_update = false;
  std::vector<std::string> positional;  // accepted and ignored
};

// The version text: "<version> (commit=<c> branch=<b> built=<d>)".
std::string VersionText();
std::unique_ptr<CLI::App> NewApp(config::Config& cfg, Flags& flags);
// What the parser prints before a failed run: "Error: <msg>" and the usage.
std::string UsageText(const CLI::App& app);

}  // namespace ferrow::cli
