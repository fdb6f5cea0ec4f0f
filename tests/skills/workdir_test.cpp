/*
 * Checks how ResolvePath maps a path given by a skill into the mission view stored in a Context,
 * and that the context getters return nothing for bad values. Overlay builds a mission with base
 * /home/u/proj and a merged view under /tmp. Each test puts that overlay, a worktree mission or
 * neither into a Context and compares the resolved strings.
 */
#include "skills/workdir.h"

#include <gtest/gtest.h>

namespace ferrow::skills {
namespace {

std::shared_ptr<overlay::Mission> Overlay() {
  auto m = std::make_shared<overlay::Mission>();
  m->ID = "m1";
  m->BaseDir = "/home/u/proj";
  m->MergedDir = "/tmp/ferrow-overlay/m1/merged";
  return m;
}

TEST(ResolvePath, MapsIntoTheOverlayMergedView) {
  Context ctx = WithOverlay(Context(), Overlay());
  // Paths inside the base, whether relative or absolute, are cleaned and moved into the merged
  // view, so /home/u/proj/src/../b.go becomes merged/b.go. Paths that climb out of the base
  // resolve against the base, so ../lib/x.go becomes /home/u/lib/x.go. /home/u/project2 only
  // shares a text prefix with the base and is left alone, and ..cache is a plain name, not a
  // parent step.
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"src/a.go", "/tmp/ferrow-overlay/m1/merged/src/a.go"},
      {"/home/u/proj/src/a.go", "/tmp/ferrow-overlay/m1/merged/src/a.go"},
      {"/home/u/proj/src/../b.go", "/tmp/ferrow-overlay/m1/merged/b.go"},
      {"/home/u/proj", "/tmp/ferrow-overlay/m1/merged"},
      {"/home/u/proj/", "/tmp/ferrow-overlay/m1/merged"},
      {"../lib/x.go", "/home/u/lib/x.go"},
      {"../../etc/passwd", "/home/etc/passwd"},
      {"/etc/hosts", "/etc/hosts"},
      {"/home/u/proj/..cache/x", "/tmp/ferrow-overlay/m1/merged/..cache/x"},
      {"/home/u/project2/x", "/home/u/project2/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvePath(ctx, c.in), c.want) << c.in;
}

TEST(ResolvePath, WithoutAViewReturnsInputByteForByte) {
  EXPECT_EQ(ResolvePath(Context(), "./a//b"), "./a//b");
}

// With only the worktree, a.go lands in the worktree directory. Adding an overlay on top of that
// same context switches the result to the merged view.
TEST(ResolvePath, OverlayWinsOverWorktree) {
  auto wt = std::make_shared<worktree::Mission>(worktree::Mission{"m1", "/home/u/proj", "/tmp/ferrow-worktrees/m1", "mission/m1"});
  Context only_wt = WithWorktree(Context(), wt);
  EXPECT_EQ(ResolvePath(only_wt, "a.go"), "/tmp/ferrow-worktrees/m1/a.go");
  EXPECT_EQ(OverlayFromContext(only_wt), nullptr);
  Context both = WithOverlay(only_wt, Overlay());
  EXPECT_EQ(ResolvePath(both, "a.go"), "/tmp/ferrow-overlay/m1/merged/a.go");
}

TEST(ContextKeys, GettersYieldNoneForAbsentOrMistypedValues) {
  // An int stored under kMissionIDKey leaves all three getters empty or invalid instead of
  // failing.
  Context ctx = WithValue(Context(), kMissionIDKey, 7);
  EXPECT_EQ(MissionIDFromCtx(ctx), "");
  EXPECT_FALSE(MissionScopeFromCtx(ctx).valid);
  EXPECT_EQ(BrowserContextFromCtx(ctx), "");
  // A plain key of the same name from another package does not collide.
  Context other = Context().with_value(ValueKey{nullptr, "mission_id"}, std::string("x"));
  EXPECT_EQ(MissionIDFromCtx(other), "");
  Context set = WithBrowserContext(WithMissionID(Context(), "m1"), "ctx-1");
  EXPECT_EQ(MissionIDFromCtx(set), "m1");
  EXPECT_EQ(BrowserContextFromCtx(set), "ctx-1");
}

}  // namespace
}  // namespace ferrow::skills
