// Language servers: time to the first definition answer (cold: server start,
// initialisation, indexing) and warm definition latency, through the pool,
// beside a bare JSON-RPC client that writes the same requests straight to the
// server's pipes and reads the answer (the floor). Servers: pyright and
// typescript-language-server from tests/interop (run from the source tree,
// or set FERROW_INTEROP_BIN to their .bin folder), gopls from the PATH.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "lsp/framing.h"
#include "lsp/manager.h"

namespace {

using namespace ferrow;

struct Lang {
  const char* name;
  std::vector<std::string> argv;
  std::map<std::string, std::string> files;
  std::string use_file;
  int line, character;
};

std::vector<Lang> Langs() {
  return {
      {"python", {"pyright-langserver", "--stdio"},
       {{"pyproject.toml", "[project]\nname = \"p\"\n"},
        {"lib.py", "def helper(x):\n    return x + 1\n"},
        {"main.py", "from lib import helper\n\nvalue = helper(3)\n"}},
       "main.py", 2, 8},
      {"typescript", {"typescript-language-server", "--stdio"},
       {{"tsconfig.json", "{}\n"},
        {"lib.ts", "export function helper(x: number): number {\n  return x + 1;\n}\n"},
        {"main.ts", "import { helper } from \"./lib\";\n\nexport const value = helper(3);\n"}},
       "main.ts", 2, 22},
      {"go", {"gopls", "serve"},
       {{"go.mod", "module example.com/p\n\ngo 1.19\n"},
        {"lib.go", "package main\n\nfunc helper(x int) int {\n\treturn x + 1\n}\n"},
        {"main.go", "package main\n\nfunc main() {\n\t_ = helper(3)\n}\n"}},
       "main.go", 3, 6},
  };
}

std::string MakeProject(const Lang& l) {
  char tmpl[] = "/tmp/ferrow-lsp-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  for (const auto& [name, text] : l.files) (void)fs::WriteFile(dir + "/" + name, text, 0644);
  return dir;
}

void SetUpPath() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* bin = getenv("FERROW_INTEROP_BIN");
  std::string b = bin ? bin : path::Abs("tests/interop/node_modules/.bin").value_or("");
  setenv("PATH", (b + ":" + getenv("PATH")).c_str(), 1);
  setenv("GOPROXY", "off", 1);
}

// The floor: one child, framed writes, a blocking read of the answer with the
// matching id; no threads, no pending table, no document bookkeeping.
class BareClient {
 public:
  BareClient(const std::vector<std::string>& argv, const std::string& root) {
    ProcessOptions o;
    o.argv = argv;
    o.dir = root;
    o.in = o.out = Stdio::kPipe;
    o.err = Stdio::kNull;
    proc_ = *Process::Start(o);
    std::string uri = "file://" + root;
    Call("initialize", json{{"processId", getpid()}, {"rootUri", uri}, {"rootPath", root},
                            {"workspaceFolders", json::array({json{{"uri", uri}, {"name", "p"}}})},
                            {"capabilities", {{"textDocument", {{"definition", {{"linkSupport", true}}}}}}}});
    Notify("initialized", json::object());
  }
  ~BareClient() {
    Call("shutdown", std::nullopt);
    Notify("exit", std::nullopt);
    proc_->CloseStdin();
    proc_->Wait();
  }
  void Notify(const std::string& method, const std::optional<json>& params) {
    json m = {{"jsonrpc", "2.0"}, {"method", method}};
    if (params) m["params"] = *params;
    Write(m);
  }
  json Call(const std::string& method, const std::optional<json>& params) {
    int64_t id = ++id_;
    json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (params) m["params"] = *params;
    Write(m);
    while (true) {
      auto next = split_.Next();
      if (!next) return json();
      if (!*next) {
        char buf[65536];
        ssize_t n = read(proc_->stdout_fd(), buf, sizeof buf);
        if (n <= 0) return json();
        split_.Feed(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      json a = json::parse(**next, nullptr, false);
      if (a.contains("id") && a["id"] == id && !a.contains("method")) return a.value("result", json());
    }
  }

 private:
  void Write(const json& m) {
    std::string f = lsp::FrameMessage(m.dump());
    (void)!write(proc_->stdin_fd(), f.data(), f.size());
  }
  std::shared_ptr<Process> proc_;
  lsp::MessageSplitter split_;
  int64_t id_ = 0;
};

json DefinitionParams(const std::string& file, int line, int character) {
  return json{{"textDocument", {{"uri", "file://" + file}}}, {"position", {{"line", line}, {"character", character}}}};
}

void OpenIn(BareClient& c, const std::string& file, const std::string& lang) {
  c.Notify("textDocument/didOpen", json{{"textDocument",
                                         {{"uri", "file://" + file}, {"languageId", lang}, {"version", 1},
                                          {"text", *fs::ReadFile(file)}}}});
}

// The two-file project of one benchmark run, removed at its end.
struct Project {
  std::string dir, file;
  explicit Project(const Lang& l) : dir(MakeProject(l)), file(dir + "/" + l.use_file) {}
  ~Project() { (void)fs::RemoveAll(dir); }
  Project(const Project&) = delete;
  Project& operator=(const Project&) = delete;
};

// False (the run skipped) when the language's server is not installed.
bool Ready(benchmark::State& st, const Lang& l) {
  SetUpPath();
  if (LookPath(l.argv[0])) return true;
  st.SkipWithError("server not installed");
  return false;
}

void BM_ColdFerrow(benchmark::State& st, Lang l) {
  if (!Ready(st, l)) return;
  Project p(l);
  for (auto _ : st) {
    lsp::ManagerOptions o;
    o.auto_install = false;
    auto m = std::make_unique<lsp::Manager>(p.dir, log::Logger(), o);
    auto r = m->GotoDefinition(Context::Background(), p.file, l.line, l.character);
    if (!r || r->empty()) st.SkipWithError("no answer");
    st.PauseTiming();
    m.reset();
    st.ResumeTiming();
  }
}

void BM_ColdBare(benchmark::State& st, Lang l) {
  if (!Ready(st, l)) return;
  Project p(l);
  for (auto _ : st) {
    auto c = std::make_unique<BareClient>(l.argv, p.dir);
    OpenIn(*c, p.file, l.name);
    json r = c->Call("textDocument/definition", DefinitionParams(p.file, l.line, l.character));
    if (r.empty()) st.SkipWithError("no answer");
    st.PauseTiming();
    c.reset();
    st.ResumeTiming();
  }
}

// Through the pool: each request opens and closes its document around it.
void BM_WarmFerrow(benchmark::State& st, Lang l) {
  if (!Ready(st, l)) return;
  Project p(l);
  lsp::ManagerOptions o;
  o.auto_install = false;
  lsp::Manager m(p.dir, log::Logger(), o);
  (void)m.GotoDefinition(Context::Background(), p.file, l.line, l.character);
  for (auto _ : st) {
    auto r = m.GotoDefinition(Context::Background(), p.file, l.line, l.character);
    if (!r || r->empty()) st.SkipWithError("no answer");
  }
  m.Close();
}

// Bare, on a document opened once: the definition request alone (the
// floor), or with `reopen` the pool's document cycle (didClose, didOpen,
// definition) sent bare, what the protocol exchange itself costs.
void BM_WarmBare(benchmark::State& st, Lang l, bool reopen) {
  if (!Ready(st, l)) return;
  Project p(l);
  BareClient c(l.argv, p.dir);
  OpenIn(c, p.file, l.name);
  (void)c.Call("textDocument/definition", DefinitionParams(p.file, l.line, l.character));
  for (auto _ : st) {
    if (reopen) {
      c.Notify("textDocument/didClose", json{{"textDocument", {{"uri", "file://" + p.file}}}});
      OpenIn(c, p.file, l.name);
    }
    json r = c.Call("textDocument/definition", DefinitionParams(p.file, l.line, l.character));
    if (r.empty()) st.SkipWithError("no answer");
  }
}

// A formatter's answer at scale: 60,000 multi-line edits (each one joins
// two lines into three) on a 240,000-line file, applied in one pass, beside
// the floor of copying the file's bytes once.
struct BigFormatting {
  std::string content;
  ordered_json edits = ordered_json::array();
  BigFormatting() {
    for (int i = 0; i < 240'000; ++i) content += "    value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ")\n";
    for (int i = 0; i < 60'000; ++i) {
      ordered_json e;
      e["range"]["start"]["line"] = 4 * i;
      e["range"]["start"]["character"] = 2;
      e["range"]["end"]["line"] = 4 * i + 1;
      e["range"]["end"]["character"] = 4;
      e["newText"] = "\n  \n";
      edits.push_back(std::move(e));
    }
  }
};

void BM_ApplyFormatting(benchmark::State& st) {
  static const BigFormatting f;
  for (auto _ : st) {
    auto out = lsp::ApplyTextEdits(f.content, f.edits, log::Logger());
    if (!out) st.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * f.content.size()));
}

void BM_ApplyFormattingFloor(benchmark::State& st) {
  static const BigFormatting f;
  for (auto _ : st) {
    std::string copy = f.content;
    benchmark::DoNotOptimize(copy);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * f.content.size()));
}

int Register() {
  benchmark::RegisterBenchmark("apply/60000-edits/ferrow", BM_ApplyFormatting)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("apply/60000-edits/copy", BM_ApplyFormattingFloor)->Unit(benchmark::kMillisecond);
  for (const Lang& l : Langs()) {
    std::string n = l.name;
    benchmark::RegisterBenchmark(("cold/" + n + "/ferrow").c_str(), BM_ColdFerrow, l)
        ->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark(("cold/" + n + "/bare").c_str(), BM_ColdBare, l)
        ->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark(("warm/" + n + "/ferrow").c_str(), BM_WarmFerrow, l)
        ->MinTime(1.0)->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark(("warm/" + n + "/bare").c_str(), BM_WarmBare, l, false)
        ->MinTime(1.0)->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark(("warm/" + n + "/bare-reopen").c_str(), BM_WarmBare, l, true)
        ->MinTime(1.0)->Unit(benchmark::kMicrosecond)->UseRealTime();
  }
  return 0;
}
const int registered = Register();

}  // namespace

BENCHMARK_MAIN();
