/*
 * Serves as a client::Connection for tests: Write appends each message to written_ and wakes
 * waiters on cv_, ReadUntil hands out messages a test queued with push, and Close marks the
 * connection closed and keeps its code. One mutex guards the inbox, the written list, the closed
 * flag and the close code. wait_written and wait_count block on the condition variable until the
 * written messages satisfy a predicate. After Close, Write fails, and ReadUntil fails only once
 * the inbox is drained, so messages pushed before closing are still read.
 */
#pragma once
// An in-memory platform connection: records every message the runner writes
// and lets a test wait for them. Reads block until `push` or `close`.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/conn.h"
#include "support/eventually.h"

namespace ferrow::testing {

class MemoryConnection : public client::Connection {
 public:
  Status Write(const Context& ctx, client::MessageKind kind, std::string_view data) override {
    // A finished context fails before the lock is taken, so nothing is recorded.
    if (ctx.done()) return Fail(ctx.err());
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return Fail(Error(ErrorKind::kClosed, "use of closed network connection"));
    written_.push_back(client::Message{kind, std::string(data)});
    cv_.notify_all();
    return {};
  }
  std::optional<Result<client::Message>> ReadUntil(
      const Context& ctx, std::optional<std::chrono::steady_clock::time_point> deadline) override {
    std::unique_lock<std::mutex> lk(mu_);
    // The lock is released while waiting so push and Close can run; push does not signal cv_, so
    // the loop polls, checking the context every 5 ms.
    while (inbox_.empty() && !closed_) {
      lk.unlock();
      // A passed deadline gives nullopt, meaning no message yet, which callers can tell apart from
      // an error result.
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return std::nullopt;
      if (ctx.wait_for(std::chrono::milliseconds(5))) return Result<client::Message>(Fail(ctx.err()));
      lk.lock();
    }
    // Reached only when the connection is closed with nothing queued.
    if (inbox_.empty()) return Result<client::Message>(Fail(Error(ErrorKind::kClosed, "connection closed")));
    auto m = std::move(inbox_.front());
    inbox_.pop_front();
    return Result<client::Message>(std::move(m));
  }
  void PingAsync(std::function<void(Status)> done) override { done(Status()); }
  Status Close(int code, std::string_view) override {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    close_code_ = code;
    cv_.notify_all();
    return {};
  }

  void push(client::Message m) {
    std::lock_guard<std::mutex> lk(mu_);
    inbox_.push_back(std::move(m));
  }
  std::vector<client::Message> written() const {
    std::lock_guard<std::mutex> lk(mu_);
    return written_;
  }
  // Waits until `pred` holds for the written messages or the time is up.
  bool wait_written(const std::function<bool(const std::vector<client::Message>&)>& pred,
                    std::chrono::milliseconds limit = kEventuallyLimit) const {
    std::unique_lock<std::mutex> lk(mu_);
    // Write and Close notify cv_, so the predicate is checked again after each written message or
    // a close; false means the limit passed first.
    return cv_.wait_for(lk, limit, [&] { return pred(written_); });
  }
  bool wait_count(size_t n, std::chrono::milliseconds limit = kEventuallyLimit) const {
    return wait_written([n](const auto& w) { return w.size() >= n; }, limit);
  }
  int close_code() const {
    std::lock_guard<std::mutex> lk(mu_);
    return close_code_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<client::Message> inbox_;
  std::vector<client::Message> written_;
  bool closed_ = false;
  int close_code_ = 0;
};

}  // namespace ferrow::testing
