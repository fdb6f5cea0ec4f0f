#pragma once
// Waits on a child's pipes that another thread may end: a cancel, a close or
// a replaced child makes a wake descriptor readable, and every wait that
// polls it returns.
//
// --- Interface ---
//   WakeFd w;  w.Signal() / w.Drain()     an eventfd; readable from Signal
//                                         until Drain
//   WaitPipes(pipes, wakes, until)        one poll of the pipes and the wakes
//   ReadOrWake(fd, buf, n, {wakes...})    one read, once bytes are there
//   WriteOrWake(fd, data, {wakes...})     all of `data` to a non-blocking fd
//
// A readable wake wins over a pipe that is ready at the same moment: once a
// wait is told to end, it ends, whatever the child keeps sending. Among the
// wakes the first readable one in the caller's order is reported, so a
// caller ranks its reasons (a cancel before a close, or the reverse). EINTR
// never ends a wait.
//
// Thread rules: Signal is safe from any thread (a cancel callback included)
// and never blocks; the waits are for the thread that owns the pipes.

#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "base/context.h"

struct pollfd;

namespace ferrow {

class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  // -1 when the descriptor could not be made (`error()` says why); waits
  // then simply never wake on it.
  int fd() const { return fd_; }
  int error() const { return errno_; }
  void Signal() const;
  // Makes it unreadable again, for the next wait.
  void Drain() const;

 private:
  int fd_ = -1;
  int errno_ = 0;
};

struct PipeWait {
  int woken = -1;          // index in `wakes` of the first readable one, else -1
  bool timed_out = false;  // `until` passed with nothing ready
  int error = 0;           // errno of a failed poll
};
// Polls `pipes` (their revents are filled in) together with `wakes` until
// one is ready or `until` passes (never without it).
PipeWait WaitPipes(std::span<pollfd> pipes, std::span<const int> wakes,
                   std::optional<SteadyClock::time_point> until = std::nullopt);

struct PipeIO {
  size_t bytes = 0;  // bytes read or written
  int woken = -1;    // index in `wakes` of the wake that ended it, else -1
  bool eof = false;  // a read found the end of the stream
  int error = 0;     // errno of the poll, read or write that failed
};
// Reads at most `n` bytes once there are any (EAGAIN and EINTR wait again).
PipeIO ReadOrWake(int fd, char* buf, size_t n, std::initializer_list<int> wakes);
// Writes all of `data` to `fd` (non-blocking), waiting for room as needed.
PipeIO WriteOrWake(int fd, std::string_view data, std::initializer_list<int> wakes);

}  // namespace ferrow
