// Mission isolation on a 100,000-file project, in one run:
//   - first use of an overlay (fuse-overlayfs mount and check) and of a
//     worktree (git worktree add and checkout) for a new mission;
//   - read and write throughput through an overlay's merged view beside the
//     project directory itself.
// Needs root, fuse-overlayfs and git. FERROW_BENCH_FILES changes the size.
// Rates are per wall-clock second: the file-system process works outside
// this one, so CPU time would flatter the merged view.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "base/process.h"
#include "overlay/manager.h"
#include "worktree/manager.h"

namespace {

using namespace ferrow;

// Each BM_ReadBig iteration reads all 64 of these 1 MiB files, 64 MiB in all.
constexpr int kBigFiles = 64;
constexpr size_t kBigSize = 1 << 20;

// Built once by Get: root is the mkdtemp directory holding proj and the manager directories; ov
// and mission are the overlay manager and its "bench" mission, whose MergedDir is the merged view.
struct Project {
  std::string dir, root;
  std::unique_ptr<overlay::Manager> ov;
  std::shared_ptr<const overlay::Mission> mission;
};

// Aborts the whole process on any git failure, since every benchmark needs the committed project.
void Git(const std::string& dir, std::vector<std::string> args) {
  auto r = worktree::gitCmd(dir, args);
  if (!r || !ExitedOK(r->status)) std::abort();
}

Project& Get() {
  // The static initializer builds the project on the first call only; later calls return the same
  // one.
  static Project p = [] {
    Project p;
    const char* n_env = std::getenv("FERROW_BENCH_FILES");
    // Unset means 100000; a non-numeric value gives atoi's 0, which leaves only the big files.
    int n = n_env != nullptr ? std::atoi(n_env) : 100000;
    char tmpl[] = "/tmp/ferrow-bench-iso-XXXXXX";
    p.root = mkdtemp(tmpl);
    p.dir = p.root + "/proj";
    std::string line(64, 'x');
    // Files go 1000 per directory: file 12345 lands in d12/f12345.txt, and MkdirAll runs when i %
    // 1000 == 0, before each directory's first file.
    for (int i = 0; i < n; ++i) {
      std::string d = p.dir + "/d" + std::to_string(i / 1000);
      if (i % 1000 == 0) (void)fs::MkdirAll(d, 0755);
      (void)fs::WriteFile(d + "/f" + std::to_string(i) + ".txt", line, 0644);
    }
    std::string big(kBigSize, 'b');
    (void)fs::MkdirAll(p.dir + "/big", 0755);
    for (int i = 0; i < kBigFiles; ++i) (void)fs::WriteFile(p.dir + "/big/" + std::to_string(i), big, 0644);
    // Init, add and commit give the repository a commit for the worktree benchmark to check out.
    Git(p.dir, {"init", "-q"});
    Git(p.dir, {"add", "."});
    Git(p.dir, {"-c", "user.email=b@x.invalid", "-c", "user.name=B", "commit", "-q", "-m", "bench"});
    auto m = overlay::Manager::NewManager(p.dir, log::Logger(), p.root + "/ov");
    if (!m) std::abort();
    p.ov = std::move(*m);
    // This mission's merged view is the one that arg 1 of the read and write benchmarks uses.
    auto mission = p.ov->GetOrCreate("bench");
    if (!mission) std::abort();
    p.mission = *mission;
    return p;
  }();
  return p;
}

// Only GetOrCreate is timed: creating the manager and Cleanup run with timing paused. Names
// first0, first1, … make every iteration a new mission.
void BM_OverlayFirstUse(benchmark::State& state) {
  Project& p = Get();
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto m = overlay::Manager::NewManager(p.dir, log::Logger(), p.root + "/ov-first");
    if (!m) return state.SkipWithError(m.error().message().c_str());
    state.ResumeTiming();
    auto mission = (*m)->GetOrCreate("first" + std::to_string(i++));
    if (!mission) return state.SkipWithError(mission.error().message().c_str());
    state.PauseTiming();
    (*m)->Cleanup();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OverlayFirstUse)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_WorktreeFirstUse(benchmark::State& state) {
  Project& p = Get();
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto m = worktree::Manager::NewManager(p.dir, log::Logger(), p.root + "/wt");
    if (!m) return state.SkipWithError(m.error().message().c_str());
    state.ResumeTiming();
    // Each name joins the pid and a counter, e.g. w1234x0, so no iteration reuses a mission.
    auto mission = (*m)->GetOrCreate("w" + std::to_string(::getpid()) + "x" + std::to_string(i++));
    if (!mission) return state.SkipWithError(mission.error().message().c_str());
    state.PauseTiming();
    (*m)->Cleanup();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WorktreeFirstUse)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Arg 0: the project directory itself; 1: the merged view.
std::string Base(int view) {
  Project& p = Get();
  return view == 0 ? p.dir : p.mission->MergedDir;
}

// The byte total, taken over real time, gives a per-second rate that counts the file-system
// process's work too.
void BM_ReadBig(benchmark::State& state) {
  std::string base = Base(static_cast<int>(state.range(0)));
  int64_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBigFiles; ++i) {
      auto r = fs::ReadFile(base + "/big/" + std::to_string(i));
      if (!r) return state.SkipWithError(r.error().message().c_str());
      bytes += static_cast<int64_t>(r->size());
    }
  }
  state.SetBytesProcessed(bytes);
  state.SetLabel(state.range(0) == 0 ? "project" : "merged");
}
BENCHMARK(BM_ReadBig)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads files 0 to 1999, all of d0 and d1; with FERROW_BENCH_FILES below 2000 a read fails and the
// benchmark skips with that error.
void BM_ReadSmall(benchmark::State& state) {
  std::string base = Base(static_cast<int>(state.range(0)));
  int64_t files = 0;
  for (auto _ : state) {
    for (int i = 0; i < 2000; ++i) {
      auto r = fs::ReadFile(base + "/d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".txt");
      if (!r) return state.SkipWithError(r.error().message().c_str());
      ++files;
    }
  }
  state.SetItemsProcessed(files);
  state.SetLabel(state.range(0) == 0 ? "project" : "merged");
}
BENCHMARK(BM_ReadSmall)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteBig(benchmark::State& state) {
  std::string base = Base(static_cast<int>(state.range(0)));
  // Each iteration overwrites the same 16 files in out, 16 MiB per iteration.
  std::string data(kBigSize, 'w');
  (void)fs::MkdirAll(base + "/out", 0755);
  int64_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < 16; ++i) {
      if (auto s = fs::WriteFile(base + "/out/" + std::to_string(i), data, 0644); !s) {
        return state.SkipWithError(s.error().message().c_str());
      }
      bytes += static_cast<int64_t>(data.size());
    }
  }
  state.SetBytesProcessed(bytes);
  state.SetLabel(state.range(0) == 0 ? "project" : "merged");
}
BENCHMARK(BM_WriteBig)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Returns 0 before Get builds anything when either requirement is missing.
  if (::geteuid() != 0 || !overlay::CheckKernel()) {
    std::fprintf(stderr, "isolation_bench: needs root and fuse-overlayfs\n");
    return 0;
  }
  benchmark::RunSpecifiedBenchmarks();
  // After the run the shared overlay manager is cleaned up before the whole root is removed; with
  // no benchmark run, this call builds the project first.
  Project& p = Get();
  p.ov->Cleanup();
  (void)fs::RemoveAll(p.root);
  return 0;
}
