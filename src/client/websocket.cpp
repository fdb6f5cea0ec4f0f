// The Beast WebSocket client behind `Dial`. This is the one translation unit
// of the client package that includes Beast, to keep compile times down.

#include "client/websocket.h"

#include <openssl/ssl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace ferrow::client {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// One result handed from the network thread to a blocked caller. A caller
// whose context ends first abandons it; the network side then learns (from
// `offer` returning false) that nobody will take the result.
template <class T>
class Pending : public std::enable_shared_from_this<Pending<T>> {
 public:
  bool offer(Result<T> r) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (abandoned_ || res_) return false;
      res_.emplace(std::move(r));
    }
    cv_.notify_all();
    return true;
  }
  bool abandoned() const {
    std::lock_guard<std::mutex> lk(mu_);
    return abandoned_;
  }
  // The result, or nullopt when `ctx` ended first (the result is then abandoned).
  std::optional<Result<T>> wait(const Context& ctx) {
    auto self = this->shared_from_this();
    auto reg = ctx.on_cancel([self] {
      std::lock_guard<std::mutex> lk(self->mu_);
      self->cv_.notify_all();
    });
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return res_.has_value() || ctx.done(); });
    if (res_) return std::move(*res_);
    abandoned_ = true;
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<T>> res_;
  bool abandoned_ = false;
};

using Done = Pending<std::monostate>;
Result<std::monostate> Ok() { return std::monostate{}; }

std::string CloseText(const websocket::close_reason& cr) {
  std::string s = fmt::format("websocket: close {}", static_cast<int>(cr.code));
  switch (static_cast<int>(cr.code)) {
    case 1000: s += " (normal)"; break;
    case 1001: s += " (going away)"; break;
    case 1005: s += " (no status)"; break;
    case 1006: s += " (abnormal closure)"; break;
    default: break;
  }
  if (!cr.reason.empty()) s.append(": ").append(cr.reason.data(), cr.reason.size());
  return s;
}

Error NetError(std::string_view op, const beast::error_code& ec) {
  if (ec == beast::error::timeout) return Error(ErrorKind::kTimeout, fmt::format("{}: i/o timeout", op));
  return Error(ErrorKind::kClosed, fmt::format("{}: {}", op, ec.message()));
}

struct Target {
  bool tls = false;
  std::string host;         // for resolving and the certificate check
  std::string port;
  std::string host_header;  // host[:port] as written
  std::string target;       // path and query
};

Result<Target> ParseTarget(const std::string& url) {
  auto r = boost::urls::parse_uri(url);
  if (!r) return Failf("invalid address {}: {}", url, r.error().message());
  const auto& u = *r;
  Target t;
  std::string scheme(u.scheme());
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return Failf("unsupported address scheme {:?}", scheme);
  }
  if (u.host_type() == boost::urls::host_type::ipv6) {
    t.host = u.host_ipv6_address().to_string();
  } else {
    t.host = u.host();
  }
  if (t.host.empty()) return Failf("address {} has no host", url);
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.target.append("?").append(u.encoded_query());
  return t;
}

// The per-connection state, touched only on the strand.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  virtual void start_dial(Target t, DialOptions opts, std::shared_ptr<Done> done) = 0;
  virtual void start_write(MessageKind kind, std::string data, std::shared_ptr<Done> done) = 0;
  virtual void start_read(std::shared_ptr<Pending<Message>> p) = 0;
  virtual void start_ping(std::shared_ptr<Done> done) = 0;
  virtual void start_close(int code, std::string reason, std::shared_ptr<Done> done) = 0;
  virtual void teardown() = 0;
  std::string subprotocol;  // written before Dial returns, read after
};

template <class WS>
class Session final : public SessionBase {
 public:
  static constexpr bool kTLS = !std::is_same_v<WS, websocket::stream<beast::tcp_stream>>;

  Session(net::io_context& ioc, std::unique_ptr<ssl::context> tls)
      : strand_(net::make_strand(ioc)), resolver_(strand_), tls_(std::move(tls)), ws_(make_ws()) {}

  void start_dial(Target t, DialOptions opts, std::shared_ptr<Done> done) override {
    target_ = std::move(t);
    opts_ = std::move(opts);
    dial_done_ = std::move(done);
    beast::get_lowest_layer(ws_).expires_after(opts_.handshake_timeout);
    resolver_.async_resolve(target_.host, target_.port,
                            [self = self()](const beast::error_code& ec, tcp::resolver::results_type res) {
                              self->on_resolve(ec, std::move(res));
                            });
  }

  void start_write(MessageKind kind, std::string data, std::shared_ptr<Done> done) override {
    if (broken_) {
      done->offer(Fail(*broken_));
      return;
    }
    if (closing_) {
      done->offer(Fail(Error(ErrorKind::kClosed, "websocket: close sent")));
      return;
    }
    writes_.push_back(WriteOp{kind, std::move(data), std::move(done)});
    if (writes_.size() == 1) do_write();
  }

  void start_read(std::shared_ptr<Pending<Message>> p) override {
    if (buffered_) {
      if (p->offer(std::move(*buffered_))) buffered_.reset();
      return;
    }
    if (broken_ && !read_pending_) {
      p->offer(Fail(*broken_));
      return;
    }
    reader_ = std::move(p);
    if (!read_pending_) do_read();
  }

  void start_ping(std::shared_ptr<Done> done) override {
    if (broken_) {
      done->offer(Fail(*broken_));
      return;
    }
    pings_.push_back(std::move(done));
    if (!ping_in_flight_) {
      ping_in_flight_ = true;
      ws_.async_ping({}, [self = self()](const beast::error_code& ec) { self->on_ping(ec); });
    }
    // Pongs are only seen while a read is pending.
    if (!read_pending_ && !buffered_) do_read();
  }

  void start_close(int code, std::string reason, std::shared_ptr<Done> done) override {
    if (broken_ || !open_) {
      teardown();
      done->offer(Ok());
      return;
    }
    closers_.push_back(std::move(done));
    if (closing_) return;
    closing_ = true;
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    ws_.async_close(cr, [self = self()](const beast::error_code& ec) { self->on_close(ec); });
  }

  void teardown() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
    resolver_.cancel();
  }

 private:
  struct WriteOp {
    MessageKind kind;
    std::string data;
    std::shared_ptr<Done> done;
  };

  WS make_ws() {
    if constexpr (kTLS) {
      return WS(strand_, *tls_);
    } else {
      return WS(strand_);
    }
  }
  std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  void dial_failed(Error e) {
    broken_ = e;
    teardown();
    dial_done_->offer(Fail(std::move(e)));
  }

  void on_resolve(const beast::error_code& ec, tcp::resolver::results_type res) {
    if (ec) return dial_failed(NetError(fmt::format("lookup {}", target_.host), ec));
    beast::get_lowest_layer(ws_).async_connect(
        res, [self = self()](const beast::error_code& ec2, const tcp::endpoint&) { self->on_connect(ec2); });
  }

  void on_connect(const beast::error_code& ec) {
    if (ec) return dial_failed(NetError(fmt::format("dial tcp {}:{}", target_.host, target_.port), ec));
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (kTLS) {
      if (!SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), target_.host.c_str())) {
        return dial_failed(Error(ErrorKind::kClosed, "tls: cannot set the server name"));
      }
      if (!opts_.insecure_skip_verify) {
        ws_.next_layer().set_verify_mode(ssl::verify_peer);
        ws_.next_layer().set_verify_callback(ssl::host_name_verification(target_.host));
      } else {
        ws_.next_layer().set_verify_mode(ssl::verify_none);
      }
      ws_.next_layer().async_handshake(ssl::stream_base::client,
                                       [self = self()](const beast::error_code& ec2) { self->on_tls(ec2); });
    } else {
      on_tls({});
    }
  }

  void on_tls(const beast::error_code& ec) {
    if (ec) return dial_failed(NetError("tls handshake", ec));
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout to{};
    to.handshake_timeout = opts_.handshake_timeout;
    to.idle_timeout = websocket::stream_base::none();  // the runner pings by itself
    to.keep_alive_pings = false;
    ws_.set_option(to);
    ws_.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
      req.set(http::field::user_agent, "ferrow-runner");
      if (!opts_.subprotocol.empty()) req.set(http::field::sec_websocket_protocol, opts_.subprotocol);
      for (const auto& [k, v] : opts_.headers) req.set(k, v);
    }));
    ws_.read_message_max(opts_.read_limit);
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) finish_pings(Ok());
    });
    ws_.async_handshake(res_, target_.host_header, target_.target,
                        [self = self()](const beast::error_code& ec2) { self->on_handshake(ec2); });
  }

  void on_handshake(const beast::error_code& ec) {
    if (ec) {
      unsigned status = res_.result_int();
      if (status != 0 && status != 101) {
        Error e(status == 403 ? ErrorKind::kTokenRefused : ErrorKind::kGeneric,
                fmt::format("websocket: bad handshake (HTTP status {})", status));
        e.set_detail(std::to_string(status));
        return dial_failed(std::move(e));
      }
      return dial_failed(NetError("websocket handshake", ec));
    }
    subprotocol = std::string(res_[http::field::sec_websocket_protocol]);
    res_ = {};
    open_ = true;
    dial_done_->offer(Ok());
    dial_done_.reset();
  }

  void do_write() {
    // A caller that gave up before its message went out takes it back.
    while (!writes_.empty() && writes_.front().done->abandoned()) writes_.pop_front();
    if (writes_.empty()) return;
    auto& op = writes_.front();  // stays at the front until on_write
    ws_.text(op.kind == MessageKind::kText);
    ws_.async_write(net::buffer(op.data),
                    [self = self()](const beast::error_code& ec, std::size_t) { self->on_write(ec); });
  }

  void on_write(const beast::error_code& ec) {
    auto op = std::move(writes_.front());
    writes_.pop_front();
    if (ec) {
      Error e = ec == websocket::error::closed ? Error(ErrorKind::kClosed, CloseText(ws_.reason()))
                                               : NetError("write", ec);
      broken_ = e;
      op.done->offer(Fail(e));
      for (auto& rest : writes_) rest.done->offer(Fail(e));
      writes_.clear();
      return;
    }
    op.done->offer(Ok());
    if (!writes_.empty()) do_write();
  }

  void do_read() {
    read_pending_ = true;
    ws_.async_read(rbuf_, [self = self()](const beast::error_code& ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(const beast::error_code& ec) {
    read_pending_ = false;
    Result<Message> r;
    if (ec) {
      Error e = ec == websocket::error::closed ? Error(ErrorKind::kClosed, CloseText(ws_.reason()))
                : ec == websocket::error::message_too_big
                    ? Error(ErrorKind::kInvalidArgument, "websocket: read limit exceeded")
                    : NetError("read", ec);
      if (!broken_) broken_ = e;
      r = Fail(*broken_);
      finish_pings(Fail(*broken_));
    } else {
      Message m;
      m.kind = ws_.got_text() ? MessageKind::kText : MessageKind::kBinary;
      m.data = beast::buffers_to_string(rbuf_.data());
      rbuf_.clear();
      r = std::move(m);
    }
    auto reader = std::move(reader_);
    reader_.reset();
    if (!reader || !reader->offer(r)) buffered_ = std::move(r);
    // Keep reading while pongs are awaited and nobody else reads.
    if (!ec && !pings_.empty() && !buffered_ && !read_pending_) do_read();
  }

  void on_ping(const beast::error_code& ec) {
    ping_in_flight_ = false;
    if (ec) finish_pings(Fail(NetError("ping", ec)));
  }

  void finish_pings(const Result<std::monostate>& r) {
    auto waiting = std::move(pings_);
    pings_.clear();
    for (auto& p : waiting) p->offer(r);
  }

  void on_close(const beast::error_code& ec) {
    teardown();
    broken_ = Error(ErrorKind::kClosed, "websocket: close sent");
    auto waiting = std::move(closers_);
    closers_.clear();
    for (auto& c : waiting) c->offer(ec ? Result<std::monostate>(Fail(NetError("close", ec))) : Ok());
  }

  net::strand<net::io_context::executor_type> strand_;
  tcp::resolver resolver_;
  std::unique_ptr<ssl::context> tls_;
  WS ws_;
  Target target_;
  DialOptions opts_;
  std::shared_ptr<Done> dial_done_;
  http::response<http::string_body> res_;

  bool open_ = false;
  bool closing_ = false;
  std::optional<Error> broken_;
  std::deque<WriteOp> writes_;
  beast::flat_buffer rbuf_;
  bool read_pending_ = false;
  std::shared_ptr<Pending<Message>> reader_;
  std::optional<Result<Message>> buffered_;
  bool ping_in_flight_ = false;
  std::vector<std::shared_ptr<Done>> pings_;
  std::vector<std::shared_ptr<Done>> closers_;
};

class WsConnection final : public Connection {
 public:
  explicit WsConnection(const Target& t, const DialOptions& opts)
      : work_(net::make_work_guard(ioc_)), close_timeout_(opts.close_timeout) {
    if (t.tls) {
      auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
      tls->set_default_verify_paths();
      tls->set_verify_mode(opts.insecure_skip_verify ? ssl::verify_none : ssl::verify_peer);
      session_ = std::make_shared<Session<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>>(
          ioc_, std::move(tls));
    } else {
      session_ = std::make_shared<Session<websocket::stream<beast::tcp_stream>>>(ioc_, nullptr);
    }
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~WsConnection() override {
    // Drop the socket, then stop the loop: the loop runs handlers in order,
    // so the teardown always happens first. Handlers still queued behind it
    // are destroyed with the io_context; nobody waits on them any more.
    post([](SessionBase& s) { s.teardown(); });
    net::post(ioc_, [this] { ioc_.stop(); });
    thread_.join();
  }

  Status dial(const Context& ctx, Target t, DialOptions opts) {
    auto done = std::make_shared<Done>();
    post([t = std::move(t), opts = std::move(opts), done](SessionBase& s) mutable {
      s.start_dial(std::move(t), std::move(opts), done);
    });
    return finish(ctx, done);
  }

  Status Write(const Context& ctx, MessageKind kind, std::string_view data) override {
    if (ctx.done()) return Fail(ctx.err());
    auto done = std::make_shared<Done>();
    post([kind, data = std::string(data), done](SessionBase& s) mutable {
      s.start_write(kind, std::move(data), done);
    });
    return finish(ctx, done);
  }

  Result<Message> Read(const Context& ctx) override {
    if (ctx.done()) return Fail(ctx.err());
    auto p = std::make_shared<Pending<Message>>();
    post([p](SessionBase& s) { s.start_read(p); });
    auto r = p->wait(ctx);
    if (!r) return Fail(ctx.err());
    return std::move(*r);
  }

  Status Ping(const Context& ctx) override {
    if (ctx.done()) return Fail(ctx.err());
    auto done = std::make_shared<Done>();
    post([done](SessionBase& s) { s.start_ping(done); });
    return finish(ctx, done);
  }

  Status Close(int code, std::string_view reason) override {
    auto done = std::make_shared<Done>();
    post([code, reason = std::string(reason), done](SessionBase& s) mutable {
      s.start_close(code, std::move(reason), done);
    });
    auto ctx = Context::Background().with_timeout(close_timeout_);
    auto st = finish(ctx, done);
    if (!st) post([](SessionBase& s) { s.teardown(); });
    return st;
  }

  std::string Subprotocol() const override { return session_->subprotocol; }

 private:
  // One thread runs the loop, so the loop itself is the strand: every
  // handler of the session runs one after the other.
  template <class F>
  void post(F&& f) {
    auto s = session_;
    net::post(ioc_, [s, f = std::forward<F>(f)]() mutable { f(*s); });
  }

  static Status finish(const Context& ctx, const std::shared_ptr<Done>& done) {
    auto r = done->wait(ctx);
    if (!r) return Fail(ctx.err());
    if (!*r) return Fail(r->error());
    return {};
  }

  net::io_context ioc_{1};
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::chrono::milliseconds close_timeout_;
  std::shared_ptr<SessionBase> session_;
  std::thread thread_;
};

}  // namespace

Result<std::shared_ptr<Connection>> Dial(const Context& ctx, const std::string& url, const DialOptions& opts) {
  auto t = ParseTarget(url);
  if (!t) return Fail(t.error());
  if (ctx.done()) return Fail(ctx.err());
  auto conn = std::make_shared<WsConnection>(*t, opts);
  auto st = conn->dial(ctx, std::move(*t), opts);
  if (!st) return Fail(st.error());
  return std::shared_ptr<Connection>(std::move(conn));
}

}  // namespace ferrow::client
