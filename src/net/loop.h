#pragma once
// The network loop: one event loop on one network thread, shared by every
// socket of the process (platform link, mission room, and the links built on
// top of it).
//
// --- Interface ---
//   Loop::Shared()    the process's loop; the first call starts its thread
//                     (an error when the system refuses it; a later call
//                     tries again)
//   loop.Post(fn)     runs `fn` on the network thread, after everything
//                     posted before it
//   loop.OnLoop()     whether the caller is the network thread
//
// Threading contract:
//   - `Shared` and `Post` are safe cross thread.
//   - Everything posted, and every completion of the sockets on the loop, runs
//     on the one network thread, one handler at a time. A handler must never
//     block or wait for another thread: it would hold up every socket.
//   - The thread starts on first use, never before. Start-up applies the
//     process sandbox while it is still single-threaded, so nothing may touch
//     the loop before that point.
//   - The loop lives while anyone holds it: each connection keeps its loop,
//     and the process-wide reference is dropped at exit, when the thread is
//     stopped and joined.

#include <functional>
#include <memory>

#include "base/error.h"

namespace ferrow::net {

class Loop {
 public:
  static Result<std::shared_ptr<Loop>> Shared();

  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void Post(std::function<void()> fn);
  bool OnLoop() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  Loop();
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferrow::net
