#pragma once
// The plug-in runtime: WebAssembly tools of users, loaded from files, each
// answering a "manifest" export with its name, description, schema and entry
// point, and called with a tool's arguments as one JSON object.
//
// --- Interface ---
//   NewPluginRuntime(logger)       makes the cache directory, empty table
//   LoadFromFile(path)             compile, instantiate (no WASI), ask the
//                                  manifest, store under its name (a later
//                                  plug-in of the same name replaces it)
//   ListPlugins / GetPlugin(name)  what is loaded
//   Execute(ctx, name, args)       the entry point's output text
//
// Plug-ins stay loaded until the process ends, with their memory: state
// carries from one call to the next (a call that traps, exits or is
// cancelled leaves its plug-in to start afresh at the next call).
//
// Thread-safety: every operation is safe from any thread. The table has a
// reader/writer lock held only for lookups and stores; calls into one
// plug-in are serialised by the plug-in's own lock (waiting for it ends
// with the caller's context), calls into different plug-ins run in parallel.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "plugins/engine.h"

namespace ferrow::plugins {

// Bound on the "manifest" call at load time.
inline constexpr std::chrono::milliseconds kManifestTimeout{10000};
// The most linear memory one plug-in may have.
inline constexpr uint64_t kPluginMemoryCap = uint64_t{256} << 20;

struct PluginManifest {
  std::string Name;
  std::string Description;
  std::string Version;
  std::optional<json> Schema;  // absent when the manifest has none
  std::string EntryPoint;
};

// One live plug-in instance and the lock that keeps its calls apart.
struct PluginInstance {
  std::timed_mutex mu;
  std::unique_ptr<Instance> instance;
};

struct LoadedPlugin {
  std::string Name;
  std::string Description;
  std::string Version;
  std::optional<json> Schema;
  std::string EntryPoint;
  std::shared_ptr<PluginInstance> plugin;
};

struct PluginRuntimeOptions {
  uint64_t memory_cap_bytes = kPluginMemoryCap;
  std::chrono::milliseconds manifest_timeout = kManifestTimeout;
};

class PluginRuntime {
 public:
  PluginRuntime(log::Logger logger, std::string cache_dir, PluginRuntimeOptions options = {});

  Status LoadFromFile(const std::string& path);
  std::vector<PluginManifest> ListPlugins() const;
  Result<LoadedPlugin> GetPlugin(const std::string& name) const;
  Result<std::string> Execute(const Context& ctx, const std::string& name, const json& args) const;

  const std::string& cacheDir() const { return cacheDir_; }

 private:
  log::Logger logger_;
  std::map<std::string, LoadedPlugin> plugins_;
  mutable std::shared_mutex mu_;
  std::string cacheDir_;
  PluginRuntimeOptions options_;
};

std::shared_ptr<PluginRuntime> NewPluginRuntime(log::Logger logger, PluginRuntimeOptions options = {});

// The cache directory: "ferrow-plugins" in $TMPDIR, or in /tmp when TMPDIR
// is unset or empty.
std::string PluginCacheDir();

// Decodes a manifest: a JSON object (or null) whose text fields are texts
// and whose "schema" is an object when present and not null.
Result<PluginManifest> ParseManifest(std::string_view text);

}  // namespace ferrow::plugins
