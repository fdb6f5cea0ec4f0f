#include "worktree/init.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "base/shared_root.h"
#include "sandbox/child.h"
#include "sandbox/sandbox.h"
#include "worktree/manager.h"

namespace ferrow::worktree {
namespace {
constexpr const char* kPrefix = "worktree init";
constexpr uint64_t kAll = 0x7fff;
}  // namespace

Status ApplyLandlockWorktree(const std::string& repo_dir) {
  std::vector<sandbox::ChildRule> rows = {{repo_dir, kAll}, {kOrigGitDir, kAll}, {sandbox::TempDir(), kAll}};
  for (auto& r : sandbox::SystemRows()) rows.push_back(std::move(r));
  for (auto& r : sandbox::DeviceRows(false)) rows.push_back(std::move(r));
  return sandbox::ApplyChildRules(rows);
}

void ExecInit(int argc, char** argv) {
  using sandbox::Die;
  sandbox::InitArgs a = sandbox::ParseInitArgs(kPrefix, argc, argv);
  sandbox::MakeMountsPrivate(kPrefix);
  // The shared directory under /tmp must be ours: a link planted there would
  // carry the mount of the git directory elsewhere.
  if (auto s = SecureRoot("/tmp/orig_work"); !s) Die(kPrefix, fmt::format("mkdir {}: {}", kOrigGitDir, s.error().message()));
  if (auto s = fs::MkdirAll(kOrigGitDir, 0755); !s) {
    Die(kPrefix, fmt::format("mkdir {}: {}", kOrigGitDir, s.error().message()));
  }
  sandbox::Bind(kPrefix, "bind", a.a + "/.git", kOrigGitDir);
  sandbox::Bind(kPrefix, "bind", a.b, a.a);
  sandbox::EnterConfineExec(kPrefix, a.a, ApplyLandlockWorktree, a.command);
}

}  // namespace ferrow::worktree
