// ferrow-runner: lends this machine and a project directory to Ferrow Hub.
#include <cstdio>
#include <cstring>

#include "base/process.h"
#include "base/process_spawner.h"
#include "build_info.h"
#include "cli.h"
#include "credentials.h"
#include "overlay/init.h"
#include "worktree/init.h"
#include "profiling/stacks.h"
#include "run.h"
#include "treesitter/aot/aot_module.h"
#include "updater/updater.h"

namespace {

void PrintFailure(const std::string& msg, const std::string& usage) {
  std::fprintf(stderr, "Error: %s\n%s\n", msg.c_str(), usage.c_str());
  std::fprintf(stderr, "Error: %s\n", msg.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Isolated shell children and the spawners of missions' domains re-enter
  // the binary with these first arguments, before any flag parsing; none
  // returns.
  if (argc > 1 && std::strcmp(argv[1], "__overlay_init__") == 0) ferrow::overlay::ExecInit(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "__worktree_init__") == 0) ferrow::worktree::ExecInit(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], ferrow::kSpawnerMarker) == 0) ferrow::RunSpawner();

  // Before start-up edits the environment: a restart after a self-update
  // gets the arguments and environment this process started with.
  ferrow::updater::SaveInvocation(argc, argv);
  ferrow::IgnoreSigpipe();
  ferrow::profiling::InstallStackDumper();
  // read_symbols runs the extractor built into this program.
  ferrow::treesitter::UseBuiltinModule();

  ferrow::config::Config cfg;
  cfg.TunnelServerURL = ferrow::build::kTunnelServer;
  cfg.TunnelPorts = {"*"};
  ferrow::cli::Flags flags;
  auto app = ferrow::cli::NewApp(cfg, flags);
  try {
    ferrow::cli::Parse(*app, cfg, argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    return app->exit(e);
  } catch (const CLI::ParseError& e) {
    PrintFailure(e.what(), ferrow::cli::UsageText(*app));
    return 1;
  }
  // The parser holds its own copies now.
  ferrow::app::ScrubArguments(*app, argc, argv);
  if (auto s = ferrow::app::Run(cfg, flags); !s) {
    PrintFailure(s.error().message(), ferrow::cli::UsageText(*app));
    return 1;
  }
  return 0;
}
