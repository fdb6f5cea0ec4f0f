#include "client/modes.h"

#include "client/runner.h"

namespace ferrow::client {

std::shared_ptr<Client> NewClient(const Context& ctx, const log::Logger& logger, const config::Config& cfg) {
  // The overlay and worktree managers are attached by the start-up after
  // construction. The browser manager is built idle; each run starts it.
  auto c = std::make_shared<Client>(logger, cfg, NewSkillRegistry(logger, cfg));
  c->StartMCPServers(ctx);
  c->CreateBrowserManager();
  return c;
}

Status RunRunner(const Context& ctx, const std::shared_ptr<Client>& c, const RunnerSettings& settings) {
  RunnerClient rc(c, settings.version);
  if (settings.prompt) rc.UpdatePrompt(*settings.prompt);
  return rc.Run(ctx);
}

Status RunRunner(const Context& ctx, const std::shared_ptr<Client>& c) { return RunRunner(ctx, c, RunnerSettings{}); }

}  // namespace ferrow::client
