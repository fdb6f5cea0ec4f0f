#pragma once
// The per-mission views the dispatcher prepares before a skill runs. The
// overlay and worktree managers and the browser manager implement these;
// each is optional.

#include <memory>
#include <string>

#include "base/error.h"
#include "overlay/mission.h"
#include "worktree/mission.h"

namespace ferrow::client {

class OverlayProvider {
 public:
  virtual ~OverlayProvider() = default;
  virtual Result<std::shared_ptr<const overlay::Mission>> GetOrCreate(const std::string& mission_id) = 0;
};

class WorktreeProvider {
 public:
  virtual ~WorktreeProvider() = default;
  virtual Result<std::shared_ptr<const worktree::Mission>> GetOrCreate(const std::string& mission_id) = 0;
};

class BrowserContextProvider {
 public:
  virtual ~BrowserContextProvider() = default;
  virtual Result<std::string> GetOrCreateContext(const std::string& mission_id) = 0;
};

}  // namespace ferrow::client
