// The extractor on real files of every language, checked against the same
// grammars built natively (the oracle program), and the read_symbols skill.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "base/fs.h"
#include "base/json.h"
#include "plugins/engine.h"
#include "skills/read_symbols.h"
#include "support/child_test.h"
#include "support/temp_dir.h"
#include "treesitter/aot/aot_module.h"
#include "treesitter/symbols.h"
#include "treesitter_paths.h"

namespace ferrow::treesitter {
namespace {

// FERROW_TS_NO_BUILTIN: a child run of this program without the built-in
// module, to see the other module sources.
const bool kBuiltin = getenv("FERROW_TS_NO_BUILTIN") == nullptr && (UseBuiltinModule(), true);

// One line of the oracle's output: a node's depth in the tree (1 for children of the root), its
// type, its one-based line, its byte range and its name field.
struct OracleNode {
  int depth;
  std::string type;
  int64_t line;
  size_t start, end;
  std::string name;  // "-" without a name field
};

// Runs the oracle program on the file and parses its tab-separated lines: depth, type, line, start
// byte, end byte, then the name. A failed launch or nonzero exit is recorded as a test failure and
// yields whatever was read; a malformed number makes stoi, stoll or stoul throw.
std::vector<OracleNode> runOracle(const std::string& lang, const std::string& file) {
  std::string cmd = std::string(FERROW_TS_ORACLE) + " " + lang + " " + file;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  std::vector<OracleNode> nodes;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    OracleNode o;
    std::istringstream f(line);
    std::string d, l, s, e;
    std::getline(f, d, '\t');
    std::getline(f, o.type, '\t');
    std::getline(f, l, '\t');
    std::getline(f, s, '\t');
    std::getline(f, e, '\t');
    // The name takes the rest of the line, so any tabs within it are kept.
    std::getline(f, o.name);
    o.depth = std::stoi(d);
    o.line = std::stoll(l);
    o.start = std::stoul(s);
    o.end = std::stoul(e);
    nodes.push_back(o);
  }
  return nodes;
}

struct LangCase {
  std::string file;
  std::string lang;
  std::set<std::string> kinds;  // top-level node kinds the outline lists
};

const std::set<std::string> kJsKinds = {"class_declaration",      "interface_declaration", "type_alias_declaration",
                                        "function_declaration",   "export_statement",      "variable_declaration"};
const std::set<std::string> kCKinds = {"function_definition", "struct_specifier", "enum_specifier", "type_definition"};
const std::set<std::string> kCppKinds = {"function_definition", "struct_specifier",  "enum_specifier",
                                         "type_definition",     "class_specifier",   "namespace_definition"};

// Each fixture, the grammar the oracle parses it with, and the kinds expected at the top level; a
// .h fixture is checked as C and a .hpp fixture as C++.
const std::vector<LangCase> kCases = {
    {"sample.py", "python", {"function_definition", "class_definition", "decorated_definition"}},
    {"sample.go", "go", {"function_declaration", "method_declaration", "type_declaration"}},
    {"sample.js", "javascript", kJsKinds},
    {"sample.ts", "typescript", kJsKinds},
    {"sample.tsx", "tsx", kJsKinds},
    {"sample.rs", "rust",
     {"function_item", "struct_item", "enum_item", "trait_item", "type_item", "const_item", "static_item", "mod_item",
      "impl_item"}},
    {"Sample.java", "java",
     {"class_declaration", "interface_declaration", "enum_declaration", "annotation_type_declaration"}},
    {"sample.c", "c", kCKinds},
    {"header.h", "c", kCKinds},
    {"sample.cpp", "cpp", kCppKinds},
    {"header.hpp", "cpp", kCppKinds},
    {"sample.rb", "ruby", {"method", "singleton_method", "class", "module"}},
    {"Sample.cs", "csharp",
     {"class_declaration", "struct_declaration", "interface_declaration", "enum_declaration",
      "namespace_declaration"}},
    {"sample.sh", "bash", {"function_definition"}},
};

// Fixtures live in the directory the build passes as FERROW_TS_FIXTURES.
std::string fixture(const std::string& name) { return std::string(FERROW_TS_FIXTURES) + "/" + name; }

// Every listed top-level node appears once, in order, with its line and
// (when the node has a name field) its name; every body is the source of a
// node the grammar made for that name.
TEST(Extractor, OutlinesAndBodiesMatchTheNativeGrammars) {
  // For each language the expected outline is built from the oracle's depth-1 nodes and compared
  // with the extractor's indent-0 symbols, then each symbol's range from FindSymbolRange is
  // matched to an oracle node.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string path = fixture(c.file);
    auto nodes = runOracle(c.lang, path);
    ASSERT_FALSE(nodes.empty());
    auto code = fs::ReadFile(path);
    ASSERT_TRUE(code);

    struct Want {
      int64_t line;
      std::string name;
    };
    std::vector<Want> want;
    for (size_t i = 0; i < nodes.size(); ++i) {
      const auto& n = nodes[i];
      // Only children of the root with a listed kind count; their descendants are read by the
      // inner loops below.
      if (n.depth != 1 || !c.kinds.count(n.type)) continue;
      if (n.type == "decorated_definition" || n.type == "export_statement") {
        // Listed as the definition it wraps, at that definition's line.
        for (size_t k = i + 1; k < nodes.size() && nodes[k].depth > 1; ++k) {
          if (nodes[k].depth == 2 && nodes[k].name != "-") {
            want.push_back({nodes[k].line, nodes[k].name});
            break;
          }
        }
        continue;
      }
      if (n.type == "variable_declaration") {
        // Each depth-2 child of the declaration becomes its own entry, even one whose name is "-".
        for (size_t k = i + 1; k < nodes.size() && nodes[k].depth > 1; ++k) {
          if (nodes[k].depth == 2) want.push_back({nodes[k].line, nodes[k].name});
        }
        continue;
      }
      // Anonymous struct and enum nodes are not expected in the outline, and neither are anonymous
      // namespaces below.
      if ((n.type == "struct_specifier" || n.type == "enum_specifier") && n.name == "-") continue;
      if (n.type == "namespace_definition" && n.name == "-") continue;
      want.push_back({n.line, n.name});
    }

    auto syms = ExtractSymbols(Context(), path);
    ASSERT_TRUE(syms) << syms.error().message();
    std::vector<Symbol> top;
    for (const auto& s : *syms) {
      if (s.Indent == 0) top.push_back(s);
    }
    // The counts must match before the two lists are indexed together.
    ASSERT_EQ(top.size(), want.size());
    for (size_t i = 0; i < top.size(); ++i) {
      EXPECT_EQ(top[i].Line, want[i].line) << top[i].Name;
      // impl and type symbols are checked by line only, because their outline names differ from
      // the node's name field; an entry named "-" has no name to compare.
      if (want[i].name != "-" && top[i].Kind != "impl" && top[i].Kind != "type") {
        EXPECT_EQ(top[i].Name, want[i].name);
      }
    }

    // Every symbol, nested ones included, must resolve to a range.
    for (const auto& s : *syms) {
      if (s.Kind == "impl") continue;  // named "impl T": no node has that name
      auto r = FindSymbolRange(Context(), path, s.Name);
      ASSERT_TRUE(r) << s.Name << ": " << r.error().message();
      // Only the first range returned is checked.
      const auto& got = r->front();
      bool found = false;
      for (const auto& n : nodes) {
        bool named = n.name == s.Name;
        // C and C++ definitions carry their names in declarators.
        bool definition = (n.type == "function_definition" || n.type == "type_definition") && n.line == s.Line;
        // A match needs the exact byte range of a node with that name, or of a C/C++ definition on
        // the symbol's line.
        if ((named || definition) && n.start == static_cast<size_t>(got.StartByte) &&
            n.end == static_cast<size_t>(got.EndByte)) {
          found = true;
        }
      }
      // Go symbols and nested ones are exempt from the node match, but their ranges still face the
      // line check below.
      if (!found && s.Indent == 0 && c.lang != "go") {
        ADD_FAILURE() << s.Name << ": body " << got.StartByte << ".." << got.EndByte
                      << " is no node of the grammar named so";
      }
      // StartLine is zero-based: it equals the number of newlines before StartByte.
      EXPECT_EQ(got.StartLine, std::count(code->begin(), code->begin() + got.StartByte, '\n'));
    }
  }
}

// Renders the outline as "kind name" lines indented two spaces per Indent level, for comparing
// whole lists.
std::vector<std::string> names(const std::vector<Symbol>& syms) {
  std::vector<std::string> out;
  for (const auto& s : syms) out.push_back(std::string(s.Indent * 2, ' ') + s.Kind + " " + s.Name);
  return out;
}

TEST(Extractor, CFunctionsAreNamedByTheirDeclaredName) {
  auto syms = ExtractSymbols(Context(), fixture("sample.c"));
  ASSERT_TRUE(syms);
  // The order follows the fixture; indexes 4 and 5 are make and names, whose signatures run from
  // the name through the parameter list.
  EXPECT_EQ(names(*syms), (std::vector<std::string>{"struct point", "enum color", "type size_t2", "function add",
                                                     "function make", "function names"}));
  EXPECT_EQ((*syms)[4].Signature, "make(void)");
  EXPECT_EQ((*syms)[5].Signature, "names(int n, const char *first)");
  // A header is C too.
  auto h = ExtractSymbols(Context(), fixture("header.h"));
  ASSERT_TRUE(h);
  // So header.h is expected to hold the same declarations as sample.c.
  EXPECT_EQ(names(*h), names(*syms));
}

TEST(Extractor, BodiesAreWholeDefinitions) {
  auto code = fs::ReadFile(fixture("sample.c"));
  ASSERT_TRUE(code);
  auto r = FindSymbolRange(Context(), fixture("sample.c"), "make");
  ASSERT_TRUE(r);
  // The range runs from the return type to the closing brace, with no trailing newline.
  EXPECT_EQ(code->substr(r->front().StartByte, r->front().EndByte - r->front().StartByte),
            "int *make(void) {\n  int *p = malloc(sizeof *p);\n  *p = add(1, 2);\n  return p;\n}");
  EXPECT_EQ(r->front().StartLine, 16);
  EXPECT_EQ(r->front().EndLine, 20);
}

TEST(Extractor, CppMethodsAreFound) {
  const std::string path = fixture("sample.cpp");
  auto code = fs::ReadFile(path);
  ASSERT_TRUE(code);
  auto syms = ExtractSymbols(Context(), path);
  ASSERT_TRUE(syms);
  // Methods defined inside a class or struct are indented under it, while an out-of-class
  // definition stays at the top level under its qualified name.
  EXPECT_EQ(names(*syms),
            (std::vector<std::string>{"namespace app", "class Widget", "  function Widget", "  function value",
                                      "function Widget::set", "struct Pair", "  function sum", "enum Kind",
                                      "function make_name", "function main"}));
  auto hpp = ExtractSymbols(Context(), fixture("header.hpp"));
  ASSERT_TRUE(hpp);
  EXPECT_EQ(names(*hpp), names(*syms));
  auto body = [&](const std::string& name) {
    auto r = FindSymbolRange(Context(), path, name);
    EXPECT_TRUE(r) << name;
    if (!r) return std::string();
    return code->substr(r->front().StartByte, r->front().EndByte - r->front().StartByte);
  };
  EXPECT_EQ(body("value"), "int value() const { return v_; }");
  // The qualified name is itself a name FindSymbolRange accepts.
  EXPECT_EQ(body("Widget::set"), "void Widget::set(int v) {\n  v_ = v;\n}");
  EXPECT_EQ(body("sum"), "int sum() { return a + b; }");
  EXPECT_EQ(body("make_name"), "std::string *make_name(const char *s) {\n  return new std::string(s);\n}");
}

// A use of the name above its definition (a call, here of a method of the
// same class, as in the standard library's json decoder) does not answer
// for it: the body is the definition the outline lists, the very node the
// grammar made for it.
class DefinitionWinsTest : public testing::TempDirTest {};

TEST_F(DefinitionWinsTest, OverAnEarlierUseOfTheName) {
  struct Case {
    const char* file;
    const char* lang;
    std::string code;
    const char* symbol;
    const char* type;  // the oracle's node that answers
  };
  // Each case uses the symbol before defining it: a method call in Python, a call in Go, and a
  // call and a reference in JavaScript.
  const std::vector<Case> cases = {
      {"decoder.py", "python",
       "class JSONDecoder(object):\n"
       "    def decode(self, s, _w=WHITESPACE.match):\n"
       "        obj, end = self.raw_decode(s, idx=_w(s, 0).end())\n"
       "        end = _w(s, end).end()\n"
       "        return obj\n"
       "\n"
       "    def raw_decode(self, s, idx=0):\n"
       "        try:\n"
       "            obj, end = self.scan_once(s, idx)\n"
       "        except StopIteration as err:\n"
       "            raise JSONDecodeError(\"Expecting value\", s, err.value) from None\n"
       "        return obj, end\n",
       "raw_decode", "function_definition"},
      {"use.go", "go", "package p\n\nfunc first() int {\n\treturn Len()\n}\n\nfunc Len() int {\n\treturn 3\n}\n", "Len",
       "function_declaration"},
      {"use.js", "javascript", "run();\nconst x = run;\n\nfunction run() {\n  return 1;\n}\n", "run",
       "function_declaration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = Write(c.file, c.code);
    const OracleNode* want = nullptr;
    auto nodes = runOracle(c.lang, path);
    for (const auto& n : nodes) {
      // The last matching node wins; each case has exactly one definition node of that type and
      // name.
      if (n.type == c.type && n.name == c.symbol) want = &n;
    }
    ASSERT_NE(want, nullptr);
    auto r = FindSymbolRange(Context(), path, c.symbol);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->front().StartByte, static_cast<int64_t>(want->start));
    EXPECT_EQ(r->front().EndByte, static_cast<int64_t>(want->end));
    // StartLine is zero-based and the oracle's line is one-based.
    EXPECT_EQ(r->front().StartLine + 1, want->line);
  }
  // Through the skill: the body shown is the definition's.
  const std::string py = dir_ + "/decoder.py";
  // The symbol is passed as a list under "symbol"; the first text starts with the path and symbol,
  // then the definition's first line prefixed by its one-based number, 7 here.
  auto out = skills::NewReadSymbolsSkill(log::Logger())->Execute(Context(), json{{"path", py}, {"symbol", {"raw_decode"}}});
  ASSERT_TRUE(out) << out.error().message();
  // rfind at position 0 tests for a prefix.
  EXPECT_EQ(out->front().Text.rfind(py + ":raw_decode\n7:     def raw_decode(self, s, idx=0):\n", 0), 0u)
      << out->front().Text;
}

// A symbol the outline names only as a whole ("impl T", also for the
// "impl Trait for T" after it) answers with that definition.
TEST(Extractor, ImplBlocksAnswerByTheirOutlineName) {
  const std::string path = fixture("sample.rs");
  auto code = fs::ReadFile(path);
  ASSERT_TRUE(code);
  auto syms = ExtractSymbols(Context(), path);
  ASSERT_TRUE(syms);
  std::set<std::string> seen;  // the first of a name answers for all of it
  for (const auto& s : *syms) {
    // Only the first impl of each name is looked up; a later one with the same outline name is
    // skipped.
    if (s.Kind != "impl" || !seen.insert(s.Name).second) continue;
    auto r = FindSymbolRange(Context(), path, s.Name);
    ASSERT_TRUE(r) << s.Name << ": " << r.error().message();
    // The range must start on the listed line and at the impl keyword.
    EXPECT_EQ(r->front().StartLine + 1, s.Line) << s.Name;
    EXPECT_EQ(code->substr(r->front().StartByte, 5), "impl ") << s.Name;
  }
}

// The module itself, through the engine the program uses.
Result<std::string> rawCall(const std::string& input, uint64_t memoryCap = kMemoryCapBytes) {
  // Each call compiles the module from the wasm bytes anew and makes one call of execute, with
  // WASI enabled and memory capped at memoryCap.
  auto bytes = getWasmBytes();
  if (!bytes) return Fail(bytes.error());
  auto m = NewAotModule(**bytes);
  if (!m) return Fail(m.error());
  plugins::InstanceOptions o;
  o.wasi = true;
  o.memory_cap_bytes = memoryCap;
  return plugins::CallOnce(Context(), **m, "execute", input, o);
}

// A parse that needs more memory than the instance may have ends with an
// error that says so, not with the trap that the guest's failed allocation
// ends in; the next call has its memory again.
TEST(Module, RunningOutOfMemoryIsSaidSo) {
  // About 1 MiB of Python made of many small functions, built so the parse needs more than a 64
  // MiB cap.
  std::string code;
  while (code.size() < (size_t{1} << 20)) code += "def f" + std::to_string(code.size()) + "(a, b):\n    return a\n\n";
  const std::string in = R"({"path":"a.py","code":)" + jsonx::Marshal(json(code)) + "}";
  // 64 << 20 bytes is 64 MiB, the figure the error message names.
  auto out = rawCall(in, uint64_t{64} << 20);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(ErrorKind::kResourceExhausted)) << out.error().message();
  EXPECT_EQ(out.error().message(), "the module needs more memory than its limit of 64 MiB");
  // The default cap, kMemoryCapBytes, is enough for the same input.
  auto again = rawCall(in);
  EXPECT_TRUE(again) << again.error().message();
}

TEST(Module, LanguageChoice) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {{"a.PY", false}, {"Makefile", false}, {"go", true}, {"x.h", true}, {"x.hpp", true},
               {"dir.d/file", false}, {"a.bash", true}, {"a.jsx", true}, {"a.cxx", true}};
  // The cases show extensions matched case-sensitively (a.PY fails), the bare name go accepted,
  // and Makefile and a dot only in a directory name rejected.
  for (const auto& c : cases) {
    auto out = rawCall(R"({"path":")" + c.path + R"(","code":"x"})");
    EXPECT_EQ(bool(out), c.ok) << c.path;
    // Only rejected paths are checked for the message; an accepted one with code "x" just has to
    // succeed.
    if (!c.ok && !out) {
      EXPECT_EQ(out.error().message(), "Unsupported language") << c.path;
    }
  }
  auto bad = rawCall(R"({"path":"a.py"})");
  ASSERT_FALSE(bad);
  // Only the start of the message is compared.
  EXPECT_EQ(bad.error().message().rfind("Failed to parse input: missing field `code`", 0), 0u)
      << bad.error().message();
}

TEST(Module, OutlineAnswerHasNoBodyKeysAndLeavesNoChildren) {
  // Without a symbol the answer is the outline alone: no body or truncated keys, and a symbol with
  // no children has no children key.
  auto out = rawCall(R"({"path":"a.py","code":"class A:\n    def f(self):\n        pass\n"})");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out,
            R"x({"symbols":[{"name":"A","kind":"class","line":1,"signature":"class A","children":[)x"
            R"x({"name":"f","kind":"function","line":2,"signature":"def f(self)"}]}]})x");
}

TEST(Module, BodiesAreCutAtTheLineLimit) {
  std::string code = "def big():\n";
  // The function is 250 lines: its header and 249 assignments.
  for (int i = 0; i < 249; ++i) code += "    x = " + std::to_string(i) + "\n";
  std::string in = R"({"path":"a.py","code":)" + jsonx::Marshal(json(code)) + R"(,"symbol":"big")";
  auto dflt = rawCall(in + "}");
  ASSERT_TRUE(dflt) << dflt.error().message();
  auto j = jsonx::Parse(*dflt);
  ASSERT_TRUE(j);
  // The default limit keeps 200 lines, so the body holds 199 newlines and truncated is set.
  EXPECT_EQ((*j)["truncated"], true);
  const std::string body = (*j)["body"].get<std::string>();
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 199);
  // With max_lines at 300 the whole function fits, and the body lacks only the final newline.
  auto whole = rawCall(in + R"(,"max_lines":300})");
  ASSERT_TRUE(whole);
  j = jsonx::Parse(*whole);
  EXPECT_FALSE(j->contains("truncated"));
  EXPECT_EQ((*j)["body"], code.substr(0, code.size() - 1));
  // An unknown symbol is not an error: the body carries the not-found text and the symbol list is
  // empty.
  auto missing = rawCall(R"({"path":"a.py","code":"x = 1","symbol":"nope"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, R"({"symbols":[],"body":"symbol not found: nope"})");
}

// The module file runs through the interpreter and answers as the built-in
// translation does.
TEST(Module, InterpreterRunsTheSameModule) {
  // The same module file, compiled for the interpreter with a 1 GiB cap, must return exactly the
  // JSON that rawCall's translated module returns.
  auto m = plugins::CompileModuleFile(FERROW_TS_MODULE_FILE);
  ASSERT_TRUE(m) << m.error().message();
  plugins::InstanceOptions o;
  o.wasi = true;
  o.memory_cap_bytes = uint64_t{1} << 30;
  auto code = fs::ReadFile(fixture("sample.rb"));
  ASSERT_TRUE(code);
  std::string in = R"({"path":"x.rb","code":)" + jsonx::Marshal(json(*code)) + "}";
  auto interp = plugins::CallOnce(Context(), **m, "execute", in, o);
  ASSERT_TRUE(interp) << interp.error().message();
  auto aot = rawCall(in);
  ASSERT_TRUE(aot);
  EXPECT_EQ(*interp, *aot);
}

// Run only as children of ModuleSource.OtherSources (disabled otherwise).
TEST(ModuleSourceChild, DISABLED_EnvironmentFile) {
  // kBuiltin is false only when FERROW_TS_NO_BUILTIN is set, as OtherSources sets it for its
  // children.
  if (kBuiltin) GTEST_SKIP() << "runs as a child without the built-in module";
  auto src = getWasmManifest();
  ASSERT_TRUE(src) << src.error().message();
  // The module source found is the file the environment variable names.
  EXPECT_EQ(src->path, getenv("FERROW_TREE_SITTER_WASM"));
  auto syms = ExtractSymbols(Context(), fixture("sample.sh"));
  ASSERT_TRUE(syms) << syms.error().message();
  EXPECT_EQ(names(*syms), (std::vector<std::string>{"function greet", "function build"}));
}

TEST(ModuleSourceChild, DISABLED_Missing) {
  if (kBuiltin) GTEST_SKIP() << "runs as a child without the built-in module";
  for (int i = 0; i < 2; ++i) {  // the failure is kept
    auto syms = ExtractSymbols(Context(), fixture("sample.sh"));
    ASSERT_FALSE(syms);
    EXPECT_EQ(syms.error().message(),
              "tree-sitter-symbols.wasm not found; set FERROW_TREE_SITTER_WASM env var or build with embedded WASM");
  }
}

TEST(ModuleSource, OtherSources) {
  const std::string quiet = " >/dev/null 2>&1";
  // std::system returns 0 only when the child command exits with status 0.
  EXPECT_EQ(std::system(("FERROW_TS_NO_BUILTIN=1 FERROW_TREE_SITTER_WASM=" + std::string(FERROW_TS_MODULE_FILE) + " " +
                         testing::ChildTestCommand("ModuleSourceChild.DISABLED_EnvironmentFile") + quiet)
                            .c_str()),
            0);
  // The child runs from / with the variable removed, so no module file is found and extraction
  // must fail.
  EXPECT_EQ(std::system(("cd / && env -u FERROW_TREE_SITTER_WASM FERROW_TS_NO_BUILTIN=1 " +
                         testing::ChildTestCommand("ModuleSourceChild.DISABLED_Missing") + quiet)
                            .c_str()),
            0);
}

}  // namespace
}  // namespace ferrow::treesitter
