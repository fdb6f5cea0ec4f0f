#pragma once
// The last steps of every child the runner starts, between its fork (or
// clone) and its exec: shared by Process::Start and a shared domain's
// spawner (process_spawner.h), which makes children of the runner on its
// behalf.

#include <linux/filter.h>
#include <sys/types.h>

#include "base/process.h"

namespace ferrow::detail {

// landlock_restrict_self: the same number on every architecture.
inline constexpr long kSysLandlockRestrictSelf = 446;

// Runs in a child that may share its parent's memory: only async-signal-safe
// calls from here to execve, nothing allocated, nothing written but the
// child's own stack. In order: joins the cgroups of `bound_fds` (a cage's
// cgroups on v1 hierarchies, which hold its bounds) and of `cgroup_fd`, takes its
// group or session, the user namespace of `userns_fd` (a mission cage's,
// process_cage.h; -1 for none), its mount namespace (owned by that user
// namespace, so an isolated child may mount in it), its parent-death signal (and exits
// when `parent` has ended meanwhile), its standard streams and passed
// descriptors, its directory, default signal handlers and an empty mask,
// the rule set of `landlock_fd` (no new privileges first), the system-call
// filter `filter` (base/process_filter.h; null for none), and becomes
// `prog`. Reports errno on `errfd` and exits when something fails.
[[noreturn]] void ChildAfterFork(const char* prog, char* const* argv, char* const* envp, const char* dir,
                                 ProcessGroup group, bool new_ns, int pdeath, pid_t parent, int fds[3], int errfd,
                                 int cgroup_fd, int landlock_fd, const int* pass_from, const int* pass_to, int npass,
                                 const int* bound_fds, int nbound, int userns_fd, const sock_fprog* filter);

}  // namespace ferrow::detail
