// The built-in grep search against rg, and find_files against find, on the
// same tree and pattern in one run. Run through bench/compare_search.sh.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "base/log.h"
#include "skills/find_files.h"
#include "skills/grep.h"

namespace {

using namespace ferrow;

const char* Tree() {
  const char* t = getenv("FERROW_BENCH_TREE");
  return t != nullptr ? t : "/usr/include";
}
constexpr const char* kRegex = "\\bsize_t\\b";
constexpr const char* kName = "*stdio*";

void RunShell(benchmark::State& state, const std::string& cmd) {
  for (auto _ : state) {
    int rc = system(cmd.c_str());
    if (rc != 0 && rc != 256) state.SkipWithError(("command failed: " + cmd).c_str());
  }
}

void BM_GrepBuiltin(benchmark::State& state) {
  auto grep = skills::NewGrepContentSkill(log::Logger());
  json args = {{"pattern", kRegex}, {"file_pattern", Tree()}, {"case_sensitive", true}};
  for (auto _ : state) {
    // rg here lacks the option of the hand-off, so this is the built-in
    // search (plus one refused rg start).
    auto r = grep->Execute(Context(), args);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_GrepRg(benchmark::State& state) {
  RunShell(state, std::string("rg --json --no-ignore -e '") + kRegex + "' " + Tree() + " >/dev/null");
}

void BM_FindFiles(benchmark::State& state) {
  auto ff = skills::NewFindFilesSkill(log::Logger());
  json args = {{"pattern", kName}, {"path", Tree()}};
  for (auto _ : state) {
    auto r = ff->Execute(Context(), args);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_Find(benchmark::State& state) {
  RunShell(state, std::string("find ") + Tree() + " -name '" + kName + "' >/dev/null");
}

BENCHMARK(BM_GrepBuiltin)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_GrepRg)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_FindFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
