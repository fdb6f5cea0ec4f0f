#include "sandbox/sandbox.h"

#include <cerrno>
#include <cstdlib>

#include "sandbox/landlock.h"

namespace ferrow::sandbox {
namespace ll = landlock;
namespace {

// Everything of ABI 5 on the file system.
constexpr uint64_t kHandled = 0xffff;
// Writable directories: all but IOCTL_DEV. REFER is granted here so that a
// rename or `git mv` between two directories of the project works; a move
// whose both ends lie in writable directories cannot widen any right.
constexpr uint64_t kWritable = ll::kAbi3Rights;
constexpr uint64_t kDevice = ll::kExecute | ll::kWriteFile | ll::kReadFile | ll::kTruncate;
constexpr uint64_t kReadOnly = ll::kExecute | ll::kReadFile | ll::kReadDir;
constexpr uint64_t kTerminal = ll::kExecute | ll::kReadFile;

}  // namespace

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

std::string RunnerStateDir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && *xdg == '/') return std::string(xdg) + "/ferrow-runner";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') return std::string(home) + "/.cache/ferrow-runner";
  return "";
}

std::vector<PathRule> GitConfigRules() {
  std::vector<PathRule> rules;
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (home != nullptr && *home == '/') rules.push_back({std::string(home) + "/.gitconfig", ll::kReadFile});
  if (xdg != nullptr && *xdg == '/') {
    rules.push_back({std::string(xdg) + "/git", kReadOnly});
  } else if (home != nullptr && *home == '/') {
    rules.push_back({std::string(home) + "/.config/git", kReadOnly});
  }
  return rules;
}

std::vector<PathRule> BuildRules(const std::string& work_dir, const std::vector<std::string>& extra_rw,
                                 const std::vector<std::string>& extra_ro) {
  std::vector<PathRule> rules;
  rules.push_back({work_dir, kWritable});
  rules.push_back({TempDir(), kWritable});
  for (const auto& d : extra_rw) rules.push_back({d, kWritable});
  for (const char* dev : {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/random", "/dev/stdin", "/dev/stdout",
                          "/dev/stderr", "/dev/fuse"}) {
    rules.push_back({dev, kDevice});
  }
  rules.push_back({"/dev/fd", kWritable});
  for (const char* d : {"/usr", "/bin", "/lib", "/lib64", "/sbin", "/etc", "/proc", "/sys", "/run/systemd/resolve"}) {
    rules.push_back({d, kReadOnly});
  }
  for (const auto& d : extra_ro) rules.push_back({d, kReadOnly});
  rules.push_back({"/dev/tty", kTerminal});
  for (auto& r : GitConfigRules()) rules.push_back(std::move(r));
  return rules;
}

Result<ll::Ruleset> FileRuleset(const std::vector<PathRule>& rules, int abi, uint64_t scoped) {
  // Best effort: only what this kernel knows is handled and granted.
  const uint64_t known = ll::KnownRights(abi) & kHandled;
  auto set = ll::Ruleset::Create(known, scoped);
  if (!set) return Fail(set.error());
  for (const auto& r : rules) {
    // A path that resolves to no file-system object (/dev/stdout on a pipe
    // or socket) cannot carry a rule; refusing the whole set for it would
    // leave the process unconfined.
    if (auto s = set->AddPath(r.path, r.access & known); !s && s.error().sys_errno() != EBADFD) return Fail(s.error());
  }
  return set;
}

Status Apply(const std::string& work_dir, const std::vector<std::string>& extra_rw,
             const std::vector<std::string>& extra_ro) {
  if (work_dir.empty()) return Failf("sandbox: WorkDir is required");
  auto failed = [](const Error& e) { return Fail(Wrap(e, "sandbox: failed to apply landlock")); };
  int abi = ll::AbiVersion();
  if (abi == -ENOSYS || abi == -EOPNOTSUPP) return {};  // no Landlock: nothing to enforce
  if (abi < 0) return failed(Errno(-abi));
  auto set = FileRuleset(BuildRules(work_dir, extra_rw, extra_ro), abi, 0);
  if (!set) return failed(set.error());
  // The running image itself, wherever it lies: a mission's spawner is a
  // new run of it (base/process_spawner.h), which enters the mission's
  // domain only after its exec.
  if (auto s = set->AddPath("/proc/self/exe", ll::kExecute | ll::kReadFile); !s) return failed(s.error());
  if (auto s = set->RestrictSelf(); !s) return failed(s.error());
  return {};
}

}  // namespace ferrow::sandbox
