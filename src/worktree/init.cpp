#include "worktree/init.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/gotext.h"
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
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    Die(kPrefix, "make mounts private: " + gotext::ErrnoText(errno));
  }
  // The shared directory under /tmp must be ours: a link planted there would
  // carry the mount of the git directory elsewhere.
  if (auto s = SecureRoot("/tmp/orig_work"); !s) Die(kPrefix, fmt::format("mkdir {}: {}", kOrigGitDir, s.error().message()));
  if (auto s = fs::MkdirAll(kOrigGitDir, 0755); !s) {
    Die(kPrefix, fmt::format("mkdir {}: {}", kOrigGitDir, s.error().message()));
  }
  std::string git_dir = a.a + "/.git";
  if (::mount(git_dir.c_str(), kOrigGitDir, nullptr, MS_BIND, nullptr) != 0) {
    Die(kPrefix, fmt::format("bind {} -> {}: {}", git_dir, kOrigGitDir, gotext::ErrnoText(errno)));
  }
  if (::mount(a.b.c_str(), a.a.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    Die(kPrefix, fmt::format("bind {} -> {}: {}", a.b, a.a, gotext::ErrnoText(errno)));
  }
  if (::chdir(a.a.c_str()) != 0) Die(kPrefix, "chdir: " + gotext::ErrnoText(errno));
  if (auto s = ApplyLandlockWorktree(a.a); !s) {
    std::string line = fmt::format("{}: landlock (non-fatal): {}\n", kPrefix, s.error().message());
    ssize_t r = ::write(2, line.data(), line.size());
    (void)r;
  }
  sandbox::LookupAndExec(kPrefix, a.command);
}

}  // namespace ferrow::worktree
