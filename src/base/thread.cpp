#include "base/thread.h"

#include "base/gotext.h"

namespace ferrow {
namespace {
// Starts still allowed before injected refusals; negative: none injected.
std::atomic<long> g_allowed{-1};
}  // namespace

Error ThreadStartError(int err) {
  return Error(ErrorKind::kResourceExhausted, "cannot start a thread: " + gotext::ErrnoText(err));
}

namespace detail {
bool TakeThreadStart() {
  long n = g_allowed.load(std::memory_order_relaxed);
  while (n > 0 && !g_allowed.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
  return n != 0;
}
}  // namespace detail

FailThreadStarts::FailThreadStarts(int allowed) { g_allowed = allowed; }
FailThreadStarts::~FailThreadStarts() { g_allowed = -1; }

}  // namespace ferrow
