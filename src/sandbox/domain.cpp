/*
 * Builds and keeps the Landlock rule sets that mission processes enter: the plain mission domain
 * and the signal-only domain of isolated missions. InitMissionDomain clears both, probes the
 * kernel's ABI once, builds the isolated set only where signals can be scoped, then builds the
 * plain set through MissionRuleset and logs why when there is none. MissionDomainFd and
 * IsolatedMissionDomainFd hand out the held descriptors, or -1, so they only reflect a domain
 * after InitMissionDomain has run.
 */
#include "sandbox/domain.h"

#include <cerrno>

#include "sandbox/sandbox.h"

namespace ferrow::sandbox {
namespace ll = landlock;
namespace {

// Set once at start, read by every start afterwards; never destroyed, so a
// start during the process's exit still finds the descriptor open.
std::optional<ll::Ruleset>& Domain() {
  static auto* domain = new std::optional<ll::Ruleset>();
  return *domain;
}
std::optional<ll::Ruleset>& IsolatedDomain() {
  static auto* domain = new std::optional<ll::Ruleset>();
  return *domain;
}

}  // namespace

// Masks the kernel's known scopes down to the signal bit, so abstract unix sockets are never
// scoped: ABI 6 gives kScopeSignal, ABI 5 or a negative -errno gives 0.
uint64_t SignalScope(int abi) { return ll::KnownScopes(abi) & ll::kScopeSignal; }

Result<std::optional<ll::Ruleset>> MissionRuleset(const std::optional<MissionFiles>& files, int abi) {
  if (abi < 1) return std::nullopt;
  const uint64_t scoped = SignalScope(abi);
  if (files) {
    auto set = FileRuleset(BuildRules(files->work_dir, files->extra_rw, files->extra_ro), abi, scoped);
    if (!set) return Fail(set.error());
    return std::optional<ll::Ruleset>(std::move(*set));
  }
  // No files and ABI 6: a set that handles no file right, only the signal scope, so file access is
  // whatever the runner already has.
  if (scoped != 0) {
    auto set = ll::Ruleset::Create(0, scoped);
    if (!set) return Fail(set.error());
    return std::optional<ll::Ruleset>(std::move(*set));
  }
  // Below ABI 6 a file right must be handled to have a domain at all; refer is the one chosen, and
  // granting it on "/" gives it back everywhere, e.g. ABI 3 yields Create(kRefer) plus one rule on
  // "/".
  if (abi < 2) return std::nullopt;
  auto set = ll::Ruleset::Create(ll::kRefer);
  if (!set) return Fail(set.error());
  if (auto s = set->AddPath("/", ll::kRefer); !s) return Fail(s.error());
  return std::optional<ll::Ruleset>(std::move(*set));
}

void InitMissionDomain(const std::optional<MissionFiles>& files, const log::Logger& logger) {
  // Clears both sets first, so a failure below leaves no domain from an earlier call.
  Domain().reset();
  IsolatedDomain().reset();
  const int abi = ll::AbiVersion();
  // An isolated mission's domain scopes signals and nothing else; below
  // ABI 6 there is nothing it could hold that its commands' own domains
  // do not.
  if (SignalScope(abi) != 0) {
    // With the signal scope known, the unconfined form always takes the scoped branch, so an empty
    // result here is not expected; the log below names it "no rule set" rather than an error.
    if (auto set = MissionRuleset(std::nullopt, abi); set && *set) {
      IsolatedDomain().emplace(std::move(**set));
    } else {
      logger.warn("An isolated mission's processes do not share a Landlock domain: they cannot signal one another, "
                  "and may signal the runner",
                  {log::F("error", set ? Error("no rule set") : set.error())});
    }
  }
  auto set = MissionRuleset(files, abi);
  if (!set) {
    logger.warn("Mission processes run in the runner's own Landlock domain", {log::F("error", set.error())});
    return;
  }
  // A negative ABI (-errno) means no Landlock; with ABI 1 or more and no set, only the unconfined
  // form on ABI 1 remains, which the next branch reports.
  if (!*set && abi < 1) {
    logger.warn("No Landlock in this kernel: mission processes are not kept from tracing or signalling the runner");
    return;
  }
  if (!*set) {
    logger.warn("Mission processes run in the runner's own Landlock domain: with Landlock ABI 1 a domain refuses "
                "every move of a file between directories",
                {log::F("landlock_abi", abi)});
    return;
  }
  Domain().emplace(std::move(**set));
  logger.info("Each mission's processes share a Landlock domain of the mission's own",
              {log::F("files", files ? "sandbox" : "unconfined"), log::F("signals_scoped", SignalScope(abi) != 0),
               log::F("landlock_abi", abi)});
}

int MissionDomainFd() {
  const auto& d = Domain();
  return d ? d->fd() : -1;
}

int IsolatedMissionDomainFd() {
  const auto& d = IsolatedDomain();
  return d ? d->fd() : -1;
}

}  // namespace ferrow::sandbox
