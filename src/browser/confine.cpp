/*
 * Builds the Landlock rule set that confines the launched browser, and opens the directories it
 * may write. OpenOwnDirAt makes a directory when missing, opens it O_PATH without following a
 * final link, then checks with fstat that it is a directory owned by the effective user.
 * BrowserRuleset probes the kernel's Landlock version, grants read and execute on system paths and
 * the browser's real installation, limited access to four device nodes, and every ABI 3 right on
 * the profile and write roots through descriptors from OpenOwnDir.
 */
#include "browser/confine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/path.h"
#include "sandbox/child.h"
#include "sandbox/sandbox.h"

namespace ferrow::browser {

namespace ll = sandbox::landlock;

namespace {

constexpr uint64_t kReadExec = ll::kExecute | ll::kReadFile | ll::kReadDir;
constexpr uint64_t kDevice = ll::kReadFile | ll::kWriteFile | ll::kTruncate;
constexpr uint64_t kWritable = ll::kAbi3Rights;

}  // namespace

std::string DownloadsRoot() { return path::Join(sandbox::TempDir(), "ferrow-downloads"); }

Result<fs::UniqueFd> OpenOwnDirAt(int dir_fd, const std::string& name, mode_t mode, std::string_view shown) {
  // EEXIST is accepted so an existing directory is reused; whatever stands there is judged by the
  // checks after opening.
  if (::mkdirat(dir_fd, name.c_str(), mode) != 0 && errno != EEXIST) return Fail(SysError("mkdir", shown, errno));
  // With O_PATH, O_NOFOLLOW opens a final symbolic link as the link itself, so the S_ISLNK test
  // below catches it instead of failing here.
  fs::UniqueFd fd(::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open", shown, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", shown, errno));
  auto refuse = [&](const char* why) { return Fail(Error(fmt::format("{} {}", shown, why))); };
  if (S_ISLNK(st.st_mode)) return refuse("is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return refuse("is not a directory");
  if (st.st_uid != ::geteuid()) return refuse("belongs to another user");
  return fd;
}

Result<fs::UniqueFd> OpenOwnDir(const std::string& dir, mode_t mode) { return OpenOwnDirAt(AT_FDCWD, dir, mode, dir); }

Result<std::optional<ll::Ruleset>> BrowserRuleset(const std::string& program, const std::string& profile,
                                                  const std::vector<std::string>& write_roots) {
  using Out = std::optional<ll::Ruleset>;
  int abi = ll::AbiVersion();
  // A kernel without Landlock yields no rule set rather than an error.
  if (abi == -ENOSYS || abi == -EOPNOTSUPP) return Out();
  auto failed = [](const Error& e) { return Fail(Wrap(e, "browser rule set")); };
  if (abi < 0) return failed(Errno(-abi));
  // Every grant below is masked by `handled`, so no grant names a right the set does not handle.
  const uint64_t handled = ll::KnownRights(abi) & ll::kAbi3Rights;
  auto set = ll::Ruleset::Create(handled, ll::KnownScopes(abi) & ll::kScopeSignal);
  if (!set) return failed(set.error());

  // Reading: the system, fonts, name resolution and the browser's own
  // installation (wherever it lies, through the links that lead to it).
  std::vector<std::string> read = {"/opt", "/var/cache/fontconfig", "/run/systemd/resolve"};
  for (const auto& row : sandbox::SystemRows()) read.push_back(row.path);
  char real[PATH_MAX];
  // realpath resolves links, so the directory granted is where the binary really lies; on failure
  // it is simply not added.
  if (::realpath(program.c_str(), real) != nullptr) read.push_back(path::Dir(real));
  for (const auto& p : read) {
    if (auto st = set->AddPath(p, kReadExec & handled); !st) return failed(st.error());
  }
  for (const char* dev : {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/random"}) {
    if (auto st = set->AddPath(dev, kDevice & handled); !st) return failed(st.error());
  }
  // Writing: only places of the runner's own, opened so that no link
  // planted in their stead can widen the grant.
  std::vector<std::string> write = {profile};
  write.insert(write.end(), write_roots.begin(), write_roots.end());
  for (const auto& w : write) {
    auto fd = OpenOwnDir(w, 0755);
    if (!fd) return failed(fd.error());
    // Granting through the open descriptor means a path swapped after opening cannot change which
    // directory is granted.
    if (auto st = set->AddFd(fd->get(), kWritable & handled, w); !st) return failed(st.error());
  }
  return Out(std::move(*set));
}

}  // namespace ferrow::browser
