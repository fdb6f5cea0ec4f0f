/*
 * Keeps a mutex-guarded list of task entries. spawn first reaps finished entries, then appends a
 * new one that its thread marks finished under the lock. wait swaps the list out and joins it
 * outside the lock.
 */
#include "base/task.h"

#include "base/thread.h"

namespace ferrow {

void TaskGroup::reap_locked(std::list<Task>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished) {
      auto next = std::next(it);
      out.splice(out.end(), tasks_, it);
      it = next;
    } else {
      ++it;
    }
  }
}

Status TaskGroup::spawn(std::function<void()> fn) {
  std::list<Task> done;
  Status started;
  {
    std::lock_guard<std::mutex> lk(mu_);
    reap_locked(done);
    tasks_.emplace_back();
    Task* t = &tasks_.back();
    // The new thread waits for this lock before it marks its entry.
    auto th = StartThread([this, t, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> lk2(mu_);
      t->finished = true;
    });
    if (th) {
      t->thread = std::move(*th);
    } else {
      tasks_.pop_back();
      started = Fail(th.error());
    }
  }
  // Joined after the lock is dropped, so other spawns and running tasks are not held up meanwhile.
  for (auto& t : done) t.thread.join();
  return started;
}

void TaskGroup::wait() {
  while (true) {
    std::list<Task> all;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (tasks_.empty()) return;
      // Tasks spawned while these are joined land in the emptied list and are taken by the next
      // round.
      all.swap(tasks_);
    }
    for (auto& t : all) t.thread.join();
  }
}

size_t TaskGroup::running() const {
  std::lock_guard<std::mutex> lk(mu_);
  size_t n = 0;
  for (const auto& t : tasks_)
    if (!t.finished) ++n;
  return n;
}

}  // namespace ferrow
