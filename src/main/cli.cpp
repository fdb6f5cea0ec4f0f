#include "cli.h"

#include <algorithm>

#include <fmt/format.h>

#include "build_info.h"

namespace ferrow::cli {
namespace {

bool TakesValue(const CLI::Option& o) { return !o.get_positional() && o.get_items_expected_max() > 0; }

}  // namespace

std::string VersionText() {
  return fmt::format("{} (commit={} branch={} built={})", build::kVersion, build::kCommit, build::kBranch,
                     build::kBuildDate);
}

std::unique_ptr<CLI::App> NewApp(config::Config& cfg, Flags& flags) {
  auto app = std::make_unique<CLI::App>(
      std::string(kShort) +
          "\n\nferrow-runner is a lightweight local skill executor that connects to Ferrow Hub missions over "
          "WebSocket\nand executes skills (file operations, search, shell commands, ...) on your machine.\n\n"
          "Examples:\n"
          "  # Recommended: connect with a connection string from Ferrow Hub\n"
          "  ferrow-runner --connect \"ferrowhub://connect?token=...\"\n\n"
          "  # Deprecated: separate flags\n"
          "  ferrow-runner --mission-id <id> --auth <key> --server wss://hub.example.com\n",
      kCommandName);
  app->set_help_flag("-h,--help", "help for ferrow-runner");
  app->set_version_flag("-v,--version", std::string(kCommandName) + " version " + VersionText(),
                        "version for ferrow-runner");

  auto* connect = app->add_option("--connect", cfg.ConnectionString, "Connection string (ferrowhub://connect?token=...)");
  auto* mission = app->add_option("--mission-id", cfg.MissionID, "[DEPRECATED] Mission ID to connect to");
  auto* auth = app->add_option("--auth", cfg.AuthString, "[DEPRECATED] Authentication string (API key or Clerk token)");
  auto* server = app->add_option("--server", cfg.ServerURL, "[DEPRECATED] Server URL")->capture_default_str();
  connect->excludes(mission)->excludes(auth)->excludes(server);
  app->add_option("--auth-type", cfg.AuthType, "[DEPRECATED] Auth type: 'api' or 'clerk'")->capture_default_str();
  app->add_option("--prompt", cfg.PromptFile, "Path to custom prompt file (default: embedded prompt.txt)");
  app->add_option("--key-file", cfg.KeyFile,
                  "Path to runner key file (default: ~/.ferrow-runner/key, override: FERROW_RUNNER_KEY_FILE env var)");
  app->add_flag("--insecure-skip-verify", cfg.InsecureSkipVerify, "Skip TLS certificate verification (use with caution)");
  app->add_flag("--debug", cfg.Debug, "Enable debug logging");
  app->add_flag("--enable-desktop", cfg.EnableDesktop, "Enable desktop skill (screenshot, mouse, keyboard control)");
  app->add_flag("--enable-browser", cfg.EnableBrowser, "Enable headless browser with CDP (Chrome DevTools Protocol)");
  app->add_option("--cdp-url", cfg.CDPUrl,
                  "Connect to existing CDP endpoint (e.g. ws://localhost:9222) - implies --enable-browser");
  app->add_flag("--overlay", cfg.EnableOverlay, "Use fuse-overlayfs per mission (COW file isolation)");
  app->add_flag("--worktree", cfg.EnableWorktree, "Use git worktree per mission (branch isolation)");
  app->add_option("--work-dir", cfg.WorkDir, "Working directory (default: current directory)");
  app->add_flag("--tunnel", cfg.EnableTunnel, "Enable tunnel (expose local ports via tunnel server)");
  app->add_option("--tunnel-server", cfg.TunnelServerURL, "Tunnel server WebSocket URL (default baked in at build time)")
      ->capture_default_str();
  // List flags take one value per occurrence; a positional word after them is
  // never swallowed. The first occurrence replaces the default.
  app->add_option("--tunnel-ports", cfg.TunnelPorts,
                  "Ports to expose (repeatable): '*' for all, '5173', or '80:host:80'")
      ->delimiter(',')
      ->allow_extra_args(false)
      ->capture_default_str();
  app->add_option("--mcp", cfg.MCPServers, "MCP server command (repeatable): 'command' or 'name:command'")
      ->allow_extra_args(false);
  app->add_option("--exec", cfg.ExecCmds, "Child process to run alongside the runner (repeatable), e.g. 'vite dev'")
      ->allow_extra_args(false);
  app->add_flag("--no-sandbox", cfg.NoSandbox, "Disable filesystem sandbox (Landlock)");
  app->add_option("--sandbox-rw", cfg.SandboxRWDirs, "Additional read-write directories for sandbox (repeatable)")
      ->delimiter(',')
      ->allow_extra_args(false);
  app->add_option("--sandbox-ro", cfg.SandboxRODirs, "Additional read-only directories for sandbox (repeatable)")
      ->delimiter(',')
      ->allow_extra_args(false);
  app->add_flag("--no-update", flags.no_update, "Skip auto-update check on startup");
  app->add_option("--profile", cfg.ProfileAddr,
                  "Enable profiling server on this address (e.g. localhost:6060) for memory and CPU profiling");
  app->add_option("args", flags.positional)->group("");  // accepted and ignored
  // A text flag given again replaces the earlier value, as users expect of
  // a command line (a wrapper script's defaults, then the user's own).
  for (CLI::Option* o : app->get_options()) {
    if (TakesValue(*o) && o->get_items_expected_max() == 1) o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  return app;
}

std::vector<FlagValue> FlagValues(const CLI::App& app, const std::vector<std::string>& args) {
  std::vector<FlagValue> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;  // the rest is positional
    if (a.size() < 3 || a.compare(0, 2, "--") != 0) continue;
    size_t eq = a.find('=');
    std::string name = a.substr(0, eq);
    const CLI::Option* o = app.get_option_no_throw(name);
    if (o == nullptr || !TakesValue(*o)) continue;
    if (eq != std::string::npos) {
      out.push_back({name, i, eq + 1});
    } else if (i + 1 < args.size()) {
      // The parser takes the next word whatever it looks like.
      out.push_back({name, i + 1, 0});
      ++i;
    }
  }
  return out;
}

void Parse(CLI::App& app, config::Config& cfg, int argc, char** argv) {
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  // CLI11 reads "--x=" like a bare "--x" and takes the next word as the
  // value; here it is an empty value, so "--x=" becomes "--x" "". A value
  // given as a word of its own ("--x" "") is left as it is: it is empty
  // already, and only the "=" form has a value starting past the flag.
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  size_t next = 0;
  for (const FlagValue& v : FlagValues(app, args)) {
    for (; next <= v.arg; ++next) {
      const std::string& a = args[next];
      if (next == v.arg && v.offset > 0 && v.offset == a.size()) {
        words.push_back(v.flag);
        words.emplace_back();
      } else {
        words.push_back(a);
      }
    }
  }
  words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  std::reverse(words.begin(), words.end());  // the parser takes them last first
  app.parse(std::move(words));
  // An empty value adds no entry to a list.
  for (auto* list : {&cfg.TunnelPorts, &cfg.MCPServers, &cfg.ExecCmds, &cfg.SandboxRWDirs, &cfg.SandboxRODirs}) {
    std::erase(*list, std::string());
  }
}

std::string UsageText(const CLI::App& app) {
  std::string help = app.help();
  // The usage without the long description, as printed after an error.
  size_t at = help.find("Usage:");
  if (at == std::string::npos) at = help.find("Options:");
  return at == std::string::npos ? help : help.substr(at);
}

}  // namespace ferrow::cli
