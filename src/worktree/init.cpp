#include "worktree/init.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/gotext.h"
#include "sandbox/child.h"
#include "sandbox/sandbox.h"
#include "worktree/manager.h"

namespace ferrow::worktree {
namespace {
constexpr const char* kPrefix = "worktree init";
constexpr uint64_t kAll = 0x7fff;
constexpr const char* kOrigWork = "/tmp/orig_work";
}  // namespace

Status ApplyLandlockWorktree(const sandbox::PinnedDir& view, const sandbox::PinnedDir& git_dir) {
  std::vector<sandbox::ChildRule> rows = {
      {view.path(), kAll, view.fd()}, {kOrigGitDir, kAll, git_dir.fd()}, {sandbox::TempDir(), kAll}};
  for (auto& r : sandbox::SystemRows()) rows.push_back(std::move(r));
  for (auto& r : sandbox::DeviceRows(false)) rows.push_back(std::move(r));
  return sandbox::ApplyChildRules(rows);
}

void ExecInit(int argc, char** argv) {
  sandbox::InitArgs a = sandbox::ParseInitArgs(kPrefix, argc, argv);
  sandbox::MakeMountsPrivate(kPrefix);
  sandbox::PinnedDir view = sandbox::PinView(kPrefix, a);
  // The repository's own git directory, where the worktree's ".git" file
  // points through "/tmp/orig_work/.git". That place is a file system of
  // this child's own: no other command can swap or fill it.
  const std::string git_path = a.a + "/.git";
  sandbox::PinnedDir git_dir = sandbox::OpenTarget(kPrefix, "bind", git_path, git_path, false);
  sandbox::PinnedDir orig_work = sandbox::MountPrivateTmpfs(kPrefix, kOrigWork);
  if (::mkdirat(orig_work.fd(), ".git", 0755) != 0) {
    sandbox::Die(kPrefix, fmt::format("mkdir {}: {}", kOrigGitDir, gotext::ErrnoText(errno)));
  }
  sandbox::PinnedDir git_place = sandbox::OpenTarget(kPrefix, "bind", git_path, kOrigGitDir, false);
  sandbox::Bind(kPrefix, "bind", git_dir, git_place);
  sandbox::PinnedDir repo = sandbox::OpenTarget(kPrefix, "bind", a.b, a.a, true);
  sandbox::Bind(kPrefix, "bind", view, repo);
  sandbox::CoverManagerRoots(kPrefix);
  sandbox::EnterConfineExec(kPrefix, a.a, view, [&] { return ApplyLandlockWorktree(view, git_dir); }, a.command);
}

}  // namespace ferrow::worktree
