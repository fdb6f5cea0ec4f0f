#pragma once
// TaskGroup: threads owned by their starter. `spawn` starts a task; the
// destructor (or `wait`) joins every task still running, so nothing outlives
// its owner. Finished tasks are reaped on the next spawn. A task the system
// gives no thread is not kept: `spawn` returns the error (StartThread).
//
// Thread-safety: `spawn` and `wait` are safe from any thread, including from
// inside a task of the same group (`wait` from inside a task would deadlock and
// is refused by design: only the owner waits).

#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace ferrow {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { wait(); }

  [[nodiscard]] Status spawn(std::function<void()> fn);
  // Joins every task, including those spawned while waiting.
  void wait();
  size_t running() const;

 private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };
  void reap_locked(std::list<Task>& out);

  mutable std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace ferrow
