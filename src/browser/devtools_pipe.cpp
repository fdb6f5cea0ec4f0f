#include "browser/devtools_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ferrow::browser {

namespace {

// One read takes at most this much; a pipe of this size lets a large
// answer (a screenshot) through in few wake-ups.
constexpr size_t kReadChunk = 1 << 20;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Error PipeClosed() { return Error(ErrorKind::kClosed, "DevTools pipe closed"); }

}  // namespace

Result<std::shared_ptr<DevToolsPipe>> DevToolsPipe::Open(uint64_t read_limit) {
  std::shared_ptr<DevToolsPipe> p(new DevToolsPipe());
  p->limit_ = read_limit;
  int cmd[2], ans[2];
  if (::pipe2(cmd, O_CLOEXEC) != 0) return Fail(Wrap(Errno(errno), "DevTools pipe"));
  if (::pipe2(ans, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(cmd[0]);
    ::close(cmd[1]);
    return Fail(Wrap(Errno(e), "DevTools pipe"));
  }
  p->child_cmd_ = cmd[0];
  p->out_ = cmd[1];
  p->in_ = ans[0];
  p->child_ans_ = ans[1];
  for (int fd : {p->in_, p->out_}) {
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return Fail(Wrap(Errno(errno), "DevTools pipe"));
    // Best effort: a larger pipe only saves wake-ups.
    (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kReadChunk));
  }
  for (const WakeFd* w : {&p->closed_, &p->readWake_, &p->writeWake_}) {
    if (w->fd() < 0) return Fail(Wrap(Errno(w->error()), "DevTools pipe"));
  }
  return p;
}

DevToolsPipe::~DevToolsPipe() {
  CloseFd(in_);
  CloseFd(out_);
  CloseFd(child_cmd_);
  CloseFd(child_ans_);
}

std::vector<std::pair<int, int>> DevToolsPipe::ChildFds() const {
  std::lock_guard lk(mu_);
  return {{child_cmd_, kPipeCommandFd}, {child_ans_, kPipeAnswerFd}};
}

void DevToolsPipe::CloseChildEnds() {
  std::lock_guard lk(mu_);
  CloseFd(child_cmd_);
  CloseFd(child_ans_);
}

Status DevToolsPipe::broken() const {
  std::lock_guard lk(mu_);
  if (broken_) return Fail(*broken_);
  return {};
}

void DevToolsPipe::breakWith(Error e) {
  std::lock_guard lk(mu_);
  if (!broken_) broken_ = std::move(e);
}

Status DevToolsPipe::Write(const Context& ctx, net::MessageKind, std::string_view data) {
  if (ctx.done()) return Fail(ctx.err());
  // The NUL ends a message: one inside would cut it in two. Our writers
  // escape it in every JSON text they make.
  if (data.find('\0') != std::string_view::npos) {
    return Fail(Error(ErrorKind::kInvalidArgument, "a DevTools message must not hold a NUL byte"));
  }
  std::lock_guard lk(writeMu_);
  if (auto st = broken(); !st) return st;
  if (out_ < 0) return Fail(PipeClosed());
  writeWake_.Drain();
  const WakeFd& wake = writeWake_;
  auto reg = ctx.on_cancel([&wake] { wake.Signal(); });
  size_t sent = 0;
  for (std::string_view part : {data, std::string_view("\0", 1)}) {
    PipeIO io = WriteOrWake(out_, part, {closed_.fd(), writeWake_.fd()});
    sent += io.bytes;
    if (io.woken < 0 && io.error == 0) continue;
    Error e = io.woken == 0   ? PipeClosed()
              : io.woken == 1 ? ctx.err()
                              : Wrap(Errno(io.error), "failed to write to the DevTools pipe");
    // Half a message on the pipe leaves the browser reading garbage: the
    // link cannot go on after it.
    if (sent > 0 && io.woken == 1) {
      breakWith(Error(ErrorKind::kClosed, "DevTools pipe broken: a command was cut off (" + e.message() + ")"));
    } else if (io.woken != 1) {
      breakWith(e);
    }
    return Fail(e);
  }
  return {};
}

std::optional<Result<net::Message>> DevToolsPipe::ReadUntil(const Context& ctx,
                                                           std::optional<SteadyClock::time_point> deadline) {
  using R = Result<net::Message>;
  if (ctx.done()) return R(Fail(ctx.err()));
  readWake_.Drain();
  const WakeFd& wake = readWake_;
  auto reg = ctx.on_cancel([&wake] { wake.Signal(); });
  for (;;) {
    // Messages that arrived before a failure are still handed out first.
    size_t nul = buf_.find('\0', scanned_);
    if (nul != std::string::npos) {
      net::Message m{net::MessageKind::kText, buf_.substr(start_, nul - start_)};
      start_ = scanned_ = nul + 1;
      // Drop what was handed out once it is most of the buffer: the copying
      // stays linear in what the browser sends.
      if (start_ > buf_.size() / 2) {
        buf_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
      }
      return R(std::move(m));
    }
    scanned_ = buf_.size();
    if (auto st = broken(); !st) return R(Fail(st.error()));
    if (buf_.size() - start_ > limit_) {
      breakWith(Error(ErrorKind::kResourceExhausted,
                      fmt::format("DevTools message larger than the read limit of {} bytes", limit_)));
      buf_.clear();
      start_ = scanned_ = 0;
      continue;
    }
    pollfd fd{in_, POLLIN, 0};
    const int wakes[] = {closed_.fd(), readWake_.fd()};
    PipeWait w = WaitPipes(std::span(&fd, 1), wakes, deadline);
    if (w.woken == 0) return R(Fail(PipeClosed()));
    if (w.woken == 1) return R(Fail(ctx.err()));
    if (w.timed_out) return std::nullopt;
    if (w.error != 0) {
      breakWith(Wrap(Errno(w.error), "failed to read the DevTools pipe"));
      continue;
    }
    size_t room = std::min<size_t>(kReadChunk, limit_ + 1 - (buf_.size() - start_));
    size_t old = buf_.size();
    buf_.resize(old + room);
    ssize_t n = ::read(in_, buf_.data() + old, room);
    buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // The browser has ended (or closed its end): every message before the
    // end has been handed out already.
    breakWith(n == 0 ? Error(ErrorKind::kClosed, "DevTools pipe closed by the browser")
                     : Wrap(Errno(errno), "failed to read the DevTools pipe"));
  }
}

Status DevToolsPipe::Close(int, std::string_view) {
  breakWith(PipeClosed());
  closed_.Signal();
  // A writer woken by the signal lets go of the lock; closing the command
  // pipe then tells a browser that still reads it that the link is over.
  std::lock_guard lk(writeMu_);
  CloseFd(out_);
  return {};
}

}  // namespace ferrow::browser
