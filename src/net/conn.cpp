// The blocking facade over `WebSocket`: a bounded inbox filled on the network
// thread, and one-shot results that a caller waits for on its Context.

#include "net/conn.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace ferrow::net {
namespace {

// One result handed from the network thread to a blocked caller. A caller
// whose context ends first abandons it; the network side then sees (from
// `abandoned`) that nobody will take the result.
class Pending {
 public:
  void offer(Status r) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (abandoned_ || res_) return;
      res_.emplace(std::move(r));
    }
    cv_.notify_all();
  }
  bool abandoned() const {
    std::lock_guard<std::mutex> lk(mu_);
    return abandoned_;
  }
  // The result, or nullopt when `ctx` ended or `deadline` passed first (the
  // result is then abandoned).
  static std::optional<Status> wait(const std::shared_ptr<Pending>& p, const Context& ctx,
                                    std::optional<SteadyClock::time_point> deadline = std::nullopt) {
    auto reg = ctx.on_cancel([p] {
      std::lock_guard<std::mutex> lk(p->mu_);
      p->cv_.notify_all();
    });
    std::unique_lock<std::mutex> lk(p->mu_);
    auto ready = [&] { return p->res_.has_value() || ctx.done(); };
    if (deadline) {
      p->cv_.wait_until(lk, *deadline, ready);
    } else {
      p->cv_.wait(lk, ready);
    }
    if (p->res_) return std::move(*p->res_);
    p->abandoned_ = true;
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> res_;
  bool abandoned_ = false;
};

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Message> q;
  size_t bytes = 0;
  bool paused = false;
  std::optional<Error> ended;
  int waiting = 0;  // readers blocked with nothing queued
  Connection::FastPath fast;

  // On the network thread; false pauses the reading.
  bool push(Message m) {
    bool more;
    {
      std::lock_guard<std::mutex> lk(mu);
      // Held under `mu`, so clearing it waits for a running call.
      if (fast && waiting > 0 && q.empty() && fast(m)) return true;
      bytes += m.data.size();
      q.push_back(std::move(m));
      more = q.size() < kInboxMessages && bytes < kInboxBytes;
      paused = !more;
    }
    cv.notify_all();
    return more;
  }
  void end(const Error& e) {
    {
      std::lock_guard<std::mutex> lk(mu);
      ended = e;
    }
    cv.notify_all();
  }
  void wake() {
    std::lock_guard<std::mutex> lk(mu);
    cv.notify_all();
  }
};

class WsConnection final : public Connection {
 public:
  WsConnection(std::shared_ptr<Inbox> in, std::shared_ptr<WebSocket> ws, std::chrono::milliseconds close_timeout)
      : in_(std::move(in)), ws_(std::move(ws)), close_timeout_(close_timeout) {}

  Status Write(const Context& ctx, MessageKind kind, std::string_view data) override {
    if (ctx.done()) return Fail(ctx.err());
    auto p = std::make_shared<Pending>();
    ws_->Send(
        kind, std::string(data), [p](Status s) { p->offer(std::move(s)); }, [p] { return !p->abandoned(); });
    auto r = Pending::wait(p, ctx);
    if (!r) return Fail(ctx.err());
    return std::move(*r);
  }

  std::optional<Result<Message>> ReadUntil(const Context& ctx,
                                           std::optional<SteadyClock::time_point> deadline) override {
    if (ctx.done()) return Result<Message>(Fail(ctx.err()));
    auto in = in_;
    auto reg = ctx.on_cancel([in] { in->wake(); });
    std::unique_lock<std::mutex> lk(in->mu);
    auto ready = [&] { return !in->q.empty() || in->ended.has_value() || ctx.done(); };
    ++in->waiting;
    bool got = true;
    if (deadline) {
      got = in->cv.wait_until(lk, *deadline, ready);
    } else {
      in->cv.wait(lk, ready);
    }
    --in->waiting;
    if (!got) return std::nullopt;
    if (ctx.done()) return Result<Message>(Fail(ctx.err()));
    if (in->q.empty()) return Result<Message>(Fail(*in->ended));
    Message m = std::move(in->q.front());
    in->q.pop_front();
    in->bytes -= m.data.size();
    bool resume = in->paused && in->q.size() <= kInboxMessages / 2 && in->bytes <= kInboxBytes / 2;
    if (resume) in->paused = false;
    lk.unlock();
    if (resume) ws_->Resume();
    return Result<Message>(std::move(m));
  }

  void PingAsync(std::function<void(Status)> done) override { ws_->Ping(std::move(done)); }

  void SetFastPath(FastPath take) override {
    FastPath old;
    std::lock_guard<std::mutex> lk(in_->mu);
    old = std::move(in_->fast);
    in_->fast = std::move(take);
  }

  Status Close(int code, std::string_view reason) override {
    auto p = std::make_shared<Pending>();
    ws_->Close(code, std::string(reason), [p](Status s) { p->offer(std::move(s)); });
    // The link bounds the close handshake itself; this is the backstop.
    auto r = Pending::wait(p, Context::Background(), SteadyClock::now() + close_timeout_ + std::chrono::seconds(1));
    if (!r) {
      ws_->Abort();
      return Fail(Error(ErrorKind::kTimeout, "close: i/o timeout"));
    }
    return std::move(*r);
  }

  std::string Subprotocol() const override { return ws_->Subprotocol(); }

 private:
  std::shared_ptr<Inbox> in_;
  std::shared_ptr<WebSocket> ws_;
  std::chrono::milliseconds close_timeout_;
};

}  // namespace

Status Connection::Ping(const Context& ctx) {
  if (ctx.done()) return Fail(ctx.err());
  auto p = std::make_shared<Pending>();
  PingAsync([p](Status s) { p->offer(std::move(s)); });
  auto r = Pending::wait(p, ctx);
  if (!r) return Fail(ctx.err());
  return std::move(*r);
}

Result<std::shared_ptr<Connection>> Dial(const Context& ctx, const std::string& url, const DialOptions& opts) {
  auto in = std::make_shared<Inbox>();
  WebSocket::Events ev;
  ev.on_message = [in](Message m) { return in->push(std::move(m)); };
  ev.on_end = [in](const Error& e) { in->end(e); };
  auto p = std::make_shared<Pending>();
  auto ws = WebSocket::Dial(url, opts, std::move(ev), [p](Status s) { p->offer(std::move(s)); });
  if (!ws) return Fail(ws.error());
  auto r = Pending::wait(p, ctx);
  // A context that ended wins, also over a handshake that finished meanwhile.
  if (!r || ctx.done()) {
    (*ws)->Abort();
    return Fail(ctx.err());
  }
  if (!*r) return Fail(r->error());
  return std::shared_ptr<Connection>(std::make_shared<WsConnection>(std::move(in), std::move(*ws), opts.close_timeout));
}

}  // namespace ferrow::net
