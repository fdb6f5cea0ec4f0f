#include "skills/shell_isolated.h"

#include "base/fs_view.h"
#include "sandbox/child.h"
#include "sandbox/domain.h"

#include <algorithm>

namespace ferrow::skills {

std::string kIsolatedChildProgram;

namespace {

// The child is the image this process runs, never the file its path names
// by the time the child starts: a command may rename or cover that path
// (and a self-update replaces it), and the child runs as root before any
// confinement. In the started child, /proc/self/exe is still this image.
std::string SelfExecutable() {
  if (!kIsolatedChildProgram.empty()) return kIsolatedChildProgram;
  return "/proc/self/exe";
}

ProcessOptions ChildOptions(const char* marker, const std::string& a, const std::string& b,
                            const sandbox::DirIdentity& b_id, const std::string& command) {
  ProcessOptions o;
  o.argv = {SelfExecutable(), marker, a, b, b_id.Text()};
  // The runner's own directories, which the child covers.
  for (const auto& place : fs::RunnerPrivate()) {
    if (place.whole_dir) o.argv.push_back(std::string(sandbox::kHideArg) + place.path);
  }
  o.argv.insert(o.argv.end(), {"--", "sh", "-c", command});
  o.group = ProcessGroup::kNewSession;
  o.new_mount_namespace = true;
  // The mission's domain, which scopes signals for all its processes; the
  // child adds the file rules of its own below it.
  o.shared_domain_fd = sandbox::IsolatedMissionDomainFd();
  o.own_processes_only = true;
  return o;
}

// The shell's options with `argv` in place of "sh -c <command>". A program
// (a language server) keeps the view visible at the path the runner names
// the mission's files by.
ProcessOptions ProgramOptions(ProcessOptions o, const std::vector<std::string>& argv) {
  auto dash = std::find(o.argv.begin(), o.argv.end(), "--");
  if (dash != o.argv.end()) {
    o.argv.erase(dash + 1, o.argv.end());
    o.argv.insert(dash, sandbox::kShowViewArg);
  }
  o.argv.insert(o.argv.end(), argv.begin(), argv.end());
  return o;
}

}  // namespace

ProcessOptions buildOverlayProgram(const std::vector<std::string>& argv, const overlay::Mission& m) {
  return ProgramOptions(ChildOptions("__overlay_init__", m.BaseDir, m.MergedDir, m.MergedIdentity, ""), argv);
}

ProcessOptions buildWorktreeProgram(const std::vector<std::string>& argv, const worktree::Mission& m) {
  return ProgramOptions(ChildOptions("__worktree_init__", m.RepoDir, m.WorktreeDir, m.WorktreeIdentity, ""), argv);
}

ProcessOptions buildOverlayCommand(const std::string& command, const overlay::Mission& m, const log::Logger& logger) {
  logger.info("Building overlay shell command",
              {log::F("base", m.BaseDir), log::F("merged", m.MergedDir), log::F("mission_id", m.ID)});
  return ChildOptions("__overlay_init__", m.BaseDir, m.MergedDir, m.MergedIdentity, command);
}

ProcessOptions buildWorktreeCommand(const std::string& command, const worktree::Mission& m, const log::Logger& logger) {
  logger.info("Building worktree shell command", {log::F("repo", m.RepoDir), log::F("worktree", m.WorktreeDir),
                                                  log::F("branch", m.Branch), log::F("mission_id", m.ID)});
  return ChildOptions("__worktree_init__", m.RepoDir, m.WorktreeDir, m.WorktreeIdentity, command);
}

}  // namespace ferrow::skills
