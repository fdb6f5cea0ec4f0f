/*
 * Tests the lsp skill, which turns tool arguments into Manager requests. The tests cover the
 * whole-word symbol search that places positions, the name, description and schema it advertises,
 * and the order and text of its argument errors. Position resolution is checked through a scripted
 * Node fake server that echoes requests or answers symbols in the flat form. Tests needing that
 * fake skip when the Node interop setup is missing.
 */
#include "skills/lsp.h"

#include <gtest/gtest.h>

#include "lsp/manager.h"
#include "lsp_fixture.h"
#include "support/temp_dir.h"

namespace ferrow::skills {
namespace {

TEST(LSPSkillParams, SymbolInTextNeedsWordBoundaries) {
  auto p = findSymbolInText("x = get_value()\n  y = get(1)\n", "get");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, std::make_pair(int64_t{1}, int64_t{6}));
  // Characters before the match count in UTF-16 units; metacharacters are literal.
  auto u = findSymbolInText("\u00e9\U0001F600 a.b a+b", "a+b");
  ASSERT_TRUE(u);
  // The first character takes one UTF-16 unit and the astral one two, then come a space, "a.b" and
  // another space, so a+b starts at unit 8. The + is literal, since as a regex a+b would need "ab"
  // instead.
  EXPECT_EQ(u->second, 8);
  EXPECT_EQ(findSymbolInText("abc", "zz").error().message(), "symbol 'zz' not found in file");
}

class LSPSkillTest : public ferrow::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    lsp::ManagerOptions opts;
    opts.auto_install = false;
    // The fake echo server and short timeouts are set only when Node is available. Otherwise the
    // skill keeps its default server table, which is enough for the argument-error checks.
    if (!ferrow::testing::NodeInteropSkipReason({})) {
      opts.servers["python"] = lsp::testing::FakeServer("echo");
      opts.client_timeouts = lsp::testing::ShortTimeouts();
    }
    skill_ = NewLSPSkill(dir_, logs_.logger, opts);
    file_ = Write("a.py", "def get_value():\n    pass\n\nget = 1\n");
  }
  std::string Err(const json& args) {
    auto r = skill_->Execute(Context::Background(), args);
    // Success comes back prefixed with "ok: " so one string compares both outcomes.
    return r ? "ok: " + (*r)[0].Text : r.error().message();
  }
  lsp::testing::Logs logs_;
  std::shared_ptr<LSPSkill> skill_;
  std::string file_;
};

TEST_F(LSPSkillTest, DescriptionAndSchema) {
  EXPECT_EQ(skill_->Name(), "lsp");
  EXPECT_NE(skill_->Description().find("line/character \u2014 prefer symbol name when possible."), std::string::npos);
  json s = skill_->Schema();
  EXPECT_EQ(s["required"], json::array({"method"}));
  // These counts pin the schema's shape, so adding a property or a method changes them.
  EXPECT_EQ(s["properties"].size(), 14u);
  EXPECT_EQ(s["properties"]["includeDeclaration"]["default"], true);
  EXPECT_EQ(s["properties"]["method"]["enum"].size(), 12u);
  EXPECT_EQ(s["properties"]["line"]["description"],
            "Line number (0-indexed, required for definition, references, hover, rename, typeDefinition, "
            "implementation). Position on the symbol you want to query.");
}

TEST_F(LSPSkillTest, ArgumentErrors) {
  struct Case {
    json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {json::object(), "missing or invalid 'method' parameter"},
      {{{"method", "Hover"}}, "unsupported LSP method: Hover (normalized: Hover)"},
      {{{"method", "textDocument/workspace/symbol"}}, "unsupported LSP method: textDocument/workspace/symbol (normalized: workspace/symbol)"},
      {{{"method", "hover"}}, "missing or invalid 'file' parameter"},
      {{{"method", "definition"}, {"file", "a.py"}, {"line", 1}}, "missing 'character' parameter"},
      {{{"method", "workspace/symbol"}, {"language", "python"}}, "missing or invalid 'query' parameter for workspaceSymbols"},
      {{{"method", "symbol"}, {"query", "x"}}, "missing or invalid 'language' parameter for workspaceSymbols"},
      {{{"method", "codeActions"}, {"file", "/x.py"}, {"startLine", 0}, {"startCharacter", 0}, {"endLine", 0}},
       "missing 'endCharacter' parameter"},
      {{{"method", "callHierarchy"}, {"file", "/x.py"}, {"line", 0}, {"character", 0}},
       "missing or invalid 'direction' parameter for callHierarchy (use 'incoming' or 'outgoing')"},
      {{{"method", "callHierarchy"}, {"file", "/x.py"}, {"line", 0}, {"character", 0}, {"direction", "Incoming"}},
       "LSP callHierarchy failed: invalid direction: Incoming (must be 'incoming' or 'outgoing')"},
      {{{"method", "definition"}, {"file", "/p/notes.txt"}, {"line", 0}, {"character", 0}},
       "LSP definition failed: unsupported file extension: .txt"},
      {{{"method", "documentSymbols"}, {"file", "/p/notes.txt"}},
       "LSP documentSymbols failed: could not detect language for file: /p/notes.txt: unsupported file extension: .txt"},
      {{{"method", "workspaceSymbols"}, {"query", "M"}, {"language", "java"}},
       "LSP workspaceSymbols failed: no LSP server configured for language: java"},
  };
  for (const Case& c : cases) EXPECT_EQ(Err(c.args), c.want) << c.args.dump();
}

// Through the scripted fake, which echoes each request back as its result.
TEST_F(LSPSkillTest, PositionsFromSymbolsAndNumbers) {
  if (auto why = ferrow::testing::NodeInteropSkipReason({}); why) GTEST_SKIP() << *why;
  // The fake's document symbols are no symbol list, so the text search
  // places "get" on its standalone occurrence, not inside get_value.
  std::string out = Err({{"method", "textDocument/hover"}, {"file", file_}, {"symbol", "get"}});
  ASSERT_TRUE(out.starts_with("ok: ")) << out;
  json echoed = json::parse(out.substr(4));
  EXPECT_EQ(echoed["contents"]["method"], "textDocument/hover");
  EXPECT_EQ(echoed["contents"]["params"]["position"], (json{{"line", 3}, {"character", 0}}));

  // The string line and the fractional character are accepted as position values.
  out = Err({{"method", "references"}, {"file", file_}, {"line", "1"}, {"character", 2.7},
             {"includeDeclaration", "false"}});
  EXPECT_NE(out.find("failed to parse references result"), std::string::npos) << out;  // an object, not a list
  // The string "false" is not taken as a boolean, so the request logged carries the default true.
  EXPECT_TRUE(logs_.sink.contains(R"(\"includeDeclaration\":true)"));

  // A rename without newName is refused only after the position resolved.
  EXPECT_EQ(Err({{"method", "rename"}, {"file", file_}, {"symbol", "nothere"}}),
            "could not find symbol 'nothere' in " + file_ + ": symbol 'nothere' not found in file");
  EXPECT_EQ(Err({{"method", "rename"}, {"file", file_}, {"symbol", "get"}}),
            "missing or invalid 'newName' parameter for rename");
}

// A server answering document symbols in the flat form gives the whole
// declaration's range: the position goes on the name inside it.
TEST_F(LSPSkillTest, FlatSymbolsArePlacedOnTheName) {
  if (auto why = ferrow::testing::NodeInteropSkipReason({}); why) GTEST_SKIP() << *why;
  lsp::ManagerOptions opts;
  opts.auto_install = false;
  opts.servers["python"] = lsp::ServerConfig{"node", {lsp::testing::FakeServerScript(), "flat"}, "python"};
  opts.client_timeouts = lsp::testing::ShortTimeouts();
  auto skill = NewLSPSkill(dir_, logs_.logger, opts);
  std::string file = Write("flat.py", "x = 1\ndef  helper(a):\n    return a\n");
  auto r = skill->Execute(Context::Background(), {{"method", "hover"}, {"file", file}, {"symbol", "helper"}});
  ASSERT_TRUE(r) << r.error().message();
  json echoed = json::parse((*r)[0].Text);
  // The flat symbol's range covers the whole declaration. The position is moved to the name, at
  // character 5 after "def" and two spaces.
  EXPECT_EQ(echoed["contents"]["params"]["position"], (json{{"line", 1}, {"character", 5}}));
}

}  // namespace
}  // namespace ferrow::skills
