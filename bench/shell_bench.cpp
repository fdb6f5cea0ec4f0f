// The cost of a mission's shell call in the mission's Landlock domain.
//   - BM_Start: one `sh -c true` started and waited for at the process
//     layer, (0) in no domain, the floor; (1) in a domain of its own, which
//     the child enters itself (each tool call its own domain); (2) in the
//     cage's shared domain, made by the cage's spawner (one domain for the
//     mission). The second argument is the rule set: (0) the form without
//     the process sandbox (signals scoped, no file right from ABI 6), (1)
//     the sandbox's file rules for the current directory; (3) in no
//     domain with the mission's system-call filter (own_processes_only),
//     which a shared domain's children always load.
//   - BM_ShellCall: one whole call of the shell skill (`true`) in a mission
//     scope, as the runner makes it without the process sandbox: (0) in a
//     scope without a cage, where the command enters the rule set itself
//     (a domain per call, as every call did before the mission's spawner);
//     (1) in a scope with its cage, through the cage's spawner.
// The spawner is the runner's own image: FERROW_RUNNER_BIN names the
// binary (without it the shared cases are skipped). Needs Landlock.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/process.h"
#include "base/process_cage.h"
#include "base/process_spawner.h"
#include "sandbox/domain.h"
#include "sandbox/landlock.h"
#include "skills/shell.h"
#include "skills/workdir.h"

namespace {

using namespace ferrow;
namespace ll = sandbox::landlock;

const std::optional<ll::Ruleset>& Rules(int form) {
  static std::optional<ll::Ruleset> sets[2];
  static bool made[2] = {false, false};
  if (!made[form]) {
    made[form] = true;
    std::optional<sandbox::MissionFiles> files;
    if (form == 1) files = sandbox::MissionFiles{".", {}, {}};
    if (auto s = sandbox::MissionRuleset(files, ll::AbiVersion()); s && *s) sets[form].emplace(std::move(**s));
  }
  return sets[form];
}

void BM_Start(benchmark::State& state) {
  const int how = static_cast<int>(state.range(0));
  const auto& rules = Rules(static_cast<int>(state.range(1)));
  if (how > 0 && how < 3 && !rules) return state.SkipWithError("no Landlock rule set on this kernel");
  if (how == 2 && kSpawnerProgram.empty()) return state.SkipWithError("FERROW_RUNNER_BIN is not set");
  auto cage = ProcessCages::Get().New();
  ProcessOptions o;
  o.argv = {"sh", "-c", "true"};
  o.group = ProcessGroup::kNewSession;
  o.cage = cage;
  if (how == 1) o.landlock_ruleset_fd = rules->fd();
  if (how == 2) o.shared_domain_fd = rules->fd();
  o.own_processes_only = how == 3;
  for (auto _ : state) {
    auto p = Process::Start(o);
    if (!p) return state.SkipWithError(p.error().message().c_str());
    if (!ExitedOK((*p)->Wait())) return state.SkipWithError("sh -c true failed");
  }
  static const char* kHow[] = {"no domain", "own domain", "shared domain", "no domain, filter"};
  static const char* kForm[] = {"unconfined", "sandbox"};
  state.SetLabel(std::string(kHow[how]) + ", " + kForm[state.range(1)]);
  cage->Kill();
}
BENCHMARK(BM_Start)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({3, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_ShellCall(benchmark::State& state) {
  const bool shared = state.range(0) == 1;
  if (sandbox::MissionDomainFd() < 0) return state.SkipWithError("no mission domain on this kernel");
  if (shared && kSpawnerProgram.empty()) return state.SkipWithError("FERROW_RUNNER_BIN is not set");
  auto cage = ProcessCages::Get().New();
  skills::MissionScope scope;
  scope.Ctx = Context::Background().child();
  scope.valid = true;
  if (shared) scope.Cage = cage;
  const Context ctx = skills::WithMissionScope(scope.Ctx, scope);
  auto shell = skills::NewShellSkill(log::Logger(), {});
  const json args = {{"command", "true"}};
  for (auto _ : state) {
    auto r = shell->Execute(ctx, args);
    if (!r) return state.SkipWithError(r.error().message().c_str());
  }
  state.SetLabel(shared ? "shared domain" : "own domain");
  cage->Kill();
}
BENCHMARK(BM_ShellCall)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (ll::AbiVersion() < 1) {
    std::fprintf(stderr, "shell_bench: needs Landlock\n");
    return 0;
  }
  // This program is no spawner: the runner's binary is.
  if (const char* bin = std::getenv("FERROW_RUNNER_BIN"); bin != nullptr && *bin != '\0') kSpawnerProgram = bin;
  sandbox::InitMissionDomain(std::nullopt, log::Logger());
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
