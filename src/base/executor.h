#pragma once
// Executor: a bounded pool of threads for tool requests, notices and the
// other work a peer can start. The pool grows on demand up to `max_threads`
// and shrinks back to `min_threads` when workers stay idle. Work that finds
// every thread busy at the cap, or that needs a thread the system refuses to
// start, is refused at once with an error: `Submit` never throws and never
// queues work that no thread will run, so a read loop can answer the peer
// instead of failing.
//
// --- Interface ---
//   Executor(name, options)   an empty pool; no thread starts before the first Submit
//   Submit(task)              runs `task` on a worker, or fails at once:
//                             kResourceExhausted "<name>: too many tasks running (limit N)"
//                             kResourceExhausted "<name>: cannot start a thread: <reason>"
//                             kClosed            "<name>: shutting down"
//   Close()                   refuses further work (running tasks go on)
//   WaitFor(d) / Wait()       waits for every submitted task to finish
//   Running()                 tasks running now
//   ~Executor()               Close, then Wait: no task outlives the pool
//
// Thread-safety: every operation is safe from any thread, Submit also from
// inside a task. Wait and the destructor must not run inside a task of the
// same pool (they would wait for themselves). A task must not throw; one
// that does is stopped at the pool's edge and the worker goes on.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"

namespace ferrow {

struct ExecutorOptions {
  size_t min_threads = 0;
  size_t max_threads = 256;
  // An idle worker above `min_threads` ends after this long.
  std::chrono::milliseconds idle_timeout{10000};
  // Starts one detached thread running `body`; false when the system refuses.
  // Replaceable for tests that need thread creation to fail.
  std::function<bool(std::function<void()> body)> start_thread;
};

class Executor {
 public:
  explicit Executor(std::string name, ExecutorOptions options = {});
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  [[nodiscard]] Status Submit(std::function<void()> task);
  void Close();
  // True when every task has finished within `d`.
  bool WaitFor(std::chrono::steady_clock::duration d);
  void Wait();
  size_t Running() const;
  size_t Threads() const;

 private:
  void Work();

  const std::string name_;
  ExecutorOptions opt_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // new work or closing
  std::condition_variable done_cv_;  // a task or a worker ended
  std::deque<std::function<void()>> queue_;  // never longer than the workers without a task
  size_t threads_ = 0;
  size_t idle_ = 0;
  size_t running_ = 0;
  bool closed_ = false;
};

}  // namespace ferrow
