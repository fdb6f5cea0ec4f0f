/*
 * Reads and compiles plug-in modules from files and runs exports in fresh instances.
 * CallModuleFile keeps the last compiled module behind a function-local mutex, so repeated calls
 * on one path skip decoding. Each call then gets its own instance with WASI and the extractor's
 * memory cap.
 */
#include "plugins/engine.h"

#include <mutex>

#include "base/fs.h"

namespace ferrow::plugins {

Result<std::shared_ptr<const Module>> CompileModuleFile(const std::string& path) {
  auto bytes = fs::ReadFile(path);
  if (!bytes) return Fail(bytes.error());
  return CompileModule(*bytes, path);
}

Result<std::string> CallOnce(const Context& ctx, const Module& module, const std::string& export_name,
                             std::string input, const InstanceOptions& options) {
  auto inst = module.Instantiate(options);
  if (!inst) return Fail(inst.error());
  return (*inst)->Call(ctx, export_name, std::move(input));
}

Result<std::string> CallModuleFile(const Context& ctx, const std::string& path, const std::string& export_name,
                                   std::string input) {
  static std::mutex mu;
  static std::string cached_path;
  static std::shared_ptr<const Module> cached;
  std::shared_ptr<const Module> module;
  {
    std::lock_guard lk(mu);
    // Only the most recent path is kept, so alternating between two files recompiles on every
    // call.
    if (cached && cached_path == path) module = cached;
  }
  // Compilation runs outside the lock, so callers that hit the cache are not held up by a slow
  // decode.
  if (!module) {
    auto compiled = CompileModuleFile(path);
    if (!compiled) return Fail(compiled.error());
    module = *compiled;
    std::lock_guard lk(mu);
    cached_path = path;
    cached = module;
  }
  InstanceOptions options;
  options.wasi = true;
  options.memory_cap_bytes = kExtractorMemoryCap;
  return CallOnce(ctx, *module, export_name, std::move(input), options);
}

}  // namespace ferrow::plugins
