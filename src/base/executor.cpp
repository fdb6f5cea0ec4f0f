#include "base/executor.h"

#include "base/thread.h"

namespace ferrow {

namespace {
bool StartDetached(std::function<void()> body) {
  auto t = StartThread(std::move(body));
  if (!t) return false;
  t->detach();
  return true;
}
}  // namespace

Executor::Executor(std::string name, ExecutorOptions options) : name_(std::move(name)), opt_(std::move(options)) {
  if (!opt_.start_thread) opt_.start_thread = StartDetached;
  if (opt_.max_threads == 0) opt_.max_threads = 1;
}

Executor::~Executor() {
  Close();
  std::unique_lock<std::mutex> lk(mu_);
  // Workers leave once closed and out of work; the last one notifies with
  // the lock held, so the pool may go as soon as this wait returns.
  done_cv_.wait(lk, [&] { return threads_ == 0; });
}

Status Executor::Submit(std::function<void()> task) {
  std::unique_lock<std::mutex> lk(mu_);
  if (closed_) return Fail(Error(ErrorKind::kClosed, name_ + ": shutting down"));
  // Workers not running a task (idle, or just done with one) take queued
  // work before they can leave.
  if (threads_ - running_ > queue_.size()) {
    queue_.push_back(std::move(task));
    work_cv_.notify_one();
    return {};
  }
  if (threads_ >= opt_.max_threads) {
    return Fail(Error(ErrorKind::kResourceExhausted,
                      fmt::format("{}: too many tasks running (limit {})", name_, opt_.max_threads)));
  }
  // The new worker starts with this task in hand, so nothing is queued
  // without a thread to run it.
  ++threads_;
  ++running_;
  lk.unlock();
  auto first = std::make_shared<std::function<void()>>(std::move(task));
  bool started = opt_.start_thread([this, first] {
    try {
      (*first)();
    } catch (...) {
    }
    *first = nullptr;
    {
      std::lock_guard<std::mutex> l(mu_);
      --running_;
      done_cv_.notify_all();
    }
    Work();
  });
  if (started) return {};
  lk.lock();
  --threads_;
  --running_;
  done_cv_.notify_all();
  return Fail(Wrap(ThreadStartError(EAGAIN), name_));
}

void Executor::Work() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lk.unlock();
      try {
        task();
      } catch (...) {
      }
      task = nullptr;
      lk.lock();
      --running_;
      done_cv_.notify_all();
      continue;
    }
    if (closed_) break;
    ++idle_;
    bool woke = work_cv_.wait_for(lk, opt_.idle_timeout, [&] { return closed_ || !queue_.empty(); });
    --idle_;
    if (!woke && queue_.empty() && threads_ > opt_.min_threads) break;
  }
  --threads_;
  done_cv_.notify_all();
}

void Executor::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  work_cv_.notify_all();
}

bool Executor::WaitFor(std::chrono::steady_clock::duration d) {
  std::unique_lock<std::mutex> lk(mu_);
  return done_cv_.wait_for(lk, d, [&] { return running_ == 0 && queue_.empty(); });
}

void Executor::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  done_cv_.wait(lk, [&] { return running_ == 0 && queue_.empty(); });
}

size_t Executor::Running() const {
  std::lock_guard<std::mutex> lk(mu_);
  return running_;
}

size_t Executor::Threads() const {
  std::lock_guard<std::mutex> lk(mu_);
  return threads_;
}

}  // namespace ferrow
