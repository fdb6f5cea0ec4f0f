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
// Parses the command line into `cfg` and `flags` (bound by NewApp): "--x="
// is an empty value, a text flag given again wins over the earlier one, a
// list flag adds its values (an empty one adds none). Throws the parser's
// CLI::ParseError or CLI::Success (--help, --version).
void Parse(CLI::App& app, config::Config& cfg, int argc, char** argv);

// Where the value of a value-taking flag lies among `args` (the arguments
// after the program name), as the parser reads them: `args[arg]` from
// `offset` on ("--x=v": after the "="; "--x" "v": the whole next word).
struct FlagValue {
  std::string flag;  // "--x"
  size_t arg = 0;
  size_t offset = 0;
};
std::vector<FlagValue> FlagValues(const CLI::App& app, const std::vector<std::string>& args);

// What the parser prints before a failed run: "Error: <msg>" and the usage.
std::string UsageText(const CLI::App& app);

}  // namespace ferrow::cli
