/*
 * Checks the built-in mission prompt as rendered from a Config, and loading the prompt through
 * loadPrompt, which takes cfg.PromptFile when set and the embedded template otherwise, renders it
 * and stores the text in cfg.Prompt. The first tests call renderPromptTemplate directly through
 * Render and match fragments of the output, including the exact text around section borders. The
 * PromptFile fixture gives each test its own temporary directory and writes templates into one
 * file there. Failures must leave cfg.Prompt as it was and report the layered error texts, and a
 * MemorySink captures the JSON log records that loading writes.
 */
#include "prompt/mission.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/path.h"

namespace ferrow::prompt {
namespace {

std::string Host() {
  // The buffer is zero-filled and gethostname gets one byte less than its size, so the last byte
  // stays a terminator even if the name is cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

// Login name of the real user id, the value the prompt's User field is expected to carry.
std::string User() { return ::getpwuid(::getuid())->pw_name; }

// On failure a non-fatal expectation is recorded and "" is returned, so later Has checks fail
// instead of dereferencing an error.
std::string Render(const config::Config& cfg, const std::vector<McpServerStatus>& mcp = {}) {
  auto out = renderPromptTemplate(kDefaultPromptTemplate, cfg, log::Logger(), mcp);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : "";
}

bool Has(const std::string& s, std::string_view sub) { return s.find(sub) != std::string::npos; }

TEST(DefaultPrompt, PlainRun) {
  config::Config cfg;
  std::string p = Render(cfg);
  EXPECT_TRUE(Has(p, "running on **" + Host() + "**"));
  EXPECT_TRUE(Has(p, "- **User**: " + User() + "\n"));
  EXPECT_TRUE(Has(p, "- **Working Directory**: " + *path::Getwd() + "\n"));
  // OS and architecture are matched as the literals linux and amd64, and User must be the last
  // line before the skills heading.
  EXPECT_TRUE(Has(p, "- **Operating System**: linux\n- **Architecture**: amd64\n- **User**: " + User() +
                         "\n\n## Available Skills"));
  // The working directory's own name may hold the word (a checkout named
  // after it): look at the rest of the prompt.
  std::string rest = p;
  // Removes every copy of the working directory from the text. For a checkout at /src/tunnel that
  // appears twice, both are cut, so the next check only sees text the template wrote.
  for (size_t at; (at = rest.find(*path::Getwd())) != std::string::npos;) rest.erase(at, path::Getwd()->size());
  // Without a TunnelURL no tunnel line may appear.
  EXPECT_FALSE(Has(rest, "tunnel"));
  EXPECT_FALSE(Has(p, "Git Worktree"));
  // Go's text/template prints "<no value>" for a missing map key; its absence shows each field the
  // template names was filled.
  EXPECT_FALSE(Has(p, "<no value>"));
  EXPECT_TRUE(Has(p, "Commands execute as **" + User() + "** on **" + Host() + "**.\n\n## MCP Servers\n\n"));
  std::string tail = "No MCP servers configured.\n";
  // Guards the substr below: with p shorter than tail, the start index would wrap around and
  // substr would throw.
  ASSERT_GE(p.size(), tail.size());
  // With no MCP servers passed, the fallback sentence must be the very end of the prompt.
  EXPECT_EQ(p.substr(p.size() - tail.size()), tail);
}

// The worktree section follows EnableOverlay, not EnableWorktree: the first render sets only
// EnableWorktree and must show no section.
TEST(DefaultPrompt, WorktreeSectionFollowsTheOverlaySwitch) {
  config::Config cfg;
  cfg.MissionID = "m-7";
  cfg.EnableWorktree = true;
  EXPECT_FALSE(Has(Render(cfg), "## Git Worktree"));
  cfg.EnableWorktree = false;
  cfg.EnableOverlay = true;
  std::string p = Render(cfg);
  EXPECT_TRUE(Has(p, "**.\n\n## Git Worktree\n"));
  // Branch and path are both built from MissionID, here "m-7".
  EXPECT_TRUE(Has(p, "- **Branch**: mission/m-7\n"));
  EXPECT_TRUE(Has(p, "- **Worktree path**: worktrees/m-7 "));
  EXPECT_TRUE(Has(p, "clear message.\n\n## MCP Servers"));
}

TEST(DefaultPrompt, TunnelAndMcpServers) {
  config::Config cfg;
  cfg.TunnelURL = "https://abc.tunnel.example";
  // Each status is given as name, command, status text and tool count, the order in which the
  // expected lines below print them.
  auto out = renderPromptTemplate(kDefaultPromptTemplate, cfg, log::Logger(),
                                  {{"fs", "npx server-fs /tmp", "connected", 3}, {"gh", "gh-mcp", "failed: boom", 0}});
  ASSERT_TRUE(out);
  EXPECT_TRUE(Has(*out, "- **User**: " + User() + "\n- **Public URL (tunnel)**: https://abc.tunnel.example — "));
  EXPECT_TRUE(Has(*out, "instead of localhost when testing servers that run locally.\n\n## Available Skills"));
  EXPECT_TRUE(Has(*out, "## MCP Servers\n\n- fs [connected] 3 tools — npx server-fs /tmp\n"
                        "- gh [failed: boom] 0 tools — gh-mcp\n"));
  EXPECT_FALSE(Has(*out, "No MCP servers configured."));
}

class PromptFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX of the buffer in place, so the string must be mutable
    // and keep its own storage.
    std::string tmpl = "/tmp/prompttest-XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
  }
  // Deletes the whole directory. A removal error is ignored so teardown cannot fail a test.
  void TearDown() override { (void)fs::RemoveAll(dir_); }
  // Every call writes the same prompt.txt, so a later Write in one test overwrites the earlier
  // template at the same path.
  std::string Write(std::string_view content) {
    std::string p = path::Join(dir_, "prompt.txt");
    EXPECT_TRUE(fs::WriteFile(p, content, 0644));
    return p;
  }
  std::string dir_;
};

TEST_F(PromptFile, CustomTemplateReplacesTheDefault) {
  log::MemorySink sink;
  log::Logger logger(log::Format::kJSON, log::Level::kInfo, sink.sink());
  config::Config cfg;
  // The file holds 23 bytes: "{{.User}}" is 9, ":" is 1 and "{{.Hostname}}" is 13.
  cfg.PromptFile = Write("{{.User}}:{{.Hostname}}");
  ASSERT_TRUE(loadPrompt(cfg, logger, {}));
  EXPECT_EQ(cfg.Prompt, User() + ":" + Host());
  ASSERT_EQ(sink.find("Loading custom prompt file").size(), 1u);
  EXPECT_EQ(sink.find("Loading custom prompt file")[0]["path"], cfg.PromptFile);
  // "length" is the raw file size (23), while "final_length" below is the size of the rendered
  // text.
  EXPECT_EQ(sink.find("Loaded custom prompt")[0]["length"], 23);
  EXPECT_EQ(sink.find("Rendered prompt template")[0]["final_length"], cfg.Prompt.size());
}

TEST_F(PromptFile, DefaultIsLogged) {
  log::MemorySink sink;
  log::Logger logger(log::Format::kJSON, log::Level::kInfo, sink.sink());
  config::Config cfg;
  // With no PromptFile the embedded template is used, and its source length is what gets logged.
  ASSERT_TRUE(loadPrompt(cfg, logger, {}));
  EXPECT_EQ(sink.find("Using default embedded prompt").size(), 1u);
  EXPECT_EQ(sink.find("Loaded default prompt")[0]["length"], kDefaultPromptTemplate.size());
  EXPECT_FALSE(cfg.Prompt.empty());
}

TEST_F(PromptFile, Failures) {
  config::Config cfg;
  // An unclosed action fails at parse time, and cfg.Prompt must keep "before".
  cfg.PromptFile = Write("Hello {{.User");
  cfg.Prompt = "before";
  auto s = loadPrompt(cfg, log::Logger(), {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to render prompt template: failed to parse template: template: prompt:1: unclosed action");
  EXPECT_EQ(cfg.Prompt, "before");

  // A missing field on a record is an execution error, unlike a missing map key. One server is
  // passed so the range body runs.
  cfg.PromptFile = Write("{{range .MCPServers}}{{.Missing}}{{end}}");
  s = loadPrompt(cfg, log::Logger(), {{"a", "b", "connected", 1}});
  ASSERT_FALSE(s);
  // rfind(..., 0) == 0 tests only that the message starts with this prefix.
  EXPECT_EQ(s.error().message().rfind("failed to render prompt template: failed to execute template: ", 0), 0u);

  cfg.PromptFile = path::Join(dir_, "missing.txt");
  s = loadPrompt(cfg, log::Logger(), {});
  ASSERT_FALSE(s);
  // The text follows Go's os error form "open <path>: no such file or directory".
  EXPECT_EQ(s.error().message(), "failed to read prompt file: open " + cfg.PromptFile + ": no such file or directory");
}

TEST_F(PromptFile, CustomTemplateUsesTheWholeLanguage) {
  config::Config cfg;
  // Traced: "server" prints Name left-padded to 3, ToolCount right-aligned in 2 and Status quoted.
  // The range puts ", " before every item after index 0. Then len gives 2, eq gives true, lt 0
  // (len .User) is true for any non-empty user, and %T names the list type.
  cfg.PromptFile = Write(
      "{{define \"server\"}}{{printf \"%-3s|%2d|%q\" .Name .ToolCount .Status}}{{end}}"
      "{{range $i, $s := .MCPServers}}{{if $i}}, {{end}}{{template \"server\" $s}}{{end}}"
      " {{len .MCPServers}} {{eq .OS \"linux\"}} {{.User | len | lt 0}} {{printf \"%T\" .MCPServers}}");
  ASSERT_TRUE(loadPrompt(cfg, log::Logger(), {{"fs", "npx", "connected", 3}, {"gh", "gh", "failed: x", 0}}));
  EXPECT_EQ(cfg.Prompt, "fs | 3|\"connected\", gh | 0|\"failed: x\" 2 true true []main.McpServerStatus");
}

// What the original engine refuses, the runner refuses with the same texts.
TEST_F(PromptFile, TemplatesTheOriginalEngineRefuses) {
  struct Case {
    std::string tmpl;
    std::string error;
  };
  // Each error text is given without the "failed to render prompt template: " prefix that
  // loadPrompt adds.
  std::vector<Case> cases = {
      {"{{nope .User}}", "failed to parse template: template: prompt:1: function \"nope\" not defined"},
      {"{{if .User}}{{else with .Hostname}}{{end}}",
       "failed to parse template: template: prompt:1: unexpected <with> in else"},
      {"{{range 3}}{{end}}",
       "failed to execute template: template: prompt:1:8: executing \"prompt\" at <3>: range can't iterate over 3"},
      {"{{index .MCPServers 0}}", "failed to execute template: template: prompt:1:2: executing \"prompt\" at "
                                   "<index .MCPServers 0>: error calling index: reflect: slice index out of range"},
      {"{{len .OS 1}}",
       "failed to execute template: template: prompt:1:2: executing \"prompt\" at <len>: wrong number of args for "
       "len: want 1 got 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    config::Config cfg;
    cfg.PromptFile = Write(c.tmpl);
    auto s = loadPrompt(cfg, log::Logger(), {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "failed to render prompt template: " + c.error);
    // The default-constructed Prompt must stay empty when loading fails.
    EXPECT_TRUE(cfg.Prompt.empty());
  }
}

}  // namespace
}  // namespace ferrow::prompt
