#pragma once
// One loaded WebAssembly plug-in offered as a skill: its name, description
// and schema are the plug-in's own, its calls go through the shared runtime.

#include <memory>
#include <string>

#include "base/log.h"
#include "plugins/runtime.h"
#include "skills/registry.h"
#include "skills/skill.h"

namespace ferrow::skills {

class WASMSkill : public Skill {
 public:
  WASMSkill(std::shared_ptr<plugins::PluginRuntime> runtime, plugins::LoadedPlugin plugin, log::Logger logger)
      : runtime_(std::move(runtime)), plugin_(std::move(plugin)), logger_(std::move(logger)) {}
  std::string Description() const override { return plugin_.Description; }
  Result<Blocks> Execute(const Context& ctx, const Args& args) override;
  std::string Name() const override { return plugin_.Name; }
  // Null when the manifest has no schema.
  json Schema() const override { return plugin_.Schema ? *plugin_.Schema : json(); }

 private:
  std::shared_ptr<plugins::PluginRuntime> runtime_;
  plugins::LoadedPlugin plugin_;
  log::Logger logger_;
};

std::shared_ptr<WASMSkill> NewWASMSkill(std::shared_ptr<plugins::PluginRuntime> runtime,
                                        plugins::LoadedPlugin plugin, log::Logger logger);

// The plug-in directory beside the project.
inline constexpr const char* kPluginDir = ".ferrow-plugins";

// Loads every "*.wasm" entry of `dir` in name order into a new runtime and
// registers one skill per loaded plug-in. A file that fails to load is
// logged and skipped; a directory that cannot be listed loads nothing.
// Returns the number of plug-ins registered.
size_t RegisterWASMPlugins(Registry& registry, const log::Logger& logger, const std::string& dir = kPluginDir);

}  // namespace ferrow::skills
