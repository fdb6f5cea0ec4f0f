#pragma once
// The system-call filter of a mission's processes: the kernel calls that
// name another process and that Landlock does not scope act on the caller
// only.
//
// Why a filter. A mission's processes share a Landlock domain of the
// mission's (sandbox/domain.h), which keeps them from tracing and, from
// ABI 6 on, signalling what lies outside it. The calls below pass the
// domain: as root they may lower the runner's descriptor limit or set its
// CPU limit (prlimit), change its priority, scheduling, CPU set or I/O
// class, sample it (perf_event_open) and make children of the runner
// (clone with CLONE_PARENT), which it would have to reap. A seccomp filter
// can compare a call's arguments with constants only, so each of those
// calls is allowed where it names the caller itself (pid 0, which is what
// `ulimit`, `nice`, setrlimit and Go's and glibc's own uses pass) and
// refused (EPERM) where it names any process by number; clone3, whose flags
// lie in memory the filter cannot read, is answered ENOSYS, which makes
// glibc fall back to clone, whose flags it can read. A pid namespace per
// mission would let the calls name the mission's own processes by number
// too, but it needs a mount namespace and a /proc of its own in every mode,
// a process to be its init and a translation of every pid the runner names
// to the mission (background commands, servers): not taken.
//
// The filter is made with libseccomp before a start (the start's child may
// share the runner's memory and may not allocate) and loaded by the child
// as its last step before the exec (process_child.h). A shared domain's
// spawner (process_spawner.h), which must make children of the runner,
// loads the spawner form, which lets clone take CLONE_PARENT, and gives
// each child it makes the mission form on top of it.
//
// --- Interface ---
//   MissionFilter()   the mission form, made once; fails when libseccomp
//                     cannot make it (a start that asks for it fails)
//   MakeFilter(form)  one form, made anew (the spawner's)
//   LoadFilter(prog)  in the child: no new privileges, then the filter, for
//                     the calling thread; async-signal-safe; the errno of
//                     a failure

#include <linux/filter.h>

#include <memory>
#include <vector>

#include "base/error.h"

namespace ferrow {

enum class FilterForm {
  kMission,  // CLONE_PARENT refused
  kSpawner,  // CLONE_PARENT allowed: the spawner's own
};

// A made filter: the program and the instructions it points at.
struct SyscallFilter {
  std::vector<sock_filter> code;
  sock_fprog prog{};
};

Result<std::shared_ptr<const SyscallFilter>> MakeFilter(FilterForm form);
Result<std::shared_ptr<const SyscallFilter>> MissionFilter();
int LoadFilter(const sock_fprog* prog);

}  // namespace ferrow
