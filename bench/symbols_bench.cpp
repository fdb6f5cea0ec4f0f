// read_symbols (the built-in extractor, translated ahead of time) on a Go
// file of about 94 KiB, beside its two floors in the same run: the
// extractor's own C (input reader, parse, outline, answer JSON) built
// natively with the same runtime and grammar, and tree-sitter's parse
// alone built natively. The parts of one module call are timed apart:
// an instance made and dropped, an instance answering "manifest" (the
// fixed cost of a call), the module's "execute" as ExtractSymbols makes it.
//
// FERROW_BENCH_GO_FILE names another file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include <tree_sitter/api.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "skills/read_symbols.h"
#include "treesitter/aot/aot_module.h"
#include "treesitter/symbols.h"

extern "C" {
#include "extract.h"
#include "input.h"

const TSLanguage* tree_sitter_go(void);

// The native extractor is linked with the Go grammar only.
const TSLanguage* tree_sitter_bash(void) { return nullptr; }
const TSLanguage* tree_sitter_c(void) { return nullptr; }
const TSLanguage* tree_sitter_c_sharp(void) { return nullptr; }
const TSLanguage* tree_sitter_cpp(void) { return nullptr; }
const TSLanguage* tree_sitter_java(void) { return nullptr; }
const TSLanguage* tree_sitter_javascript(void) { return nullptr; }
const TSLanguage* tree_sitter_python(void) { return nullptr; }
const TSLanguage* tree_sitter_ruby(void) { return nullptr; }
const TSLanguage* tree_sitter_rust(void) { return nullptr; }
const TSLanguage* tree_sitter_typescript(void) { return nullptr; }
const TSLanguage* tree_sitter_tsx(void) { return nullptr; }
}

namespace {

using namespace ferrow;

std::string goFile() {
  const char* v = getenv("FERROW_BENCH_GO_FILE");
  return v != nullptr && *v != 0 ? v : "/usr/lib/go-1.19/src/cmd/cgo/gcc.go";
}

// The input the host hands the module for an outline.
std::string moduleInput(const std::string& code) {
  return jsonx::Marshal(ordered_json{{"path", goFile()}, {"code", code}});
}

void NativeParse(benchmark::State& state) {
  auto code = fs::ReadFile(goFile());
  if (!code) {
    state.SkipWithError("no Go file");
    return;
  }
  TSParser* p = ts_parser_new();
  ts_parser_set_language(p, tree_sitter_go());
  for (auto _ : state) {
    TSTree* t = ts_parser_parse_string(p, nullptr, code->data(), static_cast<uint32_t>(code->size()));
    benchmark::DoNotOptimize(ts_tree_root_node(t));
    ts_tree_delete(t);
  }
  ts_parser_delete(p);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * code->size()));
}
BENCHMARK(NativeParse)->Unit(benchmark::kMillisecond);

// The module's "execute" built natively, on the module's input: the
// input's JSON read, the parse, the outline and its JSON.
void NativeExtract(benchmark::State& state) {
  auto code = fs::ReadFile(goFile());
  if (!code) {
    state.SkipWithError("no Go file");
    return;
  }
  const std::string raw = moduleInput(*code);
  size_t answer = 0;
  for (auto _ : state) {
    Input in{};
    Buf err{}, out{};
    if (!parse_input(raw.data(), raw.size(), &in, &err) || !extract_run(&in, &out)) {
      state.SkipWithError("the native extractor failed");
      break;
    }
    answer = out.len;
    benchmark::DoNotOptimize(out.data);
    free(out.data);
    free(in.path.data);
    free(in.code.data);
    free(in.symbol.data);
  }
  state.counters["answer_bytes"] = static_cast<double>(answer);
}
BENCHMARK(NativeExtract)->Unit(benchmark::kMillisecond);

std::shared_ptr<const plugins::Module> builtinModule() {
  treesitter::UseBuiltinModule();
  auto bytes = treesitter::getWasmBytes();
  if (!bytes) return nullptr;
  auto m = treesitter::NewAotModule(**bytes);
  return m ? *m : nullptr;
}

plugins::InstanceOptions extractorOptions() {
  plugins::InstanceOptions o;
  o.wasi = true;
  o.memory_cap_bytes = treesitter::kMemoryCapBytes;
  return o;
}

// An instance made and dropped: its memory and data segments.
void ModuleInstance(benchmark::State& state) {
  auto module = builtinModule();
  if (!module) {
    state.SkipWithError("no module");
    return;
  }
  for (auto _ : state) {
    auto inst = module->Instantiate(extractorOptions());
    if (!inst) state.SkipWithError(inst.error().message().c_str());
    benchmark::DoNotOptimize(inst);
  }
}
BENCHMARK(ModuleInstance)->Unit(benchmark::kMillisecond);

// An instance answering "manifest": the fixed cost of one call.
void ModuleManifest(benchmark::State& state) {
  auto module = builtinModule();
  if (!module) {
    state.SkipWithError("no module");
    return;
  }
  for (auto _ : state) {
    auto out = plugins::CallOnce(Context(), *module, "manifest", "", extractorOptions());
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(ModuleManifest)->Unit(benchmark::kMillisecond);

// One module call on the input of NativeExtract: its answer text.
void ModuleExecute(benchmark::State& state) {
  auto module = builtinModule();
  auto code = fs::ReadFile(goFile());
  if (!module || !code) {
    state.SkipWithError("no module or no Go file");
    return;
  }
  const std::string raw = moduleInput(*code);
  for (auto _ : state) {
    auto out = plugins::CallOnce(Context(), *module, "execute", raw, extractorOptions());
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(ModuleExecute)->Unit(benchmark::kMillisecond);

void ExtractSymbols(benchmark::State& state) {
  treesitter::UseBuiltinModule();
  for (auto _ : state) {
    auto syms = treesitter::ExtractSymbols(Context(), goFile());
    if (!syms) state.SkipWithError(syms.error().message().c_str());
    benchmark::DoNotOptimize(syms);
  }
}
BENCHMARK(ExtractSymbols)->Unit(benchmark::kMillisecond);

void ReadSymbols(benchmark::State& state) {
  treesitter::UseBuiltinModule();
  auto skill = skills::NewReadSymbolsSkill(log::Logger());
  json args = {{"path", goFile()}};
  for (auto _ : state) {
    auto r = skill->Execute(Context(), args);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(ReadSymbols)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
