// grep (the rg hand-off and the built-in search) against rg, and find_files
// against find, on the same tree and pattern in one run, with and without a
// ".gitignore" of 30 rules at the tree's root. Run through
// bench/compare_search.sh, which makes both trees and prints the ratios.
//
// The built-in search is measured in a process whose PATH has no rg (the
// lookup is made once per process): FERROW_BENCH_MODE=builtin.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "base/log.h"
#include "skills/find_files.h"
#include "skills/grep.h"

namespace {

using namespace ferrow;

std::string Env(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return v != nullptr && *v != 0 ? v : fallback;
}

const char* const kRegexes[] = {"\\bsize_t\\b", "EXIT_FAILURE"};
constexpr const char* kName = "*stdio*";
// Large enough that every file is searched, as rg does (the answers stay
// within grep's 4 MiB bound on /usr/include; where one passes it, the call
// fails and compare_search.sh says so).
constexpr int64_t kAllLines = int64_t{1} << 40;

void RunShell(benchmark::State& state, const std::string& cmd) {
  for (auto _ : state) {
    int rc = system(cmd.c_str());
    if (rc != 0 && rc != 256) state.SkipWithError(("command failed: " + cmd).c_str());
  }
}

// With FERROW_BENCH_DUMP naming a directory, each answer is also written
// there (one file per benchmark), to compare the answers of two builds.
void Grep(benchmark::State& state, const std::string& tree, const std::string& regex, const std::string& name) {
  auto grep = skills::NewGrepContentSkill(log::Logger());
  json args = {{"pattern", regex}, {"file_pattern", tree}, {"case_sensitive", true}, {"line_limit", kAllLines}};
  const std::string dump = Env("FERROW_BENCH_DUMP", "");
  // What a process pays once (rg's lookup, its first allocations) is not
  // part of any one call.
  (void)grep->Execute(Context(), args);
  for (auto _ : state) {
    auto r = grep->Execute(Context(), args);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
    if (r && !dump.empty()) {
      if (FILE* f = fopen((dump + "/" + name + ".txt").c_str(), "w")) {
        fwrite((*r)[0].Text.data(), 1, (*r)[0].Text.size(), f);
        fclose(f);
      }
    }
  }
}

void FindFiles(benchmark::State& state, const std::string& tree) {
  auto ff = skills::NewFindFilesSkill(log::Logger());
  json args = {{"pattern", kName}, {"path", tree}};
  for (auto _ : state) {
    auto r = ff->Execute(Context(), args);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}

template <class F>
void Add(const char* name, F f) {
  benchmark::RegisterBenchmark(name, f)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string rg = Env("FERROW_BENCH_RG", "/usr/bin/rg");
  const std::string find = Env("FERROW_BENCH_FIND", "/usr/bin/find");
  const bool builtin = Env("FERROW_BENCH_MODE", "") == "builtin";
  // name, tree, rg's options for the same set of files
  const std::pair<std::string, std::string> trees[] = {
      {"plain", Env("FERROW_BENCH_TREE", "/usr/include")},
      {"ignore", Env("FERROW_BENCH_IGNORED_TREE", "")},
  };
  for (const auto& [kind, tree] : trees) {
    if (tree.empty()) continue;
    const std::string rg_opts = kind == "plain" ? "--no-ignore --hidden" : "--no-require-git --hidden";
    for (int i = 0; i < 2; ++i) {
      const std::string re = kRegexes[i];
      const std::string tag = kind + "/re" + std::to_string(i);
      if (builtin) {
        Add(("grep_builtin/" + tag).c_str(), [=](benchmark::State& s) { Grep(s, tree, re, "builtin_" + kind + std::to_string(i)); });
        continue;
      }
      Add(("grep_handoff/" + tag).c_str(), [=](benchmark::State& s) { Grep(s, tree, re, "handoff_" + kind + std::to_string(i)); });
      Add(("rg/" + tag).c_str(), [=](benchmark::State& s) {
        RunShell(s, rg + " --json " + rg_opts + " -e '" + re + "' " + tree + " >/dev/null");
      });
      // rg's output read through a pipe, as any caller of rg reads it (to
      // /dev/null its writes cost nothing).
      Add(("rg_pipe/" + tag).c_str(), [=](benchmark::State& s) {
        RunShell(s, rg + " --json " + rg_opts + " -e '" + re + "' " + tree + " | cat >/dev/null");
      });
    }
    if (builtin) continue;
    Add(("find_files/" + kind).c_str(), [=](benchmark::State& s) { FindFiles(s, tree); });
    Add(("find/" + kind).c_str(), [=](benchmark::State& s) {
      RunShell(s, find + " " + tree + " -name '" + kName + "' >/dev/null");
    });
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
