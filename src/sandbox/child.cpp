#include "sandbox/child.h"

#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/text.h"
#include "base/process.h"
#include "base/shared_root.h"
#include "sandbox/landlock.h"
#include "sandbox/sandbox.h"

extern char** environ;

namespace ferrow::sandbox {
namespace ll = landlock;
namespace {

constexpr uint64_t kAll = ll::kAbi3Rights;
constexpr uint64_t kReadExec = ll::kExecute | ll::kReadFile | ll::kReadDir;
constexpr uint64_t kDevRW = ll::kWriteFile | ll::kReadFile | ll::kTruncate;

// Go's %v of a list of texts.
std::string ListText(int argc, char** argv) {
  std::string s = "[";
  for (int i = 0; i < argc; ++i) {
    if (i > 0) s += ' ';
    s += argv[i];
  }
  return s + "]";
}

}  // namespace

void Die(const char* prefix, const std::string& text) {
  std::string line = fmt::format("{}: {}\n", prefix, text);
  ssize_t r = ::write(2, line.data(), line.size());
  (void)r;
  ::_exit(1);
}

InitArgs ParseInitArgs(const char* prefix, int argc, char** argv) {
  // argv[0] program, argv[1] the marker.
  int n = argc - 2;
  char** args = argv + 2;
  int dash = -1;
  for (int i = 0; i < n; ++i) {
    if (std::string_view(args[i]) == "--") {
      dash = i;
      break;
    }
  }
  if (dash < 2 || dash + 1 >= n) Die(prefix, "invalid args: " + ListText(n < 0 ? 0 : n, args));
  InitArgs out;
  out.a = args[0];
  out.b = args[1];
  for (int i = 2; i < dash; ++i) out.extra.emplace_back(args[i]);
  for (int i = dash + 1; i < n; ++i) out.command.emplace_back(args[i]);
  return out;
}

std::vector<ChildRule> SystemRows() {
  std::vector<ChildRule> rows;
  for (const char* d : {"/usr", "/bin", "/lib", "/lib64", "/sbin", "/etc", "/proc", "/sys"}) rows.push_back({d, kReadExec});
  for (auto& r : ProgramReadRows()) rows.push_back(std::move(r));
  return rows;
}

std::vector<ChildRule> ProgramReadRows() {
  std::vector<ChildRule> rows;
  const char* v = std::getenv(kProgramReadEnv);
  if (v == nullptr) return rows;
  for (std::string_view rest(v); !rest.empty();) {
    size_t colon = rest.find(':');
    std::string_view p = rest.substr(0, colon);
    if (!p.empty() && p[0] == '/') rows.push_back({std::string(p), kReadExec});
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return rows;
}

std::vector<ChildRule> DeviceRows(bool with_fuse) {
  std::vector<ChildRule> rows = {{"/dev/null", kDevRW},   {"/dev/zero", kDevRW},   {"/dev/urandom", kDevRW},
                                 {"/dev/random", kDevRW}, {"/dev/stdin", ll::kReadFile}, {"/dev/stdout", kDevRW},
                                 {"/dev/stderr", kDevRW}, {"/dev/fd", kAll}};
  if (with_fuse) rows.push_back({"/dev/fuse", kDevRW});
  rows.push_back({"/dev/tty", ll::kReadFile});
  for (auto& r : GitConfigRules()) rows.push_back({std::move(r.path), r.access});
  return rows;
}

Status ApplyChildRules(const std::vector<ChildRule>& rules) {
  // No signal scope of its own: the mission's domain above this one scopes
  // signals (domain.h), and the mission's other commands, each in a file
  // domain of its own beside this one, must still reach this one's.
  auto set = ll::Ruleset::Create(kAll);
  if (!set) {
    int e = set.error().sys_errno();
    if (e == ENOSYS || e == EOPNOTSUPP) return {};
    return Fail(Wrap(set.error(), "landlock_create_ruleset"));
  }
  for (const auto& r : rules) (void)(r.fd >= 0 ? set->AddFd(r.fd, r.access, r.path) : set->AddPath(r.path, r.access));
  return set->RestrictSelf();
}

void MakeMountsPrivate(const char* prefix) {
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    Die(prefix, "make mounts private: " + gotext::ErrnoText(errno));
  }
}

PinnedDir PinView(const char* prefix, const InitArgs& a) {
  if (a.extra.empty()) Die(prefix, fmt::format("view {}: the runner gave no identity for it", a.b));
  auto want = DirIdentity::Parse(a.extra[0]);
  if (!want) Die(prefix, fmt::format("view {}: {}", a.b, want.error().message()));
  auto view = PinnedDir::Open(a.b, *want);
  if (!view) Die(prefix, fmt::format("view {}: {}", a.b, view.error().message()));
  return std::move(*view);
}

PinnedDir OpenTarget(const char* prefix, const char* what, const std::string& from, const std::string& path,
                     bool follow) {
  auto d = PinnedDir::OpenDir(path, follow);
  if (!d) Die(prefix, fmt::format("{} {} -> {}: {}", what, from, path, d.error().message()));
  return std::move(*d);
}

void Bind(const char* prefix, const char* what, const PinnedDir& from, const PinnedDir& to) {
  // Through /proc/self/fd the kernel takes the opened directories
  // themselves, never a fresh lookup of their paths.
  if (::mount(from.ProcPath().c_str(), to.ProcPath().c_str(), nullptr, MS_BIND, nullptr) != 0) {
    Die(prefix, fmt::format("{} {} -> {}: {}", what, from.path(), to.path(), gotext::ErrnoText(errno)));
  }
}

bool ShowsView(const InitArgs& a) {
  return std::find(a.extra.begin() + (a.extra.empty() ? 0 : 1), a.extra.end(), kShowViewArg) != a.extra.end();
}

void CoverOwnDirs(const char* prefix, const InitArgs& a) {
  for (size_t i = 1; i < a.extra.size(); ++i) {
    const std::string& arg = a.extra[i];
    if (arg.compare(0, kHideArg.size(), kHideArg) != 0) continue;
    const std::string dir = arg.substr(kHideArg.size());
    auto d = PinnedDir::OpenDir(dir, false);
    if (!d) continue;
    if (::mount("tmpfs", d->ProcPath().c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY,
                "mode=0755,size=4k") != 0) {
      Die(prefix, fmt::format("cover {}: {}", dir, gotext::ErrnoText(errno)));
    }
  }
}

namespace {

// Makes the directory `rel` below `top` (a file system of this child's own,
// so nothing else can change it meanwhile) and returns it opened.
PinnedDir MakeChain(const char* prefix, const PinnedDir& top, const std::string& rel) {
  std::string at = top.path();
  for (auto part : text::Split(rel, '/')) {
    if (part.empty() || part == "." || part == "..") Die(prefix, fmt::format("show {}: not a plain path", rel));
    at += "/";
    at += part;
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) {
      Die(prefix, fmt::format("mkdir {}: {}", at, gotext::ErrnoText(errno)));
    }
  }
  return OpenTarget(prefix, "show", rel, at, false);
}

}  // namespace

void CoverManagerRoots(const char* prefix, const PinnedDir* show) {
  constexpr unsigned long kFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
  for (const char* root : {kOverlayRoot, kWorktreeRoot}) {
    // A root that is missing, or not a directory of ours, holds no view of
    // this runner's kind: nothing to cover.
    auto d = PinnedDir::OpenDir(root, false);
    if (!d) continue;
    std::string below = std::string(root) + "/";
    std::string rel;
    if (show != nullptr && show->path().rfind(below, 0) == 0) rel = show->path().substr(below.size());
    if (::mount("tmpfs", d->ProcPath().c_str(), "tmpfs", kFlags | (rel.empty() ? MS_RDONLY : 0),
                "mode=0755,size=4k") != 0) {
      Die(prefix, fmt::format("cover {}: {}", root, gotext::ErrnoText(errno)));
    }
    if (rel.empty()) continue;
    // The cover is this namespace's alone and this process has one thread:
    // the paths below it name what was just made.
    PinnedDir cover = OpenTarget(prefix, "cover", root, root, false);
    PinnedDir place = MakeChain(prefix, cover, rel);
    // The view itself as the mission has it at the project's path (a mount
    // point cannot be renamed or replaced); only what lies around it is
    // read-only.
    Bind(prefix, "show", *show, place);
    if (::mount(nullptr, root, nullptr, MS_REMOUNT | MS_RDONLY | kFlags, "mode=0755,size=4k") != 0) {
      Die(prefix, fmt::format("cover {}: {}", root, gotext::ErrnoText(errno)));
    }
  }
}

PinnedDir MountPrivateTmpfs(const char* prefix, const std::string& dir) {
  auto fail = [&](const std::string& why) { Die(prefix, fmt::format("mkdir {}: {}", dir, why)); };
  if (auto s = SecureRoot(dir); !s) fail(s.error().message());
  auto place = PinnedDir::OpenDir(dir, false);
  if (!place) fail(place.error().message());
  if (::mount("tmpfs", place->ProcPath().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64k") != 0) {
    fail("mount: " + gotext::ErrnoText(errno));
  }
  // The new file system is this namespace's alone: its path cannot change
  // under us any more.
  auto mine = PinnedDir::OpenDir(dir, false);
  struct statfs fs;
  if (!mine) fail(mine.error().message());
  if (::fstatfs(mine->fd(), &fs) != 0 || fs.f_type != TMPFS_MAGIC || mine->identity() == place->identity()) {
    fail("the private file system did not take");
  }
  return std::move(*mine);
}

void EnterConfineExec(const char* prefix, const std::string& dir, const PinnedDir& view,
                      const std::function<Status()>& confine, const std::vector<std::string>& command) {
  if (::chdir(dir.c_str()) != 0) Die(prefix, "chdir: " + gotext::ErrnoText(errno));
  struct stat here;
  if (::stat(".", &here) != 0) Die(prefix, "chdir: " + gotext::ErrnoText(errno));
  if (DirIdentity{static_cast<uint64_t>(here.st_dev), static_cast<uint64_t>(here.st_ino)} != view.identity()) {
    Die(prefix, fmt::format("chdir: {} does not show the view {}", dir, view.path()));
  }
  // This process has one thread: the restriction covers the command it
  // becomes. A kernel without Landlock gives no rules and no error; a rule
  // set it supports but could not make or enforce (a descriptor limit the
  // command's caller lowered, memory) ends the child: the command never
  // runs without its file rules.
  if (auto s = confine(); !s) Die(prefix, "landlock: " + s.error().message());
  auto prog = LookPath(command[0]);
  if (!prog) Die(prefix, fmt::format("lookup {}: {}", command[0], prog.error().message()));
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execve(prog->c_str(), argv.data(), environ);
  Die(prefix, "exec: " + gotext::ErrnoText(errno));
}

}  // namespace ferrow::sandbox
