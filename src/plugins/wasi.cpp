/*
 * Answers the WASI preview 1 imports for a guest whose memory is reached through a callback. Every
 * guest pointer goes through span, which asks for the memory's base and size again before any byte
 * is read or written. Only descriptors 0 to 2 exist: writes to 1 and 2 go to the kernel's stdio
 * capture, reads of 0 see end of file, and any other descriptor gets EBADF. Clocks and random
 * bytes come from the host, and ProcExit ends the call by recording an exit trap on the kernel.
 */
#include "plugins/wasi.h"

#include <time.h>

#include <cstring>
#include <string>
#include <string_view>

#include "base/random.h"

namespace ferrow::plugins {
namespace {

constexpr uint32_t kStdin = 0;
constexpr uint32_t kStdout = 1;
constexpr uint32_t kStderr = 2;
// Descriptors 0, 1 and 2 count as standard streams; every other number is treated as unknown.
bool isStdio(uint32_t fd) { return fd <= kStderr; }

// fdstat: u8 filetype at 0, u16 flags at 2, u64 rights_base at 8,
// u64 rights_inheriting at 16; 24 bytes.
constexpr uint64_t kFdstatSize = 24;
constexpr uint8_t kFiletypeCharacterDevice = 2;
// Bit positions of fd_read and fd_write in WASI's rights flags.
constexpr uint64_t kRightFdRead = uint64_t{1} << 1;
constexpr uint64_t kRightFdWrite = uint64_t{1} << 6;
// An iovec: u32 buf, u32 buf_len.
constexpr uint64_t kIovecSize = 8;
// Bounds the work of one fd_write call (the bytes beyond are not looked at).
constexpr uint32_t kMaxIovecs = 1024;

// WASI clock ids 0 to 3 map to the POSIX realtime, monotonic, process-CPU and thread-CPU clocks;
// any other id gives false and then EINVAL.
bool clockFor(uint32_t id, clockid_t* out) {
  switch (id) {
    case 0: *out = CLOCK_REALTIME; return true;
    case 1: *out = CLOCK_MONOTONIC; return true;
    case 2: *out = CLOCK_PROCESS_CPUTIME_ID; return true;
    case 3: *out = CLOCK_THREAD_CPUTIME_ID; return true;
    default: return false;
  }
}

}  // namespace

uint8_t* Wasi::span(uint64_t ptr, uint64_t n) const {
  if (mem_fn_ == nullptr) return nullptr;
  GuestMemory m = mem_fn_(mem_user_);
  // Testing ptr > size first keeps size - ptr from underflowing. With size 65536, ptr 65530 and n
  // 8, only 6 bytes remain and the result is null. With n 0 and ptr == size, the result is the
  // non-null address just past the end.
  if (m.data == nullptr || ptr > m.size || n > m.size - ptr) return nullptr;
  return m.data + ptr;
}

bool Wasi::putU32(uint32_t ptr, uint32_t v) const {
  uint8_t* p = span(ptr, 4);
  if (p == nullptr) return false;
  std::memcpy(p, &v, 4);  // wasm memory is little-endian, as is this host
  return true;
}

bool Wasi::putU64(uint32_t ptr, uint64_t v) const {
  uint8_t* p = span(ptr, 8);
  if (p == nullptr) return false;
  std::memcpy(p, &v, 8);
  return true;
}

// Nothing is written, since ArgsSizesGet reports zero arguments and zero bytes.
uint32_t Wasi::ArgsGet(uint32_t, uint32_t) { return wasi_errno::kSuccess; }

uint32_t Wasi::ArgsSizesGet(uint32_t argc_out, uint32_t size_out) {
  if (!putU32(argc_out, 0) || !putU32(size_out, 0)) return wasi_errno::kFault;
  return wasi_errno::kSuccess;
}

uint32_t Wasi::EnvironGet(uint32_t, uint32_t) { return wasi_errno::kSuccess; }

uint32_t Wasi::EnvironSizesGet(uint32_t count_out, uint32_t size_out) {
  if (!putU32(count_out, 0) || !putU32(size_out, 0)) return wasi_errno::kFault;
  return wasi_errno::kSuccess;
}

uint32_t Wasi::putClock(uint32_t id, int (*read)(clockid_t, timespec*), uint32_t out) const {
  clockid_t c;
  if (!clockFor(id, &c)) return wasi_errno::kInval;
  timespec ts{};
  if (read(c, &ts) != 0) return wasi_errno::kInval;
  // Seconds and nanoseconds become one count, e.g. 2 s and 500 ns give 2000000500.
  const uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  return putU64(out, ns) ? wasi_errno::kSuccess : wasi_errno::kFault;
}

uint32_t Wasi::ClockResGet(uint32_t id, uint32_t out) { return putClock(id, &clock_getres, out); }

// The precision argument is ignored.
uint32_t Wasi::ClockTimeGet(uint32_t id, uint64_t, uint32_t out) { return putClock(id, &clock_gettime, out); }

uint32_t Wasi::FdClose(uint32_t fd) { return isStdio(fd) ? wasi_errno::kSuccess : wasi_errno::kBadf; }

uint32_t Wasi::FdFdstatGet(uint32_t fd, uint32_t out) {
  if (!isStdio(fd)) return wasi_errno::kBadf;
  uint8_t* p = span(out, kFdstatSize);
  if (p == nullptr) return wasi_errno::kFault;
  // All 24 bytes are zeroed first, so the flags and rights_inheriting stay 0.
  std::memset(p, 0, kFdstatSize);
  p[0] = kFiletypeCharacterDevice;
  // Standard input gets only the read right; output and error get only the write right.
  const uint64_t rights = fd == kStdin ? kRightFdRead : kRightFdWrite;
  std::memcpy(p + 8, &rights, 8);
  return wasi_errno::kSuccess;
}

uint32_t Wasi::FdFdstatSetFlags(uint32_t fd, uint32_t) {
  return isStdio(fd) ? wasi_errno::kSuccess : wasi_errno::kBadf;
}

uint32_t Wasi::FdPrestatGet(uint32_t, uint32_t) { return wasi_errno::kBadf; }

uint32_t Wasi::FdPrestatDirName(uint32_t, uint32_t, uint32_t) { return wasi_errno::kBadf; }

uint32_t Wasi::FdRead(uint32_t fd, uint32_t, uint32_t, uint32_t nread_out) {
  if (fd != kStdin) return wasi_errno::kBadf;
  return putU32(nread_out, 0) ? wasi_errno::kSuccess : wasi_errno::kFault;  // end of file
}

uint32_t Wasi::FdSeek(uint32_t fd, int64_t, uint32_t, uint32_t) {
  // Standard streams answer ESPIPE, as pipes do.
  return isStdio(fd) ? wasi_errno::kSpipe : wasi_errno::kBadf;
}

uint32_t Wasi::FdWrite(uint32_t fd, uint32_t iovs, uint32_t iovs_len, uint32_t nwritten_out) {
  if (fd != kStdout && fd != kStderr) return wasi_errno::kBadf;
  // With at most 1024 entries, the array checked next is at most 8192 bytes.
  if (iovs_len > kMaxIovecs) return wasi_errno::kInval;
  uint8_t* vec = span(iovs, uint64_t{iovs_len} * kIovecSize);
  if (vec == nullptr) return wasi_errno::kFault;
  uint64_t total = 0;
  for (uint32_t i = 0; i < iovs_len; ++i) {
    uint32_t buf, len;
    std::memcpy(&buf, vec + i * kIovecSize, 4);
    std::memcpy(&len, vec + i * kIovecSize + 4, 4);
    // Each buffer is checked on its own; a bad one returns EFAULT after the buffers before it have
    // already been written.
    const uint8_t* p = span(buf, len);
    if (p == nullptr) return wasi_errno::kFault;
    kernel_.WriteStdio(static_cast<int>(fd), std::string_view(reinterpret_cast<const char*>(p), len));
    total += len;
  }
  // Each length can be nearly 4 GiB, so their sum can pass 32 bits and is clamped before being
  // stored.
  if (total > UINT32_MAX) total = UINT32_MAX;
  return putU32(nwritten_out, static_cast<uint32_t>(total)) ? wasi_errno::kSuccess : wasi_errno::kFault;
}

uint32_t Wasi::PollOneoff(uint32_t, uint32_t, uint32_t, uint32_t) { return wasi_errno::kNosys; }

void Wasi::ProcExit(uint32_t code) {
  // Nothing is returned to the guest; the recorded trap is what ends the call.
  kernel_.SetTrap(Trap{Trap::Kind::kExit, "plugin exited with code " + std::to_string(code), code});
}

uint32_t Wasi::RandomGet(uint32_t buf, uint32_t len) {
  uint8_t* p = span(buf, len);
  if (p == nullptr) return wasi_errno::kFault;
  // A failure of the host's random source becomes EIO.
  return KernelRandom(p, len) ? wasi_errno::kSuccess : wasi_errno::kIo;
}

uint32_t Wasi::SchedYield() { return wasi_errno::kSuccess; }

}  // namespace ferrow::plugins
