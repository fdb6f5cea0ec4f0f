#pragma once
// The platform connection as the dispatcher sees it: a `net::Connection`
// (net/conn.h states its threading contract; tests put an in-memory one in
// its place), wrapped in `connWrapper`, which stamps the time of the last
// successful read or write.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/conn.h"

namespace ferrow::client {

// The link itself lives in the network package; the client names its pieces.
using net::Connection;
using net::Dial;
using net::DialOptions;
using net::kReadLimit;
using net::Message;
using net::MessageKind;

// Stamps the time of the last successful read or write.
class connWrapper {
 public:
  using Clock = SteadyClock;  // idle time must not jump with the wall clock
  explicit connWrapper(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}

  Status Write(const Context& ctx, MessageKind kind, std::string_view data) {
    auto st = conn_->Write(ctx, kind, data);
    if (st) touch();
    return st;
  }
  Result<Message> Read(const Context& ctx) { return *ReadUntil(ctx, std::nullopt); }
  // The next message; nullopt when `deadline` passed first.
  std::optional<Result<Message>> ReadUntil(const Context& ctx, std::optional<SteadyClock::time_point> deadline) {
    auto m = conn_->ReadUntil(ctx, deadline);
    if (m && *m) touch();
    return m;
  }
  bool IsIdle(std::chrono::nanoseconds d) const {
    int64_t last = lastActivity_.load(std::memory_order_acquire);
    if (last == 0) return true;
    return NowNanos() - last >= d.count();
  }
  int64_t lastActivity() const { return lastActivity_.load(std::memory_order_acquire); }
  Connection& conn() { return *conn_; }
  // For a message taken from the link without a Read (SetFastPath).
  void touch() { lastActivity_.store(NowNanos(), std::memory_order_release); }

 private:
  static int64_t NowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }

  std::shared_ptr<Connection> conn_;
  std::atomic<int64_t> lastActivity_{0};
};

}  // namespace ferrow::client
