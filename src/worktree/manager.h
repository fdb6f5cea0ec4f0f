#pragma once
// One git worktree per mission, on the branch "mission/<first 8 bytes of the
// id>", so that the mission's commands and commits stay off the user's
// checkout. All git work runs the program git through gitCmd (git.h).
//
// Layout: root/<instance>/<mission id>, where root/<instance> belongs to this
// runner alone (see base/shared_root.h), and beside the worktrees the file
// root/<instance>/.worktrees: for each worktree its mission id, the name of
// its record in the git directory's "worktrees" and that record's identity.
//
// Each worktree's ".git" file names its git directory under
// "/tmp/orig_work/.git/worktrees/", where the isolated shell child mounts the
// repository's git directory; outside such a child that path does not
// resolve.
//
// What a mission can write (its worktree with the ".git" file, its record
// with "gitdir", "commondir", "HEAD"..., the refs and logs) never tells the
// runner what to act on: the record and the paths come from what this
// manager made and wrote down. A worktree is removed by a walk of our own
// by descriptor that never follows a link and never leaves the worktree
// (nor its record), not by git, which would find the worktree through the
// record's "gitdir". Cleanup must run only once every process of the
// missions is gone (the runner kills their cages first): a process still
// running could go on changing the worktree while it is removed.
//
// Thread rules: GetOrCreate and Cleanup are safe from any thread and hold the
// manager's lock for their whole run.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs_view.h"
#include "base/log.h"
#include "base/process.h"
#include "base/shared_root.h"
#include "worktree/git.h"
#include "worktree/mission.h"

namespace ferrow::worktree {

inline constexpr const char* kRoot = kWorktreeRoot;
inline constexpr const char* kOrigGitDir = "/tmp/orig_work/.git";

// A mission id that can be one path element (at most 255 bytes) and, cut to
// eight bytes, one component of a branch name.
Status CheckMissionID(const std::string& id);
std::string BranchFor(const std::string& id);

class Manager {
 public:
  static Result<std::unique_ptr<Manager>> NewManager(const std::string& dir, log::Logger logger,
                                                     const std::string& root = kRoot);
  ~Manager();  // Cleanup

  Result<std::shared_ptr<const Mission>> GetOrCreate(const std::string& mission_id);
  // Removes every worktree of this manager and its record (their branches
  // stay).
  void Cleanup();

  const std::string& repoDir() const { return repoDir_; }
  const std::string& instanceDir() const { return instance_->path(); }

 private:
  Manager(std::string repo, std::string root, log::Logger logger)
      : repoDir_(std::move(repo)), root_(std::move(root)), logger_(std::move(logger)) {}
  // git -C <repository root> args..., writing no more than `writes`.
  Result<RunOutput> git(GitWrites writes, const std::vector<std::string>& args, bool merge_stderr = false);
  // The same in `dir` (a new worktree).
  Result<RunOutput> gitIn(const std::string& dir, GitWrites writes, const std::vector<std::string>& args);
  Result<std::shared_ptr<const Mission>> create(const std::string& id);
  // Takes the new worktree of `m` as git made it: its identity, its record
  // and the ".git" file rewritten for the isolated child.
  Status adopt(Mission& m);
  void cleanupStaleWorktrees();
  void cleanStaleInstance(const std::string& dir);
  // Removes the worktree (and the record, when known) of `m`.
  Status removeWorktree(const Mission& m);
  // How many files git lists as uncommitted in the worktree of `m`
  // (changed, staged, untracked: one each); `more` when its list was cut
  // at the output bound, so there are more than `files`.
  struct Uncommitted {
    int64_t files = 0;
    bool more = false;
  };
  Result<Uncommitted> uncommitted(const Mission& m);
  Status removeRecord(const std::string& name, const sandbox::DirIdentity& want);
  Status saveState();
  // Removes the links a mission planted on the way to files of the git
  // directory (relative paths) that git is about to create or append to.
  void clearPlantedLinks(const std::vector<std::string>& rels);

  std::string repoDir_;
  std::string root_;
  log::Logger logger_;
  fs::UniqueFd gitDir_;    // <repository root>/.git
  fs::UniqueFd instFd_;    // the instance directory
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Mission>> missions_;
  std::unique_ptr<InstanceDir> instance_;
};

}  // namespace ferrow::worktree
