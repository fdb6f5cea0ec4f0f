#pragma once
// The platform connection as the dispatcher sees it. The real WebSocket
// implements `Connection`; tests use an in-memory one.
//
// Thread rule: `Write` is called from many tasks at once and must send whole
// messages without interleaving; `Read` is called from one reader task.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace ferrow::client {

enum class MessageKind { kText, kBinary };

struct Message {
  MessageKind kind = MessageKind::kBinary;
  std::string data;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Fails at once when `ctx` is done; otherwise waits for the write within it.
  virtual Status Write(const Context& ctx, MessageKind kind, std::string_view data) = 0;
  virtual Result<Message> Read(const Context& ctx) = 0;
  // Sends a ping and waits for its pong within `ctx`.
  virtual Status Ping(const Context& ctx) = 0;
  virtual Status Close(int code, std::string_view reason) = 0;
  // The subprotocol the server chose ("" when none).
  virtual std::string Subprotocol() const { return ""; }
};

// Stamps the time of the last successful read or write.
class connWrapper {
 public:
  using Clock = std::chrono::system_clock;
  explicit connWrapper(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}

  Status Write(const Context& ctx, MessageKind kind, std::string_view data) {
    auto st = conn_->Write(ctx, kind, data);
    if (st) touch();
    return st;
  }
  Result<Message> Read(const Context& ctx) {
    auto m = conn_->Read(ctx);
    if (m) touch();
    return m;
  }
  bool IsIdle(std::chrono::nanoseconds d) const {
    int64_t last = lastActivity_.load(std::memory_order_acquire);
    if (last == 0) return true;
    return NowNanos() - last >= d.count();
  }
  int64_t lastActivity() const { return lastActivity_.load(std::memory_order_acquire); }
  Connection& conn() { return *conn_; }

 private:
  static int64_t NowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }
  void touch() { lastActivity_.store(NowNanos(), std::memory_order_release); }

  std::shared_ptr<Connection> conn_;
  std::atomic<int64_t> lastActivity_{0};
};

}  // namespace ferrow::client
