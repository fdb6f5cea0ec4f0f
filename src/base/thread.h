#pragma once
// Starting threads without exceptions. std::thread throws when the system
// refuses a thread (the process or user limit, or memory), and a throw out of
// a read loop, a callback or a destructor ends the runner. Every thread of
// the runner starts here instead, so a refusal is an error value the caller
// answers or logs.
//
// --- Interface ---
//   StartThread(body)               a running std::thread, or
//   StartThread<std::jthread>(body) a running jthread, or
//                                   kResourceExhausted "cannot start a thread: <reason>"
//   FailThreadStarts(allowed)       test seam: while it lives, the starts of
//                                   this process after `allowed` more fail as
//                                   the system's refusal would
//
// Thread-safety: StartThread is safe from any thread. One FailThreadStarts
// at a time; it is meant for a test's own thread.

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"

namespace ferrow {

Error ThreadStartError(int err);

namespace detail {
// False when a test has injected a refusal for this start.
bool TakeThreadStart();
}  // namespace detail

template <class Thread = std::thread, class F>
Result<Thread> StartThread(F&& body) {
  if (!detail::TakeThreadStart()) return Fail(ThreadStartError(EAGAIN));
  try {
    return Thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    return Fail(ThreadStartError(e.code().value()));
  }
}

class FailThreadStarts {
 public:
  explicit FailThreadStarts(int allowed = 0);
  ~FailThreadStarts();
  FailThreadStarts(const FailThreadStarts&) = delete;
  FailThreadStarts& operator=(const FailThreadStarts&) = delete;
};

}  // namespace ferrow
