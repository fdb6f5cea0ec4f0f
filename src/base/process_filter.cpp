#include "base/process_filter.h"

#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/defer.h"

namespace ferrow {
namespace {

// IOPRIO_WHO_PGRP: the last `which` of ioprio_set before IOPRIO_WHO_USER,
// which for root names every process of root, the runner's among them.
constexpr scmp_datum_t kIoprioWhoPgrp = 2;

// Adds the rules that refuse a call which names another process.
int AddRules(scmp_filter_ctx ctx, FilterForm form) {
  const uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  // The first argument is the process: 0 is the caller.
  for (int sys : {SCMP_SYS(prlimit64), SCMP_SYS(sched_setscheduler), SCMP_SYS(sched_setparam),
                  SCMP_SYS(sched_setattr), SCMP_SYS(sched_setaffinity), SCMP_SYS(migrate_pages),
                  SCMP_SYS(move_pages)}) {
    if (int r = seccomp_rule_add(ctx, refuse, sys, 1, SCMP_A0(SCMP_CMP_NE, 0)); r != 0) return r;
  }
  // perf_event_open(attr, pid, ...): pid 0 is the caller, -1 every process.
  if (int r = seccomp_rule_add(ctx, refuse, SCMP_SYS(perf_event_open), 1, SCMP_A1(SCMP_CMP_NE, 0)); r != 0) return r;
  // setpriority(which, who, prio): the caller (PRIO_PROCESS, 0) or its own
  // group (PRIO_PGRP, 0); never PRIO_USER, which for root is every process
  // of root.
  if (int r = seccomp_rule_add(ctx, refuse, SCMP_SYS(setpriority), 1, SCMP_A1(SCMP_CMP_NE, 0)); r != 0) return r;
  if (int r = seccomp_rule_add(ctx, refuse, SCMP_SYS(setpriority), 1, SCMP_A0(SCMP_CMP_GT, PRIO_PGRP)); r != 0) {
    return r;
  }
  // ioprio_set(which, who, prio): IOPRIO_WHO_PROCESS (1) or _PGRP (2) of
  // the caller only.
  if (int r = seccomp_rule_add(ctx, refuse, SCMP_SYS(ioprio_set), 1, SCMP_A1(SCMP_CMP_NE, 0)); r != 0) return r;
  if (int r = seccomp_rule_add(ctx, refuse, SCMP_SYS(ioprio_set), 1, SCMP_A0(SCMP_CMP_GT, kIoprioWhoPgrp)); r != 0) {
    return r;
  }
  if (form == FilterForm::kMission) {
    // A child of the caller's parent (the runner, for a process it started)
    // is one the runner never asked for.
    if (int r = seccomp_rule_add(ctx, refuse, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_PARENT, CLONE_PARENT));
        r != 0) {
      return r;
    }
  }
  // clone3's flags are in memory: glibc falls back to clone on ENOSYS.
  return seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
}

}  // namespace

Result<std::shared_ptr<const SyscallFilter>> MakeFilter(FilterForm form) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return Fail(Error("seccomp_init failed"));
  auto release = Defer([&] { seccomp_release(ctx); });
  // The calls of a 32-bit program on a 64-bit kernel go through the same
  // rules (their numbers differ); no other architecture runs here.
  const uint32_t native = seccomp_arch_native();
  if (native == SCMP_ARCH_X86_64) {
    for (uint32_t a : {SCMP_ARCH_X86, SCMP_ARCH_X32}) {
      if (int r = seccomp_arch_add(ctx, a); r != 0 && r != -EEXIST) return Fail(Wrap(Errno(-r), "seccomp_arch_add"));
    }
  } else if (native == SCMP_ARCH_AARCH64) {
    if (int r = seccomp_arch_add(ctx, SCMP_ARCH_ARM); r != 0 && r != -EEXIST) {
      return Fail(Wrap(Errno(-r), "seccomp_arch_add"));
    }
  }
  if (int r = AddRules(ctx, form); r != 0) return Fail(Wrap(Errno(-r), "seccomp_rule_add"));
  // libseccomp writes the program to a descriptor.
  int fd = ::memfd_create("filter", MFD_CLOEXEC);
  if (fd < 0) return Fail(Wrap(Errno(errno), "memfd_create"));
  auto close_fd = Defer([&] { ::close(fd); });
  if (int r = seccomp_export_bpf(ctx, fd); r != 0) return Fail(Wrap(Errno(-r), "seccomp_export_bpf"));
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0 || size > BPF_MAXINSNS * 8) {
    return Fail(Error("seccomp_export_bpf wrote no whole program"));
  }
  auto f = std::make_shared<SyscallFilter>();
  f->code.resize(static_cast<size_t>(size) / sizeof(sock_filter));
  if (::pread(fd, f->code.data(), static_cast<size_t>(size), 0) != size) return Fail(Wrap(Errno(errno), "read filter"));
  f->prog.len = static_cast<unsigned short>(f->code.size());
  f->prog.filter = f->code.data();
  return std::shared_ptr<const SyscallFilter>(std::move(f));
}

Result<std::shared_ptr<const SyscallFilter>> MissionFilter() {
  static std::once_flag once;
  static Result<std::shared_ptr<const SyscallFilter>>* made = nullptr;
  // Made once and kept to the process's end: a start during the exit still
  // finds it.
  std::call_once(once, [] { made = new Result<std::shared_ptr<const SyscallFilter>>(MakeFilter(FilterForm::kMission)); });
  return *made;
}

int LoadFilter(const sock_fprog* prog) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, prog) != 0) return errno;
  return 0;
}

}  // namespace ferrow
