#pragma once
// One git worktree per mission, on the branch "mission/<first 8 bytes of the
// id>", so that the mission's commands and commits stay off the user's
// checkout. All git work runs the program git, without the system and the
// user's global settings and never prompting.
//
// Layout: root/<instance>/<mission id>, where root/<instance> belongs to this
// runner alone (see base/shared_root.h).
//
// Each worktree's ".git" file names its git directory under
// "/tmp/orig_work/.git/worktrees/", where the isolated shell child mounts the
// repository's git directory; outside such a child that path does not
// resolve, so the file is put back before git removes the worktree.
//
// Thread rules: GetOrCreate and Cleanup are safe from any thread and hold the
// manager's lock for their whole run.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/process.h"
#include "base/shared_root.h"
#include "worktree/mission.h"

namespace ferrow::worktree {

inline constexpr const char* kRoot = kWorktreeRoot;
inline constexpr const char* kOrigGitDir = "/tmp/orig_work/.git";

// A mission id that can be one path element and, cut to eight bytes, one
// component of a branch name.
Status CheckMissionID(const std::string& id);
std::string BranchFor(const std::string& id);

// git -C dir args..., run to its end.
Result<RunOutput> gitCmd(const std::string& dir, const std::vector<std::string>& args, bool merge_stderr = false);

class Manager {
 public:
  static Result<std::unique_ptr<Manager>> NewManager(const std::string& dir, log::Logger logger,
                                                     const std::string& root = kRoot);
  ~Manager();  // Cleanup

  Result<std::shared_ptr<const Mission>> GetOrCreate(const std::string& mission_id);
  // Removes every worktree of this manager (their branches stay).
  void Cleanup();

  const std::string& repoDir() const { return repoDir_; }
  const std::string& instanceDir() const { return instance_->path(); }

 private:
  Manager(std::string repo, std::string root, log::Logger logger)
      : repoDir_(std::move(repo)), root_(std::move(root)), logger_(std::move(logger)) {}
  Result<std::shared_ptr<const Mission>> create(const std::string& id);
  void cleanupStaleWorktrees();
  // Puts the ".git" file of `wt_dir` back to the repository's own git
  // directory, when it names the child-only path.
  void restoreGitFile(const std::string& wt_dir);
  bool removeWorktree(const std::string& wt_dir);

  std::string repoDir_;
  std::string root_;
  log::Logger logger_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Mission>> missions_;
  std::unique_ptr<InstanceDir> instance_;
};

}  // namespace ferrow::worktree
