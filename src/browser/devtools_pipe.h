#pragma once
// The launched browser's DevTools link: two pipes, never a port. The browser
// reads commands on its descriptor 3 and writes answers and events on its
// descriptor 4 (Chromium's --remote-debugging-pipe), each message one JSON
// text ended by a NUL byte. Only the runner holds the other ends (opened
// close-on-exec, handed to no other child), so nothing else on the machine
// can reach the browser's DevTools.
//
// --- Interface ---
//   DevToolsPipe::Open()     makes both pipes
//   pipe->ChildFds()         for ProcessOptions::pass_fds
//   pipe->CloseChildEnds()   once the browser has started (or failed to):
//                            the browser's exit is then seen as the end of
//                            the stream
//   Write / ReadUntil / Close as for any link (net::Connection)
//
// A message the browser sends may be at most `read_limit` bytes; a longer
// one breaks the link (the manager then relaunches the browser), so what the
// browser writes never grows the runner's memory beyond that bound.
//
// Thread rules: `Write` is safe from any number of threads (messages are
// written whole, one after the other); `ReadUntil` is for one reader at a
// time. `Close` is safe from any thread: it wakes a waiting reader and
// writer, and closes the command pipe, which ends a browser that still
// reads it. The descriptors are closed when the last reference is dropped.
// After a failure the link is broken for good: every later call fails.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/pipe_wait.h"
#include "browser/devtools_ws.h"

namespace ferrow::browser {

// The browser's numbers for the two pipes.
inline constexpr int kPipeCommandFd = 3;
inline constexpr int kPipeAnswerFd = 4;

class DevToolsPipe : public WSConnection {
 public:
  static Result<std::shared_ptr<DevToolsPipe>> Open(uint64_t read_limit = kDevToolsReadLimit);
  ~DevToolsPipe() override;

  std::vector<std::pair<int, int>> ChildFds() const;
  void CloseChildEnds();

  Status Write(const Context& ctx, net::MessageKind kind, std::string_view data) override;
  std::optional<Result<net::Message>> ReadUntil(const Context& ctx,
                                                std::optional<SteadyClock::time_point> deadline) override;
  void PingAsync(std::function<void(Status)> done) override { done(Status()); }
  Status Close(int code, std::string_view reason) override;

 private:
  DevToolsPipe() = default;
  Status broken() const;
  void breakWith(Error e);

  uint64_t limit_ = kDevToolsReadLimit;
  int in_ = -1;        // answers and events from the browser (non-blocking)
  int out_ = -1;       // commands to the browser (non-blocking); guarded by writeMu_
  int child_cmd_ = -1, child_ans_ = -1;  // the browser's ends until CloseChildEnds
  WakeFd closed_;      // readable once Close ran
  WakeFd readWake_;    // the reader's context ended
  WakeFd writeWake_;   // a writer's context ended; guarded by writeMu_
  std::mutex writeMu_;
  mutable std::mutex mu_;        // guards broken_ and the child ends
  std::optional<Error> broken_;
  // The reader's: bytes read, of which [start_, ...) are not yet handed out;
  // scanned_ marks how far a NUL has been looked for.
  std::string buf_;
  size_t start_ = 0, scanned_ = 0;
};

}  // namespace ferrow::browser
