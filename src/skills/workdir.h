#pragma once
// What a skill receives for its mission through the request context, and the
// mapping of project paths into the mission's view.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/fs_view.h"
#include "base/process_cage.h"
#include "overlay/mission.h"
#include "worktree/mission.h"

namespace ferrow::skills {

// The mission's long-lived context and the way to keep the mission busy while
// background work runs: `Track()` marks it busy and returns a release (which
// acts once).
struct MissionScope {
  Context Ctx;
  bool valid = false;  // false: no scope (the getter's "none")
  std::function<std::function<void()>()> Track;
  // Where the mission's processes are started, so that the scope's end
  // reaches all of them; null when there is none.
  std::shared_ptr<ProcessCage> Cage = nullptr;
};

// All keys are of this one type, so no other package's value can collide.
struct contextKey {
  std::string_view name;
  ValueKey key() const;
};
inline constexpr contextKey kMissionScopeKey{"mission_scope"};
inline constexpr contextKey kMissionIDKey{"mission_id"};
inline constexpr contextKey kOverlayKey{"overlay_mission"};
inline constexpr contextKey kWorktreeKey{"worktree_mission"};
inline constexpr contextKey kBrowserContextKey{"browser_context_id"};

// Stores any value under one of our keys (the typed setters below use it).
Context WithValue(const Context& ctx, contextKey key, std::any value);

Context WithMissionScope(const Context& ctx, MissionScope scope);
MissionScope MissionScopeFromCtx(const Context& ctx);
Context WithMissionID(const Context& ctx, std::string id);
std::string MissionIDFromCtx(const Context& ctx);
Context WithOverlay(const Context& ctx, std::shared_ptr<const overlay::Mission> m);
std::shared_ptr<const overlay::Mission> OverlayFromContext(const Context& ctx);
Context WithWorktree(const Context& ctx, std::shared_ptr<const worktree::Mission> m);
std::shared_ptr<const worktree::Mission> WorktreeFromContext(const Context& ctx);
Context WithBrowserContext(const Context& ctx, std::string id);
std::string BrowserContextFromCtx(const Context& ctx);

// Maps `p` into the request's mission view: the overlay's merged directory,
// else the worktree, else `p` unchanged (not cleaned, not made absolute).
// Reads and writes map alike.
std::string ResolvePath(const Context& ctx, std::string_view p);
// The request's mission view as a place to open paths in (the overlay's,
// else the worktree's; fs::View), or nullopt without either. Paths under
// the project and under the view's own directory both act in it.
std::optional<fs::View> ViewFromContext(const Context& ctx);
std::string toMergedPath(const overlay::Mission& m, std::string_view p);
std::string toWorktreePath(const worktree::Mission& m, std::string_view p);

}  // namespace ferrow::skills
