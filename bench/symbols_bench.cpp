// read_symbols (the built-in extractor, translated ahead of time) on a Go
// file of about 94 KiB, beside native tree-sitter parsing of the same file
// with the same runtime and grammar sources, in one run. The ratio of the
// two is the extractor's cost over the floor (target: within 3x).
//
// FERROW_BENCH_GO_FILE names another file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include <tree_sitter/api.h>

#include "base/fs.h"
#include "base/log.h"
#include "skills/read_symbols.h"
#include "treesitter/aot/aot_module.h"
#include "treesitter/symbols.h"

extern "C" const TSLanguage* tree_sitter_go(void);

namespace {

using namespace ferrow;

std::string goFile() {
  const char* v = getenv("FERROW_BENCH_GO_FILE");
  return v != nullptr && *v != 0 ? v : "/usr/lib/go-1.19/src/cmd/cgo/gcc.go";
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
