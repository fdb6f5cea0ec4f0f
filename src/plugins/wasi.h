#pragma once
// A WASI preview 1 shim ("wasi_snapshot_preview1") for modules that run in a
// closed box: no preopened directories (fd_prestat_get answers EBADF, so the
// guest sees no file system), no arguments, an empty environment, standard
// input at end of file, standard output and error to the kernel's bounded
// log capture, real clocks and random bytes.
//
// --- Interface ---
//   Wasi(kernel)                  bound to one instance's kernel
//   set_memory(fn, user)          how to reach the guest's linear memory; asked
//                                 anew at every call, since memory.grow may move it
//   ArgsGet .. SchedYield         one method per import, the guest's plain
//                                 integers in, the WASI errno out
//
// A pointer from the guest that falls outside its memory gives EFAULT. Only
// ProcExit ends the call: it records a Trap of kind kExit on the kernel, and
// the engine binding turns that into its own trap (exit code 0 counts as a
// normal end of the call).
//
// This header compiles as C++17 too. Thread-safety: as the kernel's.

#include <time.h>

#include <cstdint>

#include "plugins/kernel.h"

namespace ferrow::plugins {

struct GuestMemory {
  uint8_t* data = nullptr;
  uint64_t size = 0;
};
using GuestMemoryFn = GuestMemory (*)(void* user);

// The WASI errno values the shim answers with.
namespace wasi_errno {
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kBadf = 8;
constexpr uint32_t kFault = 21;
constexpr uint32_t kInval = 28;
constexpr uint32_t kIo = 29;
constexpr uint32_t kNosys = 52;
constexpr uint32_t kSpipe = 70;
}  // namespace wasi_errno

// The imports a module may use; any other import of "wasi_snapshot_preview1"
// is refused when the module is instantiated.
inline constexpr const char* kWasiModule = "wasi_snapshot_preview1";

class Wasi {
 public:
  explicit Wasi(Kernel& kernel) : kernel_(kernel) {}

  void set_memory(GuestMemoryFn fn, void* user) {
    mem_fn_ = fn;
    mem_user_ = user;
  }

  uint32_t ArgsGet(uint32_t argv, uint32_t argv_buf);
  uint32_t ArgsSizesGet(uint32_t argc_out, uint32_t argv_buf_size_out);
  uint32_t EnvironGet(uint32_t environ, uint32_t environ_buf);
  uint32_t EnvironSizesGet(uint32_t count_out, uint32_t buf_size_out);
  uint32_t ClockResGet(uint32_t clock_id, uint32_t resolution_out);
  uint32_t ClockTimeGet(uint32_t clock_id, uint64_t precision, uint32_t time_out);
  uint32_t FdClose(uint32_t fd);
  uint32_t FdFdstatGet(uint32_t fd, uint32_t stat_out);
  uint32_t FdFdstatSetFlags(uint32_t fd, uint32_t flags);
  uint32_t FdPrestatGet(uint32_t fd, uint32_t prestat_out);
  uint32_t FdPrestatDirName(uint32_t fd, uint32_t path, uint32_t path_len);
  uint32_t FdRead(uint32_t fd, uint32_t iovs, uint32_t iovs_len, uint32_t nread_out);
  uint32_t FdSeek(uint32_t fd, int64_t offset, uint32_t whence, uint32_t newoffset_out);
  uint32_t FdWrite(uint32_t fd, uint32_t iovs, uint32_t iovs_len, uint32_t nwritten_out);
  uint32_t PollOneoff(uint32_t in, uint32_t out, uint32_t nsubscriptions, uint32_t nevents_out);
  void ProcExit(uint32_t code);
  uint32_t RandomGet(uint32_t buf, uint32_t buf_len);
  uint32_t SchedYield();
  // The answer to every file, directory and socket call beyond those above
  // (path_open, fd_readdir, sock_recv, ...): there is no such descriptor.
  uint32_t NoSuchFile() const { return wasi_errno::kBadf; }

 private:
  // The guest bytes [ptr, ptr + n), or null when they are not all inside
  // its memory.
  uint8_t* span(uint64_t ptr, uint64_t n) const;
  bool putU32(uint32_t ptr, uint32_t v) const;
  bool putU64(uint32_t ptr, uint64_t v) const;
  // Reads clock `id` with `read` (clock_gettime or clock_getres) into `out`.
  uint32_t putClock(uint32_t id, int (*read)(clockid_t, timespec*), uint32_t out) const;

  Kernel& kernel_;
  GuestMemoryFn mem_fn_ = nullptr;
  void* mem_user_ = nullptr;
};

}  // namespace ferrow::plugins
