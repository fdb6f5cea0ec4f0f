#include "skills/shell_isolated.h"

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
  o.argv = {SelfExecutable(), marker, a, b, b_id.Text(), "--", "sh", "-c", command};
  o.group = ProcessGroup::kNewSession;
  o.new_mount_namespace = true;
  return o;
}

}  // namespace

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
