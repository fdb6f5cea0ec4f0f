#include "client/scopes.h"

#include <gtest/gtest.h>

namespace ferrow::client {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  missionScopes::TimePoint t = missionScopes::TimePoint() + 1000h;
  missionScopes::NowFn fn() {
    return [this] { return t; };
  }
};

TEST(MissionScopes, IdleScopesAreEvictedOnlyByAnotherMissionsRequestAfterMoreThanAnHour) {
  FakeClock clock;
  missionScopes s(clock.fn());
  auto old59 = s.acquire("m59");
  old59.release();
  auto old61 = s.acquire("m61");
  old61.release();
  clock.t += 59min;
  s.acquire("other").release();
  EXPECT_TRUE(s.has("m59"));
  EXPECT_TRUE(s.has("m61"));
  clock.t += 2min;  // m61 and m59 now idle 61 min
  auto again = s.acquire("m61");  // its own request never evicts it
  EXPECT_TRUE(s.has("m61"));
  EXPECT_FALSE(s.has("m59"));
  EXPECT_FALSE(again.ctx.done());
  again.release();
}

TEST(MissionScopes, TrackedBackgroundWorkSurvivesEvictionHoweverOld) {
  FakeClock clock;
  missionScopes s(clock.fn());
  auto a = s.acquire("bg");
  auto untrack = a.track();
  a.release();
  clock.t += 10h;
  s.acquire("x").release();
  EXPECT_TRUE(s.has("bg"));
  EXPECT_FALSE(a.ctx.done());
  untrack();
  untrack();  // acts once
  clock.t += 61min;
  s.acquire("x").release();
  EXPECT_FALSE(s.has("bg"));
  EXPECT_TRUE(a.ctx.done());
}

TEST(MissionScopes, CancelReplacesTheScopeAndOldReleasesAreHarmless) {
  FakeClock clock;
  missionScopes s(clock.fn());
  auto a = s.acquire("m1");
  EXPECT_TRUE(s.cancel("m1"));
  EXPECT_TRUE(a.ctx.done());
  auto b = s.acquire("m1");
  EXPECT_FALSE(b.ctx.done());
  a.release();  // refers to the old scope
  clock.t += 2h;
  s.acquire("x").release();
  EXPECT_TRUE(s.has("m1"));  // b still busy
  EXPECT_FALSE(s.cancel("never"));
  EXPECT_TRUE(s.has("never"));
  b.release();
  s.closeAll();
  EXPECT_TRUE(b.ctx.done());
  EXPECT_EQ(s.size(), 0u);
}

// A shell's background waiter may release its scope after the client, and
// its table of scopes, have gone (a registry shared beyond the client): the
// release and a late `track` still act on what they share, harmlessly.
TEST(MissionScopes, ReleasesOutliveTheTable) {
  auto scopes = std::make_unique<missionScopes>();
  auto a = scopes->acquire("m");
  auto untrack = a.track();
  EXPECT_EQ(scopes->size(), 1u);
  scopes.reset();
  untrack();
  a.release();
  a.release();  // once only, as before
  a.track()();
}

}  // namespace
}  // namespace ferrow::client
