// The Beast server behind `Hub`.

#include "hub/server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "client/frames.h"

namespace ferrow::hub {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// One accepted TCP connection. ws_, buf_, req_, writes_ and gone_ are touched only on the hub's
// single network thread; the public calls post work there and wait on a promise, while received
// messages and the close state reach callers through inbox_ under mu_. Every async handler
// captures self, so the Conn lives while any operation is pending, which is why start needs a
// shared_ptr owner.
class Conn final : public HubConn, public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket sock, std::function<bool(const std::string&)> accept,
       std::function<std::optional<HubOptions::Refusal>(const std::string&)> refuse,
       std::function<void(std::shared_ptr<Conn>)> on_open, std::function<void()> on_handshake)
      : ws_(std::move(sock)), accept_(std::move(accept)), refuse_(std::move(refuse)), on_open_(std::move(on_open)),
        on_handshake_(std::move(on_handshake)) {}

  void start() {
    http::async_read(ws_.next_layer(), buf_, req_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_request(ec); });
  }

  std::string Target() const override { return target_; }
  std::string Path() const override { return path_; }
  std::map<std::string, std::string> Query() const override { return query_; }
  std::string RequestedSubprotocol() const override { return subprotocol_; }

  // Returns nothing on time-out, or once closed with the inbox empty; messages that arrived before
  // the close are still handed out first.
  std::optional<Message> Next(Millis timeout) override {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return !inbox_.empty() || closed_; });
    if (inbox_.empty()) return std::nullopt;
    Message m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }

  Status SendText(std::string data) override { return send(true, std::move(data)); }
  Status SendBinary(std::string data) override { return send(false, std::move(data)); }

  // The close handshake runs on the network thread; the caller waits at most three seconds and
  // then returns either way. On a connection already gone the promise is set at once.
  void Close(int code, std::string reason) override {
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    net::post(ws_.get_executor(), [self = shared_from_this(), code, reason, p] {
      if (self->gone_) return p->set_value();
      self->ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                            [self, p](beast::error_code) { p->set_value(); });
    });
    f.wait_for(std::chrono::seconds(3));
  }

  // The code is the peer's close code after a close frame, else 1006 (see finish).
  std::optional<int> WaitClosed(Millis timeout) override {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return closed_; })) return std::nullopt;
    return close_code_;
  }

  // Shuts the socket without a close frame; the pending read then fails with an error other than
  // closed, so finish records 1006.
  void drop() {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      self->ws_.next_layer().close(ignored);
    });
  }

 private:
  // Only the first queued write starts do_write, so at most one async_write is outstanding, as
  // Beast requires, and frames leave in call order. After ten seconds the caller gets "write timed
  // out", though the frame may still be sent later.
  Status send(bool text, std::string data) {
    auto p = std::make_shared<std::promise<Status>>();
    auto f = p->get_future();
    net::post(ws_.get_executor(), [self = shared_from_this(), text, data = std::move(data), p]() mutable {
      if (self->gone_) return p->set_value(Failf("connection closed"));
      self->writes_.push_back({text, std::move(data), p});
      if (self->writes_.size() == 1) self->do_write();
    });
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return Failf("write timed out");
    return f.get();
  }

  // A failed write fails every write still queued behind it; after a success the next queued one
  // starts.
  void do_write() {
    auto& w = writes_.front();
    ws_.text(w.text);
    ws_.async_write(net::buffer(w.data), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      auto w = std::move(self->writes_.front());
      self->writes_.pop_front();
      w.done->set_value(ec ? Status(Failf("write: {}", ec.message())) : Status());
      if (ec) {
        for (auto& rest : self->writes_) rest.done->set_value(Failf("write: {}", ec.message()));
        self->writes_.clear();
        return;
      }
      if (!self->writes_.empty()) self->do_write();
    });
  }

  // Each request read counts as a handshake, even one later refused. The refusal hook runs before
  // the upgrade test, so a plain HTTP request can also be answered with a status and Location. The
  // token is the "token" query value; when it is missing operator[] yields an empty string, and
  // without accept_ any token passes.
  void on_request(beast::error_code ec) {
    if (ec) return finish(1006);
    on_handshake_();
    target_ = std::string(req_.target());
    auto u = boost::urls::parse_origin_form(target_);
    if (u) {
      path_ = std::string(u->path());
      for (auto p : u->params()) query_[std::string(p.key)] = std::string(p.value);
    }
    subprotocol_ = std::string(req_[http::field::sec_websocket_protocol]);
    if (auto r = refuse_ ? refuse_(target_) : std::nullopt) {
      return answer(static_cast<http::status>(r->status), "refused\n", r->location);
    }
    if (!websocket::is_upgrade(req_)) return answer(http::status::bad_request, "not a websocket request\n");
    if (accept_ && !accept_(query_["token"])) return answer(http::status::forbidden, "forbidden\n");
    std::string chosen = subprotocol_;
    // Only the first offered subprotocol is echoed: "a, b" becomes "a", with nothing trimmed.
    if (auto comma = chosen.find(','); comma != std::string::npos) chosen.resize(comma);
    ws_.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& res) {
      if (!chosen.empty()) res.set(http::field::sec_websocket_protocol, chosen);
    }));
    // A message over 200 MiB ends the read with an error, closing with 1006; with auto_fragment
    // off each message is written as one frame.
    ws_.read_message_max(200ull * 1024 * 1024);
    ws_.auto_fragment(false);
    ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec2) {
      if (ec2) return self->finish(1006);
      self->on_open_(self);
      self->do_read();
    });
  }

  // An HTTP answer in place of the upgrade; the connection ends after it.
  void answer(http::status status, std::string body, const std::string& location = "") {
    // The response is captured in the handler so it outlives async_write; finish(1006) afterwards
    // lets Next and WaitClosed see the end.
    auto res = std::make_shared<http::response<http::string_body>>(status, req_.version());
    res->set(http::field::content_type, "text/plain");
    if (!location.empty()) res->set(http::field::location, location);
    res->body() = std::move(body);
    res->prepare_payload();
    res->keep_alive(false);
    http::async_write(ws_.next_layer(), *res, [self = shared_from_this(), res](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->ws_.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
      self->finish(1006);
    });
  }

  // Each message is copied out and the buffer cleared before the next read is chained, so buf_
  // holds one message at a time.
  void do_read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        int code = 1006;
        if (ec == websocket::error::closed) code = static_cast<int>(self->ws_.reason().code);
        return self->finish(code);
      }
      Message m;
      m.kind = self->ws_.got_text() ? MessageKind::kText : MessageKind::kBinary;
      m.data = beast::buffers_to_string(self->buf_.data());
      self->buf_.clear();
      {
        std::lock_guard<std::mutex> lk(self->mu_);
        self->inbox_.push_back(std::move(m));
      }
      self->cv_.notify_all();
      self->do_read();
    });
  }

  // Runs on the network thread; closed_ is set under mu_ before the notify so a waiter in Next or
  // WaitClosed cannot miss it, and pending writes fail rather than hang.
  void finish(int code) {
    gone_ = true;
    for (auto& w : writes_) w.done->set_value(Failf("connection closed"));
    writes_.clear();
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
      close_code_ = code;
    }
    cv_.notify_all();
  }

  struct Write {
    bool text;
    std::string data;
    std::shared_ptr<std::promise<Status>> done;
  };

  websocket::stream<tcp::socket> ws_;
  std::function<bool(const std::string&)> accept_;
  std::function<std::optional<HubOptions::Refusal>(const std::string&)> refuse_;
  std::function<void(std::shared_ptr<Conn>)> on_open_;
  std::function<void()> on_handshake_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  std::string target_, path_, subprotocol_;
  std::map<std::string, std::string> query_;
  bool gone_ = false;  // network thread only
  std::deque<Write> writes_;

  // Guards inbox_, closed_ and close_code_, the state other threads read.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> inbox_;
  bool closed_ = false;
  int close_code_ = 0;
};

// One io_context with one thread, started by listen, runs every accept, read and write; the work
// guard keeps run from returning while nothing is pending, so posts from Stop still execute.
class HubImpl final : public Hub {
 public:
  explicit HubImpl(HubOptions opts) : opts_(std::move(opts)), work_(net::make_work_guard(ioc_)), acceptor_(ioc_) {}

  // Stop comes first, while the thread still runs the posted acceptor close and the drops; only
  // then is the guard released, the context stopped and the thread joined.
  ~HubImpl() override {
    Stop();
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // With port 0 the system picks a free port and port_ records it. Any failure returns before the
  // thread starts.
  Status listen() {
    beast::error_code ec;
    auto addr = net::ip::make_address(opts_.address, ec);
    if (ec) return Failf("bad listen address {}: {}", opts_.address, ec.message());
    tcp::endpoint ep(addr, opts_.port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return Failf("listen {}:{}: {}", opts_.address, opts_.port, ec.message());
    port_ = acceptor_.local_endpoint().port();
    do_accept();
    thread_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  uint16_t Port() const override { return port_; }

  // Connections come out in the order their websocket handshakes completed; null after the
  // time-out.
  std::shared_ptr<HubConn> Accept(Millis timeout) override {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return !opened_.empty(); });
    if (opened_.empty()) return nullptr;
    auto c = opened_.front();
    opened_.pop_front();
    return c;
  }

  int Handshakes() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return handshakes_;
  }

  // Only connections accepted afterwards see the new check, since do_accept copies it under mu_
  // for each new socket.
  void SetAcceptToken(std::function<bool(const std::string&)> f) override {
    std::lock_guard<std::mutex> lk(mu_);
    opts_.accept_token = std::move(f);
  }

  // Closing the acceptor makes the pending async_accept fail, ending the accept loop. all_ is
  // swapped out so each connection is dropped once, and one already destroyed is skipped through
  // its weak_ptr. Without a running thread nothing is waited for.
  void Stop() override {
    std::promise<void> p;
    auto f = p.get_future();
    net::post(ioc_, [this, &p] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      p.set_value();
    });
    if (thread_.joinable()) f.wait_for(std::chrono::seconds(3));
    std::vector<std::weak_ptr<Conn>> all;
    {
      std::lock_guard<std::mutex> lk(mu_);
      all.swap(all_);
    }
    for (auto& w : all) {
      if (auto c = w.lock()) c->drop();
    }
  }

 private:
  void do_accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket sock) {
      if (ec) return;  // closed by Stop
      beast::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      std::function<bool(const std::string&)> accept;
      {
        std::lock_guard<std::mutex> lk(mu_);
        accept = opts_.accept_token;
      }
      auto c = std::make_shared<Conn>(
          std::move(sock), accept, opts_.refuse,
          [this](std::shared_ptr<Conn> c) {
            {
              std::lock_guard<std::mutex> lk(mu_);
              opened_.push_back(c);
            }
            cv_.notify_all();
          },
          [this] {
            std::lock_guard<std::mutex> lk(mu_);
            ++handshakes_;
          });
      {
        std::lock_guard<std::mutex> lk(mu_);
        all_.push_back(c);
      }
      c->start();
      do_accept();
    });
  }

  HubOptions opts_;
  net::io_context ioc_{1};
  net::executor_work_guard<net::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<HubConn>> opened_;
  std::vector<std::weak_ptr<Conn>> all_;
  int handshakes_ = 0;
};

}  // namespace

Result<std::unique_ptr<Hub>> Hub::Start(HubOptions opts) {
  auto h = std::make_unique<HubImpl>(std::move(opts));
  if (auto st = h->listen(); !st) return Fail(st.error());
  return std::unique_ptr<Hub>(std::move(h));
}

// The arguments key is left out when arguments is null.
std::string ToolFrame(const std::string& tool_id, const std::string& skill, const std::string& tool,
                      const std::string& mission_id, const json& arguments) {
  json p = {{"tool_id", tool_id}, {"skill_name", skill}, {"tool_name", tool}, {"mission_id", mission_id}};
  if (!arguments.is_null()) p["arguments"] = arguments;
  return client::BuildFrame(client::FrameToolExecute, p.dump());
}

std::string CancelFrame(const std::string& tool_id) {
  return client::BuildFrame(client::FrameToolCancel, json{{"tool_id", tool_id}}.dump());
}

// Tag byte, then the payload length as four big-endian bytes, then the payload: a 300-byte payload
// is preceded by 00 00 01 2C.
std::string CommandFrame(const std::string& command, const std::string& mission_id) {
  std::string payload = json{{"command", command}, {"mission_id", mission_id}}.dump();
  std::string f(1, static_cast<char>(client::FrameCommand));
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xff));
  return f + payload;
}

// The first byte is kept as the reply's kind; a truncated payload is refused.
Result<ToolReply> ParseReply(std::string_view frame) {
  if (frame.empty()) return Failf("empty frame");
  auto p = client::ReadPayload(frame);
  if (!p) return Fail(p.error());
  if (p->truncated) return Failf("truncated frame");
  auto j = jsonx::Parse(p->bytes);
  if (!j) return Fail(j.error());
  return ToolReply{static_cast<uint8_t>(frame[0]), std::move(*j)};
}

// Sends the call with the skill as both skill and tool name and an empty mission, then waits for a
// tool result frame whose tool_id matches. Every other message, including results for other ids
// and frames that fail to parse, goes to others when given and is dropped otherwise.
Result<json> CallTool(HubConn& conn, const std::string& tool_id, const std::string& skill, const json& arguments,
                      Millis timeout, std::vector<Message>* others) {
  if (auto st = conn.SendBinary(ToolFrame(tool_id, skill, skill, "", arguments)); !st) return Fail(st.error());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Recomputed each pass so the whole wait, across unrelated messages, stays within timeout.
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Failf("no answer to tool call {}", tool_id);
    auto m = conn.Next(left);
    if (!m) {
      if (conn.WaitClosed(Millis(0))) return Failf("connection closed before the answer to {}", tool_id);
      continue;
    }
    if (m->kind == MessageKind::kBinary && !m->data.empty() &&
        static_cast<uint8_t>(m->data[0]) == client::FrameToolResult) {
      auto r = ParseReply(m->data);
      if (r && r->payload.value("tool_id", "") == tool_id) return r->payload;
    }
    if (others) others->push_back(std::move(*m));
  }
}

}  // namespace ferrow::hub
