#include "plugins/engine.h"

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

}  // namespace ferrow::plugins
