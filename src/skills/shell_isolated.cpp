#include "skills/shell_isolated.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

namespace ferrow::skills {

std::string kIsolatedChildProgram;

namespace {

std::string SelfExecutable() {
  if (!kIsolatedChildProgram.empty()) return kIsolatedChildProgram;
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string p = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  // A replaced binary (self-update) shows as "... (deleted)": the link
  // itself still runs the image we are.
  if (p.empty() || p.find(" (deleted)") != std::string::npos) return "/proc/self/exe";
  return p;
}

ProcessOptions ChildOptions(const char* marker, const std::string& a, const std::string& b,
                            const std::string& command) {
  ProcessOptions o;
  o.argv = {SelfExecutable(), marker, a, b, "--", "sh", "-c", command};
  o.group = ProcessGroup::kNewSession;
  o.new_mount_namespace = true;
  return o;
}

// The shell's options with `argv` in place of "sh -c <command>".
ProcessOptions ProgramOptions(ProcessOptions o, const std::vector<std::string>& argv) {
  auto dash = std::find(o.argv.begin(), o.argv.end(), "--");
  if (dash != o.argv.end()) o.argv.erase(dash + 1, o.argv.end());
  o.argv.insert(o.argv.end(), argv.begin(), argv.end());
  return o;
}

}  // namespace

ProcessOptions buildOverlayProgram(const std::vector<std::string>& argv, const overlay::Mission& m) {
  return ProgramOptions(ChildOptions("__overlay_init__", m.BaseDir, m.MergedDir, ""), argv);
}

ProcessOptions buildWorktreeProgram(const std::vector<std::string>& argv, const worktree::Mission& m) {
  return ProgramOptions(ChildOptions("__worktree_init__", m.RepoDir, m.WorktreeDir, ""), argv);
}

ProcessOptions buildOverlayCommand(const std::string& command, const overlay::Mission& m, const log::Logger& logger) {
  logger.info("Building overlay shell command",
              {log::F("base", m.BaseDir), log::F("merged", m.MergedDir), log::F("mission_id", m.ID)});
  return ChildOptions("__overlay_init__", m.BaseDir, m.MergedDir, command);
}

ProcessOptions buildWorktreeCommand(const std::string& command, const worktree::Mission& m, const log::Logger& logger) {
  logger.info("Building worktree shell command", {log::F("repo", m.RepoDir), log::F("worktree", m.WorktreeDir),
                                                  log::F("branch", m.Branch), log::F("mission_id", m.ID)});
  return ChildOptions("__worktree_init__", m.RepoDir, m.WorktreeDir, command);
}

}  // namespace ferrow::skills
