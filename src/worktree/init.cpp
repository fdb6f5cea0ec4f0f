#include "worktree/init.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/text.h"
#include "sandbox/child.h"
#include "sandbox/landlock.h"
#include "sandbox/sandbox.h"
#include "worktree/manager.h"

namespace ferrow::worktree {
namespace {
constexpr const char* kPrefix = "worktree init";
// A writable place: the view, its git directory, the temporary directory.
constexpr uint64_t kAll = sandbox::landlock::kAbi3Rights;
constexpr const char* kOrigWork = "/tmp/orig_work";
// A worktree's ".git" file and its record's "gitdir" file hold one line.
constexpr size_t kGitLinkMax = 4096;

// The first `kGitLinkMax` bytes of a regular file, never through a link.
std::string ReadGitLink(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) sandbox::Die(kPrefix, fmt::format("open {}: {}", path, gotext::ErrnoText(errno)));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    sandbox::Die(kPrefix, fmt::format("read {}: not a regular file", path));
  }
  std::string buf(kGitLinkMax, '\0');
  ssize_t n = ::read(fd, buf.data(), buf.size());
  ::close(fd);
  if (n < 0) sandbox::Die(kPrefix, fmt::format("read {}: {}", path, gotext::ErrnoText(errno)));
  buf.resize(static_cast<size_t>(n));
  return std::string(text::TrimSpace(buf));
}

// The name of the worktree's record under the git directory's "worktrees":
// the one its ".git" file names, and only when that record names this
// worktree back (the ".git" file is the mission's to write).
std::string OwnWorktreeRecord(const std::string& git_dir, const std::string& worktree) {
  const std::string link = ReadGitLink(worktree + "/.git");
  const std::string lead = std::string("gitdir: ") + kOrigGitDir + "/worktrees/";
  std::string name = link.rfind(lead, 0) == 0 ? link.substr(lead.size()) : std::string();
  struct stat back, own;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      ::lstat(ReadGitLink(git_dir + "/worktrees/" + name + "/gitdir").c_str(), &back) != 0 ||
      ::lstat((worktree + "/.git").c_str(), &own) != 0 || back.st_dev != own.st_dev || back.st_ino != own.st_ino) {
    sandbox::Die(kPrefix, fmt::format("{}/.git does not name this worktree's record in {}/worktrees", worktree, git_dir));
  }
  return name;
}

bool IsRealDir(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The repository's git directory, mounted at kOrigGitDir, becomes read-only
// for the mission: what git reads there and what can name a program
// (configuration, hooks, attributes, a "commondir" or a per-worktree
// configuration file that would take precedence) stays as the user left
// it, for the runner's git and the user's own. What committing, branching
// and fetching write stays writable: the objects, the refs and their logs,
// and the mission's own worktree record (HEAD, index).
void ProtectGitDir(const sandbox::PinnedDir& git, const sandbox::PinnedDir& view) {
  // Both through their descriptors: the paths they were opened by may name
  // something else by now.
  const std::string git_dir = git.ProcPath();
  const std::string record = "worktrees/" + OwnWorktreeRecord(git_dir, view.ProcPath());
  struct statvfs vfs;
  unsigned long keep = 0;
  if (::statvfs(kOrigGitDir, &vfs) == 0) {
    if (vfs.f_flag & ST_NOSUID) keep |= MS_NOSUID;
    if (vfs.f_flag & ST_NODEV) keep |= MS_NODEV;
    if (vfs.f_flag & ST_NOEXEC) keep |= MS_NOEXEC;
  }
  if (::mount(nullptr, kOrigGitDir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | keep, nullptr) != 0) {
    sandbox::Die(kPrefix, fmt::format("remount {} read-only: {}", kOrigGitDir, gotext::ErrnoText(errno)));
  }
  for (const std::string part : {"objects", "refs", "logs", "rr-cache", "lfs", record.c_str()}) {
    std::string from = git_dir + "/" + part;
    if (!IsRealDir(from)) continue;
    const std::string to = std::string(kOrigGitDir) + "/" + part;
    sandbox::Bind(kPrefix, "bind", sandbox::OpenTarget(kPrefix, "bind", from, from, false),
                  sandbox::OpenTarget(kPrefix, "bind", from, to, false));
  }
}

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
  ProtectGitDir(git_dir, view);
  sandbox::PinnedDir repo = sandbox::OpenTarget(kPrefix, "bind", a.b, a.a, true);
  sandbox::Bind(kPrefix, "bind", view, repo);
  sandbox::CoverManagerRoots(kPrefix, sandbox::ShowsView(a) ? &view : nullptr);
  sandbox::CoverOwnDirs(kPrefix, a);
  sandbox::EnterConfineExec(kPrefix, a.a, view, [&] { return ApplyLandlockWorktree(view, git_dir); }, a.command);
}

}  // namespace ferrow::worktree
