/*
 * Stores mission data in a request context and maps project paths into the mission's overlay or
 * worktree directory. Every key pairs one private address with a name. Setters go through
 * Context::with_value, and getters return a given default when value_as finds nothing. Path
 * mapping and view lookup both prefer the overlay over the worktree.
 */
#include "skills/workdir.h"

#include "base/path.h"

namespace ferrow::skills {
namespace {

// Only its address matters: each key pairs it with a name, so a key built elsewhere never matches
// ours.
const char kKeyTag = 0;

// Example: base /p, view /m, "src/a" joins to /p/src/a, is src/a relative to /p, and maps to
// /m/src/a; "../x" cleans to /x, climbs out of /p, and is returned cleaned but unmapped.
std::string MapInto(std::string_view base, std::string_view view, std::string_view p) {
  std::string joined = path::IsAbs(p) ? std::string(p) : std::string(base) + "/" + std::string(p);
  std::string cleaned = path::Clean(joined);
  auto rel = path::Rel(base, cleaned);
  if (!rel || path::ClimbsOut(*rel)) return cleaned;
  return path::Join(view, *rel);
}

template <class T>
T Get(const Context& ctx, contextKey key, T absent) {
  const T* v = ctx.value_as<T>(key.key());
  return v == nullptr ? absent : *v;
}

}  // namespace

ValueKey contextKey::key() const { return ValueKey{&kKeyTag, name}; }

Context WithValue(const Context& ctx, contextKey key, std::any value) {
  return ctx.with_value(key.key(), std::move(value));
}

Context WithMissionScope(const Context& ctx, MissionScope scope) {
  // valid is forced true here, so a stored scope can be told apart from the default one the getter
  // returns.
  scope.valid = true;
  return WithValue(ctx, kMissionScopeKey, std::move(scope));
}
MissionScope MissionScopeFromCtx(const Context& ctx) { return Get(ctx, kMissionScopeKey, MissionScope{}); }

Context WithMissionID(const Context& ctx, std::string id) { return WithValue(ctx, kMissionIDKey, std::move(id)); }
std::string MissionIDFromCtx(const Context& ctx) { return Get(ctx, kMissionIDKey, std::string()); }

Context WithOverlay(const Context& ctx, std::shared_ptr<const overlay::Mission> m) {
  return WithValue(ctx, kOverlayKey, std::move(m));
}
std::shared_ptr<const overlay::Mission> OverlayFromContext(const Context& ctx) {
  return Get(ctx, kOverlayKey, std::shared_ptr<const overlay::Mission>());
}

Context WithWorktree(const Context& ctx, std::shared_ptr<const worktree::Mission> m) {
  return WithValue(ctx, kWorktreeKey, std::move(m));
}
std::shared_ptr<const worktree::Mission> WorktreeFromContext(const Context& ctx) {
  return Get(ctx, kWorktreeKey, std::shared_ptr<const worktree::Mission>());
}

Context WithBrowserContext(const Context& ctx, std::string id) {
  return WithValue(ctx, kBrowserContextKey, std::move(id));
}
std::string BrowserContextFromCtx(const Context& ctx) { return Get(ctx, kBrowserContextKey, std::string()); }

std::string toMergedPath(const overlay::Mission& m, std::string_view p) { return MapInto(m.BaseDir, m.MergedDir, p); }
std::string toWorktreePath(const worktree::Mission& m, std::string_view p) {
  return MapInto(m.RepoDir, m.WorktreeDir, p);
}

std::string ResolvePath(const Context& ctx, std::string_view p) {
  if (auto o = OverlayFromContext(ctx)) return toMergedPath(*o, p);
  if (auto w = WorktreeFromContext(ctx)) return toWorktreePath(*w, p);
  return std::string(p);
}

std::optional<fs::View> ViewFromContext(const Context& ctx) {
  if (auto o = OverlayFromContext(ctx)) return o->view();
  // The worktree's view pairs its own directory with the repository directory.
  if (auto w = WorktreeFromContext(ctx)) return fs::View(w->WorktreeDir, w->RepoDir);
  return std::nullopt;
}

}  // namespace ferrow::skills
