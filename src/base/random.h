#pragma once
// Bytes from the kernel's random generator (getrandom(2)): no set-up, no
// state of our own, retried across signals.
//
//   if (!KernelRandom(buf, n)) ...   the kernel gave none: pick another
//                                    source or fail, never go on unseeded

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace ferrow {

// Fills `buf[0, n)`; false when the kernel refuses (an old kernel, a
// seccomp filter).
inline bool KernelRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace ferrow
