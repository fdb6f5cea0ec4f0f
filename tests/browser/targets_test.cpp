#include "browser/targets.h"

#include <gtest/gtest.h>

namespace ferrow::browser {
namespace {

std::string Created(const std::string& id, const std::string& title = "t") {
  return R"({"method":"Target.targetCreated","params":{"targetInfo":{"targetId":")" + id +
         R"(","type":"page","title":")" + title + R"(","url":"about:blank","attached":false}}})";
}
std::string Attached(const std::string& id, const std::string& sid) {
  return R"({"method":"Target.attachedToTarget","params":{"sessionId":")" + sid +
         R"(","targetInfo":{"targetId":")" + id + R"(","type":"page","title":"","url":"u","attached":true,"browserContextId":"C1"}}})";
}

TEST(TargetTrackerTest, FollowsTheTargetEvents) {
  TargetTracker t(nullptr, log::Logger());
  // An attach without a create adds the target, attached, with its session.
  EXPECT_TRUE(t.HandleEvent(Attached("T1", "S1")));
  EXPECT_EQ(t.GetSessionForTarget("T1"), (std::pair<std::string, bool>{"S1", true}));
  // A second attach keeps the first session.
  EXPECT_TRUE(t.HandleEvent(Attached("T1", "S2")));
  EXPECT_EQ(t.GetSessionForTarget("T1").first, "S1");
  // An info change keeps the session and takes title and address.
  EXPECT_TRUE(t.HandleEvent(
      R"({"method":"Target.targetInfoChanged","params":{"targetInfo":{"targetId":"T1","type":"page","title":"New","url":"http://x/","attached":true}}})"));
  auto l = t.List();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Title, "New");
  EXPECT_EQ(l[0].URL, "http://x/");
  EXPECT_EQ(l[0].SessionID, "S1");
  EXPECT_EQ(l[0].BrowserContextID, "");
  // An info change for an unknown target does not add it.
  EXPECT_TRUE(t.HandleEvent(
      R"({"method":"Target.targetInfoChanged","params":{"targetInfo":{"targetId":"T9","type":"page"}}})"));
  EXPECT_EQ(t.List().size(), 1u);
  // Detach: still listed, not attached, no session.
  EXPECT_TRUE(t.HandleEvent(R"({"method":"Target.detachedFromTarget","params":{"sessionId":"S1"}})"));
  EXPECT_EQ(t.GetSessionForTarget("T1"), (std::pair<std::string, bool>{"", false}));
  ASSERT_EQ(t.List().size(), 1u);
  EXPECT_FALSE(t.List()[0].Attached);
  EXPECT_TRUE(t.HandleEvent(Created("T2")));
  EXPECT_EQ(t.List().size(), 2u);
  EXPECT_TRUE(t.HandleEvent(R"({"method":"Target.targetDestroyed","params":{"targetId":"T1"}})"));
  ASSERT_EQ(t.List().size(), 1u);
  EXPECT_EQ(t.List()[0].TargetID, "T2");
  // Other domains, bad params and garbage change nothing.
  EXPECT_FALSE(t.HandleEvent(R"({"method":"Network.loadingFinished","params":{}})"));
  EXPECT_TRUE(t.HandleEvent(R"({"method":"Target.targetCreated","params":[1]})"));
  EXPECT_FALSE(t.HandleEvent("not json"));
  EXPECT_EQ(t.List().size(), 1u);
}

TEST(TargetTrackerTest, JSONFormLeavesOutEmptySessionAndContext) {
  TargetInfo t{"T", "page", "Ti", "U", false, "", ""};
  EXPECT_EQ(jsonx::Marshal(ToJSON(t)), R"({"targetId":"T","type":"page","title":"Ti","url":"U","attached":false})");
  t.SessionID = "S";
  t.BrowserContextID = "C";
  EXPECT_EQ(jsonx::Marshal(ToJSON(t)),
            R"({"targetId":"T","type":"page","title":"Ti","url":"U","attached":false,"sessionId":"S","browserContextId":"C"})");
}

}  // namespace
}  // namespace ferrow::browser
