/*
 * Builds the skill registry from a config for three server URLs. It checks that both artifact
 * skills appear, and are logged once, only when a server URL is set. It also checks that the
 * desktop skill follows EnableDesktop and that the password in the URL never reaches the log.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "client/modes.h"
#include "skills/registry.h"

namespace ferrow::client {
namespace {

// Sorted names of every registered skill, so the checks do not depend on registration order.
std::vector<std::string> Names(const skills::Registry& r) {
  std::vector<std::string> out;
  for (const auto& s : r.List()) out.push_back(s->Name());
  std::sort(out.begin(), out.end());
  return out;
}

bool Has(const std::vector<std::string>& v, const std::string& name) {
  return std::find(v.begin(), v.end(), name) != v.end();
}

TEST(SkillSetTest, ArtifactAndDesktopSkillsOnlyWhenAsked) {
  // artifacts_logged covers both the presence of the two artifact skills and the one log line
  // about them.
  struct Case {
    std::string server;
    bool desktop;
    bool artifacts_logged;
  } cases[] = {
      {"", false, false},
      {"wss://user:pw@hub.example.com/ws/runner", true, true},
      {"ws://127.0.0.1:8000/ws/runner", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    log::MemorySink sink;
    log::Logger logger(log::Format::kJSON, log::Level::kDebug, sink.sink());
    config::Config cfg;
    cfg.ServerURL = c.server;
    cfg.EnableDesktop = c.desktop;
    cfg.RESTAuthTokenHolder = config::NewTokenHolder("t");
    auto names = Names(*NewSkillRegistry(logger, cfg));
    EXPECT_EQ(Has(names, "save_artifact"), c.artifacts_logged);
    EXPECT_EQ(Has(names, "upload_artifact"), c.artifacts_logged);
    EXPECT_EQ(Has(names, "desktop"), c.desktop);
    auto logged = sink.find("📦 Artifact skills enabled");
    ASSERT_EQ(logged.size(), c.artifacts_logged ? 1u : 0u);
    EXPECT_EQ(sink.find("🖥️ Desktop skill enabled").size(), c.desktop ? 1u : 0u);
    EXPECT_FALSE(sink.contains("pw@"));
  }
}

}  // namespace
}  // namespace ferrow::client
