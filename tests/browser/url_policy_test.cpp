/*
 * Checks the URL policy for missions. CheckMissionURL refuses file addresses and the browser's own
 * pages, whatever their case, padding or wrapping. CheckMissionCommand refuses a DevTools command
 * whose parameters name such an address or a file path, including inside target messages nested as
 * JSON strings.
 */
#include "browser/url_policy.h"

#include <gtest/gtest.h>

namespace ferrow::browser {
namespace {

TEST(MissionURLTest, RefusesFilesAndTheBrowsersOwnPagesHoweverSpelled) {
  struct Case {
    const char* url;
    bool refused;
  };
  const Case cases[] = {
      {"https://example.com/a", false},
      {"http://127.0.0.1:8080/file:///x", false},
      {"about:blank", false},
      {"ABOUT:BLANK#x", false},
      {"about:srcdoc", false},
      {"data:text/html,<b>x</b>", false},
      {"javascript:void(0)", false},
      {"document.title", false},
      {"", false},
      {"file:///etc/passwd", true},
      {"FILE:///etc/passwd", true},
      {"  \x01file:///etc/passwd ", true},
      {"fi\tle:///etc", true},
      {"fi\nle:/etc", true},
      {"file:etc/passwd", true},
      {"view-source:file:///etc/passwd", true},
      {"view-source:view-source:FILE:///x", true},
      {"view-source:https://example.com/", false},
      {"filesystem:file:///temporary/x", true},
      {"chrome://history", true},
      {"chrome-untrusted://x/", true},
      {"devtools://devtools/bundled/inspector.html", true},
      {"about:version", true},
      {"about:history?x", true},
      {"view-source:chrome://version", true},
  };
  // CheckMissionURL yields a status that is true when the URL is allowed, so its negation is
  // compared with refused. The cases show that surrounding spaces, control bytes, tabs or newlines
  // inside the scheme, and any number of view-source: prefixes do not hide a refused scheme.
  for (const auto& c : cases) {
    EXPECT_EQ(!CheckMissionURL(c.url), c.refused) << c.url;
  }
  auto st = CheckMissionURL("file:///home/x");
  ASSERT_FALSE(st);
  // The refusal message quotes the URL exactly as given.
  EXPECT_EQ(st.error().message(), "\"file:///home/x\" is refused: a mission's page reads no file of the machine");
}

TEST(MissionURLTest, CommandsNamingARefusedURLAnywhereAreRefused) {
  EXPECT_TRUE(CheckMissionCommand("Page.navigate", json{{"url", "https://example.com/"}}));
  EXPECT_TRUE(CheckMissionCommand("Runtime.evaluate", json{{"expression", "location.href"}}));
  EXPECT_TRUE(CheckMissionCommand("Page.enable", json()));
  EXPECT_FALSE(CheckMissionCommand("Page.navigate", json{{"url", "file:///"}}));
  EXPECT_FALSE(CheckMissionCommand("Target.createTarget", json{{"url", "file:///etc"}, {"browserContextId", "C"}}));
  EXPECT_FALSE(CheckMissionCommand("Network.loadNetworkResource",
                                   json{{"frameId", "F"}, {"url", "file:///etc/passwd"}, {"options", json::object()}}));
  EXPECT_FALSE(CheckMissionCommand("Fetch.continueRequest", json{{"requestId", "1"}, {"url", "chrome://version"}}));
  // Inside a message to a target, at any depth that is looked into.
  json inner{{"id", 1}, {"method", "Page.navigate"}, {"params", {{"url", "file:///"}}}};
  json outer{{"sessionId", "S"}, {"message", inner.dump()}};
  EXPECT_FALSE(CheckMissionCommand("Target.sendMessageToTarget", outer));
  json deep = outer;
  // Twelve levels, each the previous one dumped into the params of another sendMessageToTarget;
  // whatever the depth, the outcome must be a refusal.
  for (int i = 0; i < 12; ++i) {
    deep = json{{"message", json{{"id", i}, {"method", "Target.sendMessageToTarget"}, {"params", deep}}.dump()}};
  }
  EXPECT_FALSE(CheckMissionCommand("Target.sendMessageToTarget", deep));
  json fine{{"message", json{{"id", 1}, {"method", "Page.navigate"}, {"params", {{"url", "https://x/"}}}}.dump()}};
  // The same wrapper around an https navigation passes, so the wrapper alone is not what gets
  // refused.
  EXPECT_TRUE(CheckMissionCommand("Target.sendMessageToTarget", fine));
  // Files by path: the page would read what the mission cannot.
  EXPECT_FALSE(CheckMissionCommand("DOM.setFileInputFiles", json{{"files", {"/etc/shadow"}}, {"nodeId", 3}}));
  // A drop naming a file path is refused, while a dragEnter whose data carries no files passes.
  EXPECT_FALSE(CheckMissionCommand("Input.dispatchDragEvent",
                                   json{{"type", "drop"}, {"data", {{"items", json::array()}, {"files", {"/etc"}}}}}));
  EXPECT_TRUE(CheckMissionCommand("Input.dispatchDragEvent",
                                  json{{"type", "dragEnter"}, {"data", {{"items", json::array()}}}}));
}

}  // namespace
}  // namespace ferrow::browser
