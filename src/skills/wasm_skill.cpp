/*
 * Turns WebAssembly plug-ins into skills. Each skill passes its call, by plug-in name, to one
 * runtime shared by all plug-ins loaded from a directory, and returns the output as a single text
 * block. The directory's .wasm files are loaded in name order before any skill is registered.
 */
#include "skills/wasm_skill.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>


namespace ferrow::skills {

std::shared_ptr<WASMSkill> NewWASMSkill(std::shared_ptr<plugins::PluginRuntime> runtime,
                                        plugins::LoadedPlugin plugin, log::Logger logger) {
  return std::make_shared<WASMSkill>(std::move(runtime), std::move(plugin), std::move(logger));
}

Result<Blocks> WASMSkill::Execute(const Context& ctx, const Args& args) {
  auto out = runtime_->Execute(ctx, plugin_.Name, args);
  if (!out) {
    logger_.error("WASM plugin execution failed", {log::F("plugin", plugin_.Name), log::F("error", out.error())});
    return Fail(Wrap(out.error(), "WASM plugin execution failed"));
  }
  logger_.debug("WASM plugin executed successfully", {log::F("plugin", plugin_.Name)});
  return TextResult(std::move(*out));
}

size_t RegisterWASMPlugins(Registry& registry, const log::Logger& logger, const std::string& dir) {
  auto runtime = plugins::NewPluginRuntime(logger);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    logger.debug("No .ferrow-plugins directory found, skipping WASM plugin loading");
    return 0;
  }
  std::vector<std::string> names;
  // A listing error ends the scan, keeping the names found so far.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.ends_with(".wasm")) names.push_back(std::move(name));
  }
  // Sorting makes the load order independent of the directory's order.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = dir + "/" + name;
    if (auto st = runtime->LoadFromFile(path); !st) {
      logger.warn("Failed to load WASM plugin", {log::F("path", path), log::F("error", st.error())});
    }
  }
  // The returned count is the number of plug-ins the runtime lists; GetPlugin and Register only
  // decide whether a skill is added, and Register's result is ignored.
  const auto listed = runtime->ListPlugins();
  for (const auto& m : listed) {
    auto p = runtime->GetPlugin(m.Name);
    if (!p) continue;
    (void)registry.Register(NewWASMSkill(runtime, std::move(*p), logger));
  }
  logger.info("📦 WASM plugin runtime initialized", {log::F("plugins_loaded", listed.size())});
  return listed.size();
}

}  // namespace ferrow::skills
