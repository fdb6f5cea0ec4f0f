#include "worktree/git.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/fs_view.h"
#include "base/gotext.h"
#include "base/text.h"

namespace ferrow::worktree {
namespace {

namespace ll = sandbox::landlock;

// The runner's own git never runs a program that the repository names: a
// mission's shell can write what git reads in the repository (and a file
// planted there would otherwise run in the runner, outside any child).
// Hooks, the file-system monitor, the user's attributes file, submodule
// recursion, signing, automatic maintenance (with its own hooks), a pager
// and every transport are switched off on the command line, which outranks
// every file git reads. Diff and merge drivers, editors and credential
// helpers are named by settings that none of the runner's commands reads.
const std::vector<std::string>& NoProgramOptions() {
  static const std::vector<std::string> opts = {
      "--no-pager",
      "-c", "core.hooksPath=/dev/null",
      "-c", "core.fsmonitor=false",
      "-c", "core.attributesFile=/dev/null",
      "-c", "submodule.recurse=false",
      "-c", "commit.gpgSign=false",
      "-c", "gc.auto=0",
      "-c", "maintenance.auto=false",
      "-c", "protocol.allow=never",
  };
  return opts;
}

ProcessOptions GitOptions(const std::string& dir, const std::vector<std::string>& repo_options,
                          const std::vector<std::string>& args, int rules) {
  ProcessOptions o;
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), NoProgramOptions().begin(), NoProgramOptions().end());
  o.argv.insert(o.argv.end(), {"-C", dir});
  o.argv.insert(o.argv.end(), repo_options.begin(), repo_options.end());
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env_add = {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_TERMINAL_PROMPT=0",
               "GIT_ATTR_NOSYSTEM=1"};
  o.landlock_ruleset_fd = rules;
  return o;
}

// The environment that empties every filter driver named in
// `config_names` (git config --null --name-only --list).
std::vector<std::string> FilterDriverOverrides(std::string_view config_names) {
  // Drivers are named by attributes (from the checked-out tree, which a
  // mission can commit to) and defined in the configuration, under any
  // name: every driver the configuration defines is emptied and made
  // optional, through the environment's form of "-c", which takes a name
  // of any spelling.
  std::set<std::string> drivers;
  for (std::string_view name : text::Split(config_names, '\0')) {
    if (name.substr(0, 7) != "filter.") continue;
    size_t dot = name.rfind('.');
    if (dot <= 7) continue;
    drivers.emplace(name.substr(7, dot - 7));
  }
  std::vector<std::string> env;
  size_t n = 0;
  for (const auto& d : drivers) {
    for (const char* key : {"clean", "smudge", "process", "required"}) {
      const char* value = std::string_view(key) == "required" ? "false" : "";
      env.push_back(fmt::format("GIT_CONFIG_KEY_{}=filter.{}.{}", n, d, key));
      env.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", n, value));
      ++n;
    }
  }
  // Set even when zero, so no count inherited from elsewhere applies.
  env.push_back(fmt::format("GIT_CONFIG_COUNT={}", n));
  return env;
}

// What git itself executes: the git program the runner runs, the programs
// of its exec path (git runs its own commands from there: worktree add its
// update-ref, reset and the like), and the dynamic loader the kernel runs
// them with. Found once, before any repository is read.
struct GitPrograms {
  std::vector<std::string> paths;
  std::optional<Error> error;
};

const GitPrograms& FindGitPrograms() {
  static const GitPrograms found = [] {
    GitPrograms g;
    auto fail = [&](const Error& e) {
      g.error = Wrap(e, "git's own programs");
      return g;
    };
    auto git = LookPath("git");
    if (!git) return fail(git.error());
    ProcessOptions o;
    o.argv = {*git, "--exec-path"};
    auto exec_path = RunCollect(o, 4096);
    if (!exec_path) return fail(exec_path.error());
    if (!ExitedOK(exec_path->status)) return fail(Error("git --exec-path: " + gotext::ExitText(exec_path->status)));
    const std::string program = fs::Canonical(*git);
    g.paths = {program, fs::Canonical(std::string(text::TrimSpace(exec_path->out)))};
    auto loader = sandbox::landlock::ElfInterpreter(program);
    if (!loader) return fail(loader.error());
    if (!loader->empty()) g.paths.push_back(fs::Canonical(*loader));
    return g;
  }();
  return found;
}

// The places of the git directory that the bookkeeping commands write.
constexpr const char* kBookkeepingDirs[] = {"refs", "logs", "worktrees"};

}  // namespace

Result<RunOutput> gitCmd(const std::string& dir, const std::vector<std::string>& args, bool merge_stderr,
                         int landlock_ruleset_fd, const std::vector<std::string>& repo_options) {
  // Reading the configuration runs nothing. It is read where the command
  // runs, so the conditional includes that apply to the command (a branch,
  // a worktree's git directory) apply to the listing too.
  ProcessOptions list =
      GitOptions(dir, repo_options, {"config", "--null", "--name-only", "--list"}, landlock_ruleset_fd);
  std::vector<std::string> overrides;
  if (auto names = RunCollect(list); names && ExitedOK(names->status)) overrides = FilterDriverOverrides(names->out);
  ProcessOptions o = GitOptions(dir, repo_options, args, landlock_ruleset_fd);
  o.env_add.insert(o.env_add.end(), overrides.begin(), overrides.end());
  o.err_to_out = merge_stderr;
  return RunCollect(o);
}

Result<std::optional<ll::Ruleset>> GitRules(GitWrites writes, int git_dir_fd, int instance_fd) {
  int abi = ll::AbiVersion();
  if (abi == -ENOSYS || abi == -EOPNOTSUPP) return std::optional<ll::Ruleset>();
  if (abi < 1) return Fail(Wrap(Errno(-abi), "landlock_create_ruleset"));
  // Device ioctls are no file-system writes: left unhandled.
  const uint64_t handled = ll::KnownRights(abi) & ~ll::kIoctlDev;
  auto set = ll::Ruleset::Create(handled);
  if (!set) return Fail(Wrap(set.error(), "landlock_create_ruleset"));
  // It reads everything and executes only git's own programs: whatever a
  // configuration names (a filter, a hook, a pager, in any file it
  // includes) fails to start, and git goes on without it.
  const GitPrograms& programs = FindGitPrograms();
  if (programs.error) return Fail(*programs.error);
  if (auto s = set->AddPath("/", ll::kReadFile | ll::kReadDir); !s) return Fail(s.error());
  for (const auto& p : programs.paths) {
    if (auto s = set->AddPath(p, ll::kExecute | ll::kReadFile | ll::kReadDir); !s) return Fail(s.error());
  }
  // git's children open /dev/null for reading and writing.
  if (auto s = set->AddPath("/dev/null", ll::kReadFile | ll::kWriteFile | ll::kTruncate); !s) return Fail(s.error());
  auto grant = [&](int fd, const std::string& name) { return set->AddFd(fd, handled, name); };
  if (writes == GitWrites::kGitDir) {
    if (auto s = grant(git_dir_fd, "git directory"); !s) return Fail(s.error());
  } else if (writes == GitWrites::kBookkeeping) {
    for (const char* part : kBookkeepingDirs) {
      int fd = ::openat(git_dir_fd, part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return Fail(SysError("open", std::string("git directory's ") + part, errno));
      fs::UniqueFd held(fd);
      if (auto s = grant(fd, part); !s) return Fail(s.error());
    }
    if (instance_fd >= 0) {
      if (auto s = grant(instance_fd, "worktree directory"); !s) return Fail(s.error());
    }
  }
  return std::optional<ll::Ruleset>(std::move(*set));
}

Status PrepareBookkeeping(int git_dir_fd, std::string_view shown) {
  for (const char* part : kBookkeepingDirs) {
    if (::mkdirat(git_dir_fd, part, 0755) != 0 && errno != EEXIST) {
      return Fail(SysError("mkdir", fmt::format("{}/{}", shown, part), errno));
    }
  }
  return {};
}

Result<std::vector<std::string>> ClearLinksOnTheWay(int dir_fd, std::string_view rel,
                                                    const std::vector<std::string>& beside) {
  std::vector<std::string> removed;
  std::vector<std::string_view> parts = text::Split(rel, '/');
  int raw = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (raw < 0) return Fail(Errno(errno));
  fs::UniqueFd at(raw);
  std::string walked;
  // Removes `name` in `at` when it is a link; whether it was one.
  auto unlink_link = [&](const std::string& name) -> Result<bool> {
    struct stat st {};
    if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return false;
      return Fail(SysError("lstat", walked + name, errno));
    }
    if (!S_ISLNK(st.st_mode)) return false;
    if (::unlinkat(at.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(SysError("unlinkat", walked + name, errno));
    }
    removed.push_back(walked + name);
    return true;
  };
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string name(parts[i]);
    if (name.empty() || name == "." || name == "..") return Failf("{}: not a plain relative path", rel);
    auto was_link = unlink_link(name);
    if (!was_link) return Fail(was_link.error());
    if (i + 1 == parts.size()) {
      for (const auto& b : beside) {
        if (auto r = unlink_link(name + b); !r) return Fail(r.error());
      }
      break;
    }
    if (*was_link) break;  // nothing further exists now
    int next = ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) break;
      return Fail(SysError("open", walked + name, errno));
    }
    at = fs::UniqueFd(next);
    walked += name + "/";
  }
  return removed;
}

}  // namespace ferrow::worktree
