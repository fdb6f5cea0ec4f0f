#include "overlay/init.h"

#include "sandbox/child.h"
#include "sandbox/sandbox.h"

namespace ferrow::overlay {
namespace {
constexpr const char* kPrefix = "overlay init";
constexpr uint64_t kAll = 0x7fff;
}  // namespace

Status ApplyLandlockRaw(const std::string& project_dir) {
  std::vector<sandbox::ChildRule> rows = {{project_dir, kAll}, {sandbox::TempDir(), kAll}};
  for (auto& r : sandbox::SystemRows()) rows.push_back(std::move(r));
  for (auto& r : sandbox::DeviceRows(true)) rows.push_back(std::move(r));
  return sandbox::ApplyChildRules(rows);
}

void ExecInit(int argc, char** argv) {
  sandbox::InitArgs a = sandbox::ParseInitArgs(kPrefix, argc, argv);
  sandbox::MakeMountsPrivate(kPrefix);
  sandbox::Bind(kPrefix, "bind mount", a.b, a.a);
  sandbox::EnterConfineExec(kPrefix, a.a, ApplyLandlockRaw, a.command);
}

}  // namespace ferrow::overlay
