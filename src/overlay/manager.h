#pragma once
// Per-mission copy-on-write views of the project directory: one
// fuse-overlayfs mount per mission, lower layer the project, upper layer a
// directory of the mission's own. Made on first use, removed at Cleanup.
//
// Layout: root/<instance>/<mission id>/{upper,work,merged}, where
// root/<instance> belongs to this runner alone (see base/shared_root.h): a
// start's stale clean-up spares every runner still alive, and two runners
// serving the same mission never share a layer.
//
// Thread rules: GetOrCreate and Cleanup are safe from any thread; they hold
// the manager's lock for their whole run, so creations happen one after the
// other and no caller sees a half-made overlay. The Missions returned are
// immutable and shared.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/shared_root.h"
#include "overlay/mission.h"

namespace ferrow::overlay {

inline constexpr const char* kRoot = kOverlayRoot;

// fuse-overlayfs on the search path and /dev/fuse present.
Status CheckKernel();

// A mission id that can be one path element and part of the mount options.
Status CheckMissionID(const std::string& id);

class Manager {
 public:
  // Clears what runners that have ended left in `root`, then makes this
  // runner's own directory there.
  static Result<std::unique_ptr<Manager>> NewManager(const std::string& base_dir, log::Logger logger,
                                                     const std::string& root = kRoot);
  ~Manager();  // Cleanup

  Result<std::shared_ptr<const Mission>> GetOrCreate(const std::string& mission_id);
  // Unmounts and deletes every overlay of this manager. Later calls find
  // nothing left.
  void Cleanup();

  const std::string& baseDir() const { return baseDir_; }
  const std::string& instanceDir() const { return instance_->path(); }

 private:
  Manager(std::string base, std::string root, log::Logger logger)
      : baseDir_(std::move(base)), root_(std::move(root)), logger_(std::move(logger)) {}
  Result<std::shared_ptr<const Mission>> create(const std::string& id);
  void cleanupStaleOverlays();

  std::string baseDir_;
  std::string root_;
  log::Logger logger_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Mission>> missions_;
  std::unique_ptr<InstanceDir> instance_;
};

// Unmounts a fuse-overlayfs mount lazily (fusermount -u -z); false when that
// fails.
bool LazyUnmount(const std::string& point);

}  // namespace ferrow::overlay
