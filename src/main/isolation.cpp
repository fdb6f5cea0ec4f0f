/*
 * Start builds the overlay and worktree managers that the configuration turns on, all on one base
 * directory, and hands each to the client through an Adapter that only forwards GetOrCreate. The
 * Isolation owns the managers in its Managers block and shares them with those adapters. Its
 * destructor runs the managers' Cleanup, worktrees before overlays.
 */
#include "isolation.h"

#include "base/path.h"
#include "overlay/manager.h"
#include "worktree/manager.h"

namespace ferrow::app {
namespace {

// A manager seen through the client's view interface.
template <class Iface, class Manager, class Mission>
class Adapter : public Iface {
 public:
  explicit Adapter(std::shared_ptr<Manager> m) : m_(std::move(m)) {}
  Result<std::shared_ptr<const Mission>> GetOrCreate(const std::string& id) override { return m_->GetOrCreate(id); }

 private:
  std::shared_ptr<Manager> m_;
};
using OverlayAdapter = Adapter<client::OverlayProvider, overlay::Manager, overlay::Mission>;
using WorktreeAdapter = Adapter<client::WorktreeProvider, worktree::Manager, worktree::Mission>;

}  // namespace

struct Isolation::Managers {
  std::shared_ptr<overlay::Manager> overlay;
  std::shared_ptr<worktree::Manager> worktree;
};

Result<std::unique_ptr<Isolation>> Isolation::Start(const config::Config& cfg, const log::Logger& logger,
                                                    client::Client& c) {
  // A plain new, since make_unique cannot reach the private constructor; m_ is set before any
  // return, so the destructor always finds a Managers block, empty when neither mode is on.
  std::unique_ptr<Isolation> iso(new Isolation());
  iso->m_ = std::make_unique<Managers>();
  if (!cfg.EnableOverlay && !cfg.EnableWorktree) return iso;
  std::string base = cfg.WorkDir;
  // Without --work-dir the current directory is the base, and failing to read it fails Start.
  if (base.empty()) {
    auto wd = path::Getwd();
    if (!wd) return Fail(wd.error());
    base = *wd;
  }
  if (cfg.EnableOverlay) {
    auto m = overlay::Manager::NewManager(base, logger);
    if (!m) return Fail(Wrap(m.error(), "failed to initialize overlay"));
    iso->m_->overlay = std::move(*m);
    // The adapter holds its own shared_ptr, so the client's view keeps the manager alive.
    c.SetOverlayProvider(std::make_shared<OverlayAdapter>(iso->m_->overlay));
    logger.info("Overlay filesystem isolation enabled", {log::F("base_dir", iso->m_->overlay->baseDir())});
  }
  if (cfg.EnableWorktree) {
    auto m = worktree::Manager::NewManager(base, logger);
    // A failure here drops iso, whose destructor still runs Cleanup on an overlay manager made
    // above.
    if (!m) return Fail(Wrap(m.error(), "failed to initialize worktree"));
    iso->m_->worktree = std::move(*m);
    c.SetWorktreeProvider(std::make_shared<WorktreeAdapter>(iso->m_->worktree));
    logger.info("Git worktree isolation enabled", {log::F("repo_dir", iso->m_->worktree->repoDir())});
  }
  return iso;
}

Isolation::~Isolation() {
  if (!m_) return;
  if (m_->worktree) m_->worktree->Cleanup();
  if (m_->overlay) m_->overlay->Cleanup();
}

}  // namespace ferrow::app
