#include <gtest/gtest.h>

#include <algorithm>

#include "main/compose.h"
#include "skills/registry.h"

namespace ferrow::app {
namespace {

TEST(DeriveHTTPBaseURLTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"wss://hub.example.com/ws/runner", "https://hub.example.com"},
      {"ws://localhost:8000/ws/missions/m1", "http://localhost:8000"},
      {"https://hub.example.com/api/", "https://hub.example.com/api"},
      {"ws://localhost:8000", "http://localhost:8000"},
      {"ws://h///", "http://h"},
      // A cut at the very start does not happen.
      {"/ws/runner", "/ws/runner"},
  };
  for (const auto& c : cases) EXPECT_EQ(deriveHTTPBaseURL(c.in), c.want) << c.in;
}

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

TEST(NewClientTest, BuiltInSkillsAndNoArtifactsWithoutServer) {
  log::MemorySink sink;
  log::Logger logger(log::Format::kJSON, log::Level::kDebug, sink.sink());
  config::Config cfg;
  cfg.ServerURL = "";
  auto c = NewClient(Context::Background(), logger, cfg).client;
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->SkillRegistry()->Resolve("echo", "echo"));
  EXPECT_TRUE(c->SkillRegistry()->Resolve("read_file", "read_file"));
  EXPECT_FALSE(c->SkillRegistry()->Resolve("save_artifact", "save_artifact"));
  EXPECT_FALSE(sink.contains("Artifact skills enabled"));
  EXPECT_EQ(c->Conn(), nullptr);
}

}  // namespace
}  // namespace ferrow::app
