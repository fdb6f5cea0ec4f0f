// Against the real language servers: pyright and typescript-language-server
// from tests/interop, gopls from the Debian package.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <map>
#include <re2/re2.h>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "lsp/manager.h"
#include "lsp_fixture.h"
#include "skills/lsp.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "treesitter/aot/aot_module.h"

namespace ferrow::lsp {
namespace {

// The symbol extractor the runner carries, which the skill asks for
// definitions.
const bool kBuiltin = (treesitter::UseBuiltinModule(), true);

// A position in a fixture file, with zero-based line and character as in LSP.
struct Where {
  std::string file;
  int64_t line;
  int64_t character;
};

// One language's fixture project and the places the tests query in it. min_refs is the fewest
// references to helper counted as complete: in Python, for example, its definition, its call in
// lib.py, the import and the call in main.py give 4.
struct LangCase {
  std::string name;
  std::string program;
  std::vector<const char*> npm;  // interop packages it needs
  std::map<std::string, std::string> files;
  Where use;             // a call of helper in another file
  Where def_from;        // where the definition is asked for
  Where decl;            // where helper is declared (its name)
  std::string bad_file;  // a file with one type error
  std::string bad_text;  // a piece of that error's message
  int min_refs;
};

// Each fixture declares helper and then caller four lines below it, which IncomingAndOutgoingCalls
// relies on.
const char* kPyLib = "def helper(x):\n    return x + 1\n\n\ndef caller():\n    return helper(2)\n";
const char* kPyMain = "from lib import helper\n\nvalue = helper(3)\n";
const char* kTsLib =
    "export function helper(x: number): number {\n  return x + 1;\n}\n\nexport function caller(): number {\n  return "
    "helper(2);\n}\n";
const char* kTsMain = "import { helper } from \"./lib\";\n\nexport const value: number = helper(3);\n";
const char* kGoLib = "package main\n\nfunc helper(x int) int {\n\treturn x + 1\n}\n\nfunc caller() int {\n\treturn helper(2)\n}\n";
const char* kGoMain = "package main\n\nfunc main() {\n\t_ = helper(3)\n\t_ = caller()\n}\n";

// The Where values are zero-based positions into these sources. For instance, helper starts at
// character 8 of "value = helper(3)", at 16 after "export function " and at 5 after "func ". The
// Go positions 3,6 and the TypeScript position 5,10 fall inside the name rather than on its first
// letter.
std::vector<LangCase> Cases() {
  return {
      {"python", "pyright-langserver", {"pyright"},
       {{"pyproject.toml", "[project]\nname = \"p\"\n"}, {"lib.py", kPyLib}, {"main.py", kPyMain},
        {"bad.py", "count: int = \"text\"\n"}},
       {"main.py", 2, 8}, {"main.py", 2, 8}, {"lib.py", 0, 4}, "bad.py", "\"Literal['text']\" is not assignable", 4},
      {"typescript", "typescript-language-server", {"typescript-language-server", "typescript"},
       {{"tsconfig.json", "{\"compilerOptions\":{\"strict\":true}}\n"}, {"lib.ts", kTsLib}, {"main.ts", kTsMain},
        {"bad.ts", "export const n: number = \"text\";\n"}},
       {"main.ts", 2, 30}, {"lib.ts", 5, 10}, {"lib.ts", 0, 16}, "bad.ts", "not assignable to type 'number'", 4},
      {"go", "gopls", {},
       {{"go.mod", "module example.com/p\n\ngo 1.19\n"}, {"lib.go", kGoLib}, {"main.go", kGoMain},
        {"bad/bad.go", "package bad\n\nvar V int = \"text\"\n"}},
       {"main.go", 3, 6}, {"main.go", 3, 6}, {"lib.go", 2, 5}, "bad/bad.go", "cannot use \"text\"", 3},
  };
}

class ServersTest : public ferrow::testing::TempDirTest, public ::testing::WithParamInterface<LangCase> {
 protected:
  // Each case skips when an interop package or the server program is missing. The files are
  // written before the Manager is constructed.
  void SetUp() override {
    TempDirTest::SetUp();
    const LangCase& c = GetParam();
    for (const char* pkg : c.npm) {
      if (auto why = ferrow::testing::NodeInteropSkipReason({pkg}); why) GTEST_SKIP() << *why;
    }
    std::string bin = ferrow::testing::InteropDir() + "/node_modules/.bin";
    // setenv changes the whole test process, so the PATH prefix and the Go settings stay for every
    // later test as well. GOPROXY=off keeps the go tool from downloading modules.
    std::string p = bin + ":" + (getenv("PATH") ? getenv("PATH") : "");
    setenv("PATH", p.c_str(), 1);
    setenv("GOPROXY", "off", 1);
    setenv("GOFLAGS", "-mod=mod", 1);
    if (!LookPath(c.program)) GTEST_SKIP() << c.program << " is not installed";
    for (const auto& [name, text] : c.files) Write(name, text);
    ManagerOptions opts;
    opts.auto_install = false;  // never install from a test
    manager_ = std::make_unique<Manager>(dir_, logs_.logger, opts);
  }
  void TearDown() override {
    // The manager is destroyed before the temporary directory is torn down.
    manager_.reset();
    TempDirTest::TearDown();
  }
  // Servers load the project's other files in the background: right after
  // the start a search may not see them yet. Asks until it does (bounded).
  Result<ordered_json> WaitForReferences(const LangCase& c) {
    // Up to 50 tries 100 ms apart, about five seconds in all. The loop stops early on an error or
    // once enough references are seen, and otherwise returns the last answer.
    Result<ordered_json> refs = ordered_json();
    for (int i = 0; i < 50; ++i) {
      refs = manager_->FindReferences(Ctx(), P(c.decl.file), c.decl.line, c.decl.character, true);
      if (!refs || (refs->is_array() && static_cast<int>(refs->size()) >= c.min_refs)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return refs;
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  // Each request gets its own 90-second deadline.
  Context Ctx() const { return Context::Background().with_timeout(std::chrono::seconds(90)); }

  testing::Logs logs_;
  std::unique_ptr<Manager> manager_;
};

// A result location: (path, line, character).
std::tuple<std::string, int64_t, int64_t> At(const ordered_json& loc) {
  std::string uri = loc["uri"];
  return {uri.substr(7), loc["range"]["start"]["line"].get<int64_t>(), loc["range"]["start"]["character"].get<int64_t>()};
}

TEST_P(ServersTest, DefinitionReferencesHoverSymbols) {
  const LangCase& c = GetParam();
  auto def = manager_->GotoDefinition(Ctx(), P(c.def_from.file), c.def_from.line, c.def_from.character);
  ASSERT_TRUE(def) << def.error().message();
  ASSERT_TRUE(def->is_array() && !def->empty()) << def->dump();
  bool at_decl = false;
  // The definition may have several locations; one of them must match the declaration's name
  // exactly.
  for (const auto& d : *def) at_decl = at_decl || At(d) == std::make_tuple(P(c.decl.file), c.decl.line, c.decl.character);
  EXPECT_TRUE(at_decl) << def->dump();

  auto refs = WaitForReferences(c);
  ASSERT_TRUE(refs) << refs.error().message();
  ASSERT_TRUE(refs->is_array());
  EXPECT_GE(static_cast<int>(refs->size()), c.min_refs) << refs->dump();
  bool other_file = false;
  // The first reference search may only cover the queried file, so this checks that main's call
  // was found.
  for (const auto& r : *refs) other_file = other_file || std::get<0>(At(r)) == P(c.use.file);
  EXPECT_TRUE(other_file) << refs->dump();

  auto hover = manager_->Hover(Ctx(), P(c.decl.file), c.decl.line, c.decl.character);
  ASSERT_TRUE(hover) << hover.error().message();
  EXPECT_NE((*hover)["contents"].dump().find("helper"), std::string::npos) << hover->dump();

  auto symbols = manager_->DocumentSymbols(Ctx(), P(c.decl.file));
  ASSERT_TRUE(symbols) << symbols.error().message();
  std::vector<std::string> names;
  for (const auto& s : *symbols) names.push_back(s["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "helper"), names.end()) << symbols->dump();
  EXPECT_NE(std::find(names.begin(), names.end(), "caller"), names.end()) << symbols->dump();
}

TEST_P(ServersTest, DiagnosticsOfATypeError) {
  const LangCase& c = GetParam();
  auto diags = manager_->Diagnostics(Ctx(), P(c.bad_file));
  ASSERT_TRUE(diags) << diags.error().message();
  // Some servers publish an empty list before the checked one; ask again then.
  for (int i = 0; i < 5 && (!diags->is_array() || diags->empty()); ++i) {
    diags = manager_->Diagnostics(Ctx(), P(c.bad_file));
    ASSERT_TRUE(diags);
  }
  ASSERT_TRUE(diags->is_array() && !diags->empty()) << diags->dump();
  std::string messages;
  for (const auto& d : *diags) messages += d["message"].get<std::string>() + "\n";
  EXPECT_NE(messages.find(c.bad_text), std::string::npos) << diags->dump();
  EXPECT_EQ((*diags)[0]["range"]["start"]["line"], c.bad_file.ends_with(".go") ? 2 : 0);
}

// The edits returned by the server, applied, rename every occurrence: the
// oracle is a whole-word replacement over the fixture's sources.
TEST_P(ServersTest, RenameEditsRenameEveryOccurrence) {
  const LangCase& c = GetParam();
  (void)WaitForReferences(c);
  auto edit = manager_->Rename(Ctx(), P(c.decl.file), c.decl.line, c.decl.character, "assist");
  ASSERT_TRUE(edit) << edit.error().message();
  ASSERT_TRUE(edit->contains("changes")) << edit->dump();
  const auto& changes = (*edit)["changes"];
  for (const std::string& name : {c.decl.file, c.use.file}) {
    std::string uri = "file://" + P(name);
    ASSERT_TRUE(changes.contains(uri)) << name << " " << edit->dump();
    std::string original = c.files.at(name);
    std::string renamed = ApplyTextEdits(original, changes[uri], logs_.logger).value_or("ERROR");
    std::string expected = original;
    // The expected text replaces every whole-word helper. A missed or misplaced edit in either
    // file therefore shows up as a text difference.
    RE2::GlobalReplace(&expected, "\\bhelper\\b", "assist");
    EXPECT_EQ(renamed, expected) << name;
  }
}

TEST_P(ServersTest, IncomingAndOutgoingCalls) {
  const LangCase& c = GetParam();
  auto incoming = manager_->CallHierarchy(Ctx(), P(c.decl.file), c.decl.line, c.decl.character, "incoming");
  ASSERT_TRUE(incoming) << incoming.error().message();
  ASSERT_TRUE(incoming->is_array()) << incoming->dump();
  std::vector<std::string> callers;
  for (const auto& call : *incoming) callers.push_back(call["from"]["name"]);
  EXPECT_NE(std::find(callers.begin(), callers.end(), "caller"), callers.end()) << incoming->dump();

  // caller is declared four lines below helper in each fixture.
  Where caller_decl{c.decl.file, c.decl.line + 4, c.name == "typescript" ? 16 : (c.name == "go" ? 5 : 4)};
  auto outgoing = manager_->CallHierarchy(Ctx(), P(caller_decl.file), caller_decl.line, caller_decl.character,
                                          "outgoing");
  ASSERT_TRUE(outgoing) << outgoing.error().message();
  ASSERT_TRUE(outgoing->is_array() && !outgoing->empty()) << outgoing->dump();
  EXPECT_EQ((*outgoing)[0]["to"]["name"], "helper") << outgoing->dump();
}

TEST_P(ServersTest, KilledServerIsReplacedAndTheNextRequestAnswers) {
  const LangCase& c = GetParam();
  auto first = manager_->GotoDefinition(Ctx(), P(c.use.file), c.use.line, c.use.character);
  ASSERT_TRUE(first) << first.error().message();
  // Asks for the client that already served the first request, so its pid is the server just used.
  auto client = manager_->GetOrCreateClient(Ctx(), c.name, P(c.use.file));
  ASSERT_TRUE(client);
  pid_t old_pid = (*client)->pid();
  ASSERT_EQ(::kill(old_pid, SIGKILL), 0);
  // Waits until the client sees the death. Without the wait, the next request could still go to
  // the dead process.
  ferrow::testing::Eventually([&] { return !(*client)->alive(); });
  auto second = manager_->GotoDefinition(Ctx(), P(c.use.file), c.use.line, c.use.character);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, *first);
  auto now = manager_->GetOrCreateClient(Ctx(), c.name, P(c.use.file));
  ASSERT_TRUE(now);
  // A different pid shows a new server process answered, not the killed one.
  EXPECT_NE((*now)->pid(), old_pid);
}

// The whole road through the skill: a position given by symbol name.
TEST_P(ServersTest, SkillDefinitionBySymbolName) {
  const LangCase& c = GetParam();
  // The skill gets its own manager with auto-install off, apart from the fixture's manager_.
  auto skill = skills::NewLSPSkill(dir_, logs_.logger, [] {
    ManagerOptions o;
    o.auto_install = false;
    return o;
  }());
  auto out = skill->Execute(Ctx(), json{{"method", "textDocument/references"}, {"file", P(c.decl.file)},
                                        {"symbol", "helper"}});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 1u);
  auto parsed = json::parse((*out)[0].Text);
  ASSERT_TRUE(parsed.is_array()) << (*out)[0].Text;
  // The symbol was placed on its name: the declaration is among the answers
  // with its call in the same file (other files may still be indexing).
  EXPECT_GE(parsed.size(), 2u) << (*out)[0].Text;
  bool decl = false;
  for (const auto& r : parsed) {
    decl = decl || (r["uri"] == "file://" + P(c.decl.file) && r["range"]["start"]["line"] == c.decl.line &&
                    r["range"]["start"]["character"] == c.decl.character);
  }
  EXPECT_TRUE(decl) << (*out)[0].Text;
  // The skill's text is the result pretty-printed with two-space indentation.
  EXPECT_NE((*out)[0].Text.find("\n  {\n    \"uri\": \"file://"), std::string::npos) << (*out)[0].Text;
  skill->Close();
}

// Lets gtest print a case by its language name instead of its bytes.
void PrintTo(const LangCase& c, std::ostream* os) { *os << c.name; }

// Names each instance after its language, so test names end in python, typescript or go.
INSTANTIATE_TEST_SUITE_P(Real, ServersTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<LangCase>& i) { return i.param.name; });

}  // namespace
}  // namespace ferrow::lsp

namespace ferrow::lsp {
namespace {

class GoFormattingTest : public ferrow::testing::TempDirTest {};

// gopls's edits, applied by the pool and written whole, give what gofmt
// prints for the same file.
TEST_F(GoFormattingTest, WritesWhatGofmtPrints) {
  // gofmt's output is the oracle; the assertion after it makes sure the messy source really needs
  // formatting.
  if (!LookPath("gopls") || !LookPath("gofmt")) GTEST_SKIP() << "gopls or gofmt is not installed";
  setenv("GOPROXY", "off", 1);
  Write("go.mod", "module example.com/f\n\ngo 1.19\n");
  std::string messy = "package main\nimport \"fmt\"\nfunc main(){\nx:=map[string]int{\"a\":1,\n\"bb\":2}\n  fmt.Println( x )\n}\n";
  std::string file = Write("main.go", messy);
  auto want = ferrow::testing::RunProgram({"gofmt", file}, dir_);
  ASSERT_EQ(want.exit_code, 0) << want.err;
  ASSERT_NE(want.out, messy);

  testing::Logs logs;
  ManagerOptions opts;
  opts.auto_install = false;
  Manager m(dir_, logs.logger, opts);
  auto r = m.Formatting(Context::Background().with_timeout(std::chrono::seconds(60)), file);
  ASSERT_TRUE(r) << r.error().message();
  // Formatting writes the edited file itself; the file's new content is then checked byte for byte
  // against gofmt.
  EXPECT_EQ((*r)["formatted"], true) << r->dump();
  EXPECT_EQ(fs::ReadFile(file).value_or(""), want.out);

  auto again = m.Formatting(Context::Background().with_timeout(std::chrono::seconds(60)), file);
  ASSERT_TRUE(again) << again.error().message();
  // A second run on formatted content reports zero edits and formatted false.
  EXPECT_EQ(again->dump(), R"({"edits":0,"file":")" + file + R"(","formatted":false,"message":"File already formatted"})");
}

// A symbol whose first whole word is in a comment above its definition
// (gopls names a method "(List).Len", so its document symbols have no
// "Len"): the position is the definition's name, where gopls itself says
// the method is defined.
TEST_F(GoFormattingTest, SymbolInACommentAboveItsDefinition) {
  if (!LookPath("gopls")) GTEST_SKIP() << "gopls is not installed";
  setenv("GOPROXY", "off", 1);
  Write("go.mod", "module example.com/c\n\ngo 1.19\n");
  const std::string file = Write("list.go",
                                 "package main\n\ntype List []int\n\n// Len is the number of elements.\n//\n"
                                 "func (l List) Len() int {\n\treturn len(l)\n}\n\n"
                                 "func main() {\n\t_ = List{1}.Len()\n}\n");
  testing::Logs logs;
  auto skill = skills::NewLSPSkill(dir_, logs.logger, [] {
    ManagerOptions o;
    o.auto_install = false;
    return o;
  }());
  const Context ctx = Context::Background().with_timeout(std::chrono::seconds(90));
  // gopls's own answer for the call's position: where Len is defined.
  auto from_call = skill->manager().GotoDefinition(ctx, file, 11, 15);
  ASSERT_TRUE(from_call) << from_call.error().message();
  ASSERT_TRUE(from_call->is_array() && from_call->size() == 1) << from_call->dump();
  EXPECT_EQ(At((*from_call)[0]), std::make_tuple(file, int64_t{6}, int64_t{14}));
  for (const char* method : {"definition", "hover", "references"}) {
    SCOPED_TRACE(method);
    auto out = skill->Execute(ctx, json{{"method", method}, {"file", file}, {"symbol", "Len"}});
    ASSERT_TRUE(out) << out.error().message();
    auto got = json::parse((*out)[0].Text);
    if (std::string(method) == "definition") {
      EXPECT_EQ(got, json::parse(from_call->dump())) << (*out)[0].Text;
    } else if (std::string(method) == "hover") {
      EXPECT_EQ(got["range"]["start"], (json{{"line", 6}, {"character", 14}})) << (*out)[0].Text;
      EXPECT_NE(got["contents"].dump().find("Len is the number of elements."), std::string::npos) << (*out)[0].Text;
    } else {
      EXPECT_EQ(got.size(), 2u) << (*out)[0].Text;  // the definition and the call
    }
  }
  skill->Close();
}

TEST_F(GoFormattingTest, ProjectRootIsTheNearestMarker) {
  // Each Write names a file the marker search can find.
  Write("pyproject.toml");
  Write("sub/package.json", "{}");
  Write("sub/a.py");
  Write("sub/a.ts");
  Write("lone/x/a.go");
  // sub/package.json is no Python marker, so the search goes up to pyproject.toml in dir_. With no
  // marker above the Go file, its own directory is the root.
  EXPECT_EQ(Manager::detectProjectRoot(dir_ + "/sub/a.py", "python"), dir_);
  EXPECT_EQ(Manager::detectProjectRoot(dir_ + "/sub/a.ts", "typescript"), dir_ + "/sub");
  EXPECT_EQ(Manager::detectProjectRoot(dir_ + "/lone/x/a.go", "go"), dir_ + "/lone/x");
}

}  // namespace
}  // namespace ferrow::lsp
