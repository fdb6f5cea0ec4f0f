/*
 * WakeFd wraps a non-blocking eventfd that other threads make readable. WaitPipes copies the pipes
 * and then the wakes into one fixed pollfd array. It polls with whatever time is left and retries
 * on EINTR. ReadOrWake and WriteOrWake loop around it, doing one read or writing until all the
 * data is sent, and report a wake index or an errno.
 */
#include "base/pipe_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace ferrow {

namespace {
// The pipes of one child (input, output, error) and a few wakes.
constexpr size_t kMaxPolled = 8;
}  // namespace

WakeFd::WakeFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // On failure fd_ stays -1, so Signal and Drain do nothing.
  if (fd_ < 0) errno_ = errno;
}

WakeFd::~WakeFd() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeFd::Signal() const {
  if (fd_ < 0) return;
  uint64_t one = 1;
  ssize_t r = ::write(fd_, &one, sizeof one);
  (void)r;  // a full counter is readable all the same
}

void WakeFd::Drain() const {
  if (fd_ < 0) return;
  uint64_t v;
  // The descriptor is non-blocking, so the loop ends with EAGAIN once the counter is zero.
  while (::read(fd_, &v, sizeof v) > 0) {
  }
}

PipeWait WaitPipes(std::span<pollfd> pipes, std::span<const int> wakes, std::optional<SteadyClock::time_point> until) {
  const size_t n = pipes.size() + wakes.size();
  // The array on the stack holds kMaxPolled entries, so anything beyond that fails with EINVAL.
  if (n > kMaxPolled) return PipeWait{.error = EINVAL};
  pollfd fds[kMaxPolled];
  for (;;) {
    int timeout = -1;
    if (until) {
      // This is recomputed on each pass, so a retry after EINTR waits only the time left. A
      // deadline that has passed clamps to 0, which makes the poll non-blocking.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - SteadyClock::now()).count();
      timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
    }
    for (size_t i = 0; i < pipes.size(); ++i) fds[i] = {pipes[i].fd, pipes[i].events, 0};
    for (size_t i = 0; i < wakes.size(); ++i) fds[pipes.size() + i] = {wakes[i], POLLIN, 0};
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return PipeWait{.error = errno};
    }
    PipeWait w;
    for (size_t i = 0; i < pipes.size(); ++i) pipes[i].revents = fds[i].revents;
    // The first readable wake in the caller's order is reported, even when a pipe is ready too.
    for (size_t i = 0; i < wakes.size(); ++i) {
      if (fds[pipes.size() + i].revents != 0) {
        w.woken = static_cast<int>(i);
        break;
      }
    }
    w.timed_out = r == 0;
    return w;
  }
}

PipeIO ReadOrWake(int fd, char* buf, size_t n, std::initializer_list<int> wakes) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    PipeWait w = WaitPipes(std::span(&p, 1), std::span(wakes.begin(), wakes.size()));
    if (w.error != 0) return PipeIO{.error = w.error};
    // The wake is checked before the read, so a pipe that is ready cannot hide it.
    if (w.woken >= 0) return PipeIO{.woken = w.woken};
    ssize_t got = ::read(fd, buf, n);
    if (got > 0) return PipeIO{.bytes = static_cast<size_t>(got)};
    if (got == 0) return PipeIO{.eof = true};
    // EAGAIN after a readiness report goes back to polling.
    if (errno != EINTR && errno != EAGAIN) return PipeIO{.error = errno};
  }
}

PipeIO WriteOrWake(int fd, std::string_view data, std::initializer_list<int> wakes) {
  PipeIO io;
  while (io.bytes < data.size()) {
    ssize_t n = ::write(fd, data.data() + io.bytes, data.size() - io.bytes);
    if (n > 0) {
      io.bytes += static_cast<size_t>(n);
      continue;
    }
    // The write is tried before polling; the poll happens only when no bytes went out.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      io.error = errno;
      return io;
    }
    pollfd p{fd, POLLOUT, 0};
    PipeWait w = WaitPipes(std::span(&p, 1), std::span(wakes.begin(), wakes.size()));
    if (w.error != 0) {
      io.error = w.error;
      return io;
    }
    // io.bytes still counts what was written before the wake.
    if (w.woken >= 0) {
      io.woken = w.woken;
      return io;
    }
  }
  return io;
}

}  // namespace ferrow
