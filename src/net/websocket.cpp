// The Beast WebSocket client behind `WebSocket`. This is the one translation
// unit that includes Beast's WebSocket, to keep compile times down.

#include "net/websocket.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <type_traits>

#include "base/random.h"
#include "net/asio.h"
#include "net/loop.h"
#include "net/redact.h"

namespace ferrow::net {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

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

Error Aborted() { return Error(ErrorKind::kClosed, "use of closed network connection"); }

struct Target {
  bool tls = false;
  std::string host;         // for resolving and the certificate check
  std::string port;
  std::string host_header;  // host[:port] as written
  std::string target;       // path and query
};

// Error texts name the address only in its redacted form: the query carries
// the credential.
Result<Target> ParseTarget(const std::string& url) {
  auto r = boost::urls::parse_uri(url);
  if (!r) return Failf("invalid address {}: {}", RedactURL(url), r.error().message());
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
  if (t.host.empty()) return Failf("address {} has no host", RedactURL(url));
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.target.append("?").append(u.encoded_query());
  return t;
}

void SetKeepAlive(tcp::socket& sock, const DialOptions& o) {
  beast::error_code ignored;
  sock.set_option(asio::socket_base::keep_alive(true), ignored);
  int fd = sock.native_handle();
  int idle = static_cast<int>(o.keepalive_idle.count());
  int intvl = static_cast<int>(o.keepalive_interval.count());
  int cnt = o.keepalive_probes;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

// Whether `dir` holds certificates under the names OpenSSL looks them up by
// (the subject's hash: eight hex digits, a dot, a number).
bool HasHashedCertificates(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n.size() < 10 || n[8] != '.') continue;
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (std::all_of(n.begin(), n.begin() + 8, hex) && std::all_of(n.begin() + 9, n.end(), digit)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The trust store of a TLS link: the system's hashed certificate directory
// where it has one, from which a handshake reads only the certificates it
// needs; else OpenSSL's default file and directory. (The default file is a
// distribution's whole bundle, parsed at once for every link: about 1.4 MiB
// resident and several milliseconds per dial.) SSL_CERT_FILE and
// SSL_CERT_DIR, when set, are honoured as OpenSSL does.
void LoadTrustStore(ssl::context& tls) {
  if (std::getenv(X509_get_default_cert_file_env()) == nullptr &&
      std::getenv(X509_get_default_cert_dir_env()) == nullptr) {
    const char* dir = X509_get_default_cert_dir();
    if (HasHashedCertificates(dir) && SSL_CTX_load_verify_dir(tls.native_handle(), dir) == 1) return;
  }
  // A store that cannot be loaded leaves verification to fail, clearly, at
  // the handshake.
  boost::system::error_code ignored;
  tls.set_default_verify_paths(ignored);
}


// Masking keys of the frames written outside the WebSocket layer: one per
// frame, from the kernel's generator, drawn a few hundred at a time.
class MaskKeys {
 public:
  // False when the kernel gives no random bytes.
  bool Next(unsigned char key[4]) {
    if (pos_ == sizeof pool_) {
      if (!KernelRandom(pool_, sizeof pool_)) return false;
      pos_ = 0;
    }
    std::memcpy(key, pool_ + pos_, 4);
    pos_ += 4;
    return true;
  }

 private:
  unsigned char pool_[256];
  size_t pos_ = sizeof pool_;
};

// XORs `p[0, n)` with the masking key, the first byte with key[phase];
// returns the phase of the byte after. A block at a time: the key's period
// of four divides the block, so every block takes the same pattern. Built
// twice, the wider form for processors with AVX2.
__attribute__((target_clones("avx2", "default"))) size_t MaskInPlace(char* p, size_t n, const unsigned char key[4],
                                                                      size_t phase) {
  using Block = unsigned char __attribute__((vector_size(32)));
  constexpr size_t kBlock = sizeof(Block);
  unsigned char pattern[kBlock];
  for (size_t i = 0; i < kBlock; ++i) pattern[i] = key[(phase + i) % 4];
  Block k;
  std::memcpy(&k, pattern, kBlock);
  size_t i = 0;
  for (; i + 4 * kBlock <= n; i += 4 * kBlock) {
    Block a, b, c, d;
    std::memcpy(&a, p + i, kBlock);
    std::memcpy(&b, p + i + kBlock, kBlock);
    std::memcpy(&c, p + i + 2 * kBlock, kBlock);
    std::memcpy(&d, p + i + 3 * kBlock, kBlock);
    a ^= k;
    b ^= k;
    c ^= k;
    d ^= k;
    std::memcpy(p + i, &a, kBlock);
    std::memcpy(p + i + kBlock, &b, kBlock);
    std::memcpy(p + i + 2 * kBlock, &c, kBlock);
    std::memcpy(p + i + 3 * kBlock, &d, kBlock);
  }
  for (; i + kBlock <= n; i += kBlock) {
    Block a;
    std::memcpy(&a, p + i, kBlock);
    a ^= k;
    std::memcpy(p + i, &a, kBlock);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ pattern[i % kBlock]);
  return (phase + n) % 4;
}

// The header of a client's whole message of `len` bytes: FIN, the opcode,
// the length in its shortest form, the masking key.
size_t FrameHeader(unsigned char out[14], bool text, uint64_t len, const unsigned char key[4]) {
  size_t h = 0;
  out[h++] = static_cast<unsigned char>(0x80 | (text ? 0x1 : 0x2));
  if (len <= 125) {
    out[h++] = static_cast<unsigned char>(0x80 | len);
  } else if (len <= 0xffff) {
    out[h++] = 0x80 | 126;
    out[h++] = static_cast<unsigned char>(len >> 8);
    out[h++] = static_cast<unsigned char>(len);
  } else {
    out[h++] = 0x80 | 127;
    for (int i = 7; i >= 0; --i) out[h++] = static_cast<unsigned char>(len >> (8 * i));
  }
  std::memcpy(out + h, key, 4);
  return h + 4;
}

// The layer under the WebSocket stream of a ws:// link. It passes the
// stream's own reads and writes through, and also writes whole frames made
// outside it: a client's bulk messages, masked in place and written with
// one gather write, which the stream could only send by copying every byte
// into its masking buffer. The two never interleave on the wire: once the
// handshake is done the layer follows the frames the stream writes (its
// messages, pings, pongs it answers by itself, the close frame) and starts
// an outside frame only between two of them, holding the stream's next
// write back until the outside frame is all written. No outside frame
// follows a close frame.
class FrameGate {
 public:
  using next_layer_type = beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;
  using Written = std::function<void(const beast::error_code&)>;

  explicit FrameGate(asio::io_context& ioc) : next_(ioc) {}

  next_layer_type& next_layer() { return next_; }
  const next_layer_type& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  // From the end of the handshake on, the stream's writes are frames. The
  // socket does not block, so an outside frame is first written at once
  // (the stream's own operations are asynchronous and do not mind).
  void follow_frames() {
    framing_ = true;
    beast::error_code ignored;
    next_.socket().non_blocking(true, ignored);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    return next_.async_read_some(b, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& bufs) {
          if (!outside_active_) return issue(bufs, std::move(handler));
          // The stream writes one piece at a time, so at most one waits.
          held_ = std::make_unique<Held<ConstBuffers, decltype(handler)>>(this, bufs, std::move(handler));
        },
        token, b);
  }

  // Writes one whole frame (header and payload in `bufs`); `done` runs on
  // the loop, never inside this call. `done` must keep the layer alive.
  void write_frame(std::vector<asio::const_buffer> bufs, Written done) {
    if (close_sent_) {
      asio::post(next_.get_executor(), [done = std::move(done)] { done(websocket::error::closed); });
      return;
    }
    outside_bufs_ = std::move(bufs);
    outside_done_ = std::move(done);
    outside_waiting_ = true;
    maybe_start_outside();
  }

 private:
  struct HeldBase {
    virtual ~HeldBase() = default;
    virtual void run() = 0;
  };
  template <class ConstBuffers, class Handler>
  struct Held final : HeldBase {
    Held(FrameGate* g, const ConstBuffers& b, Handler h) : gate(g), bufs(b), handler(std::move(h)) {}
    void run() override { gate->issue(bufs, std::move(handler)); }
    FrameGate* gate;
    ConstBuffers bufs;
    Handler handler;
  };

  template <class ConstBuffers, class Handler>
  void issue(const ConstBuffers& bufs, Handler handler) {
    stream_writing_ = true;
    next_.async_write_some(bufs, [this, bufs, h = std::move(handler)](const beast::error_code& ec, std::size_t n) mutable {
      stream_writing_ = false;
      follow(bufs, n);
      // After a failed write the stream ends mid-frame: a frame waiting for
      // its end fails with it.
      if (ec && !failed_) failed_ = ec;
      // An outside frame already waiting holds the link (and so this
      // layer) through the stream's handler; one queued from inside that
      // handler starts by itself.
      bool waiting = outside_waiting_;
      std::move(h)(ec, n);
      if (waiting) maybe_start_outside();
    });
  }

  void maybe_start_outside() {
    if (!outside_waiting_ || outside_active_ || stream_writing_ || (!at_boundary() && !failed_)) return;
    outside_waiting_ = false;
    if (close_sent_ || failed_) {
      beast::error_code why = failed_ ? failed_ : beast::error_code(websocket::error::closed);
      asio::post(next_.get_executor(), [done = std::move(outside_done_), why] { done(why); });
      return;
    }
    outside_active_ = true;
    // Most frames go whole into the socket's buffer: the completion then
    // takes one turn of the loop rather than a trip through the reactor.
    beast::error_code ec;
    size_t n = next_.socket().write_some(outside_bufs_, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      n = 0;
    }
    size_t left = 0;
    for (const auto& b : outside_bufs_) left += b.size();
    if (ec || n == left) {
      asio::post(next_.get_executor(), [this, ec] { outside_written(ec); });
      return;
    }
    size_t skip = n;
    auto first = outside_bufs_.begin();
    while (skip >= first->size()) skip -= (first++)->size();
    *first += skip;
    outside_bufs_.erase(outside_bufs_.begin(), first);
    asio::async_write(next_.socket(), outside_bufs_,
                      [this](const beast::error_code& ec2, std::size_t) { outside_written(ec2); });
  }

  void outside_written(const beast::error_code& ec) {
    outside_active_ = false;
    outside_bufs_.clear();
    auto done = std::move(outside_done_);
    outside_done_ = nullptr;
    if (auto held = std::move(held_)) held->run();
    done(ec);
  }

  bool at_boundary() const { return head_len_ == 0 && payload_left_ == 0 && !in_message_; }

  // Steps over the first `n` bytes the stream wrote, reading only frame
  // headers.
  template <class ConstBuffers>
  void follow(const ConstBuffers& bufs, size_t n) {
    if (!framing_) return;
    for (asio::const_buffer b : beast::buffers_range_ref(bufs)) {
      if (n == 0) break;
      auto p = static_cast<const unsigned char*>(b.data());
      size_t len = std::min(b.size(), n);
      n -= len;
      while (len > 0) {
        if (payload_left_ > 0) {
          size_t k = static_cast<size_t>(std::min<uint64_t>(payload_left_, len));
          payload_left_ -= k;
          p += k;
          len -= k;
          continue;
        }
        head_[head_len_++] = *p++;
        --len;
        if (head_len_ < 2) continue;
        size_t len7 = head_[1] & 0x7f;
        size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
        if (head_len_ < need) continue;
        uint64_t payload = len7;
        if (len7 >= 126) {
          payload = 0;
          for (size_t i = 2; i < (len7 == 126 ? 4u : 10u); ++i) payload = payload << 8 | head_[i];
        }
        unsigned opcode = head_[0] & 0x0f;
        if (opcode == 0x8) close_sent_ = true;
        if (opcode < 0x8) in_message_ = (head_[0] & 0x80) == 0;  // a data frame without FIN: more follow
        payload_left_ = payload;
        head_len_ = 0;
      }
    }
  }

  next_layer_type next_;
  bool framing_ = false;
  unsigned char head_[14];
  size_t head_len_ = 0;
  uint64_t payload_left_ = 0;
  bool in_message_ = false;
  bool close_sent_ = false;
  beast::error_code failed_;  // the stream's first failed write
  bool stream_writing_ = false;
  bool outside_waiting_ = false;
  bool outside_active_ = false;
  std::vector<asio::const_buffer> outside_bufs_;
  Written outside_done_;
  std::unique_ptr<HeldBase> held_;

  friend void teardown(beast::role_type role, FrameGate& g, beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, g.next_, ec);
  }
  template <class Handler>
  friend void async_teardown(beast::role_type role, FrameGate& g, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, g.next_, std::forward<Handler>(handler));
  }
};

using PlainWS = websocket::stream<FrameGate>;
using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

// The per-link state, touched only on the network thread (but `subprotocol`).
struct WebSocket::Session : std::enable_shared_from_this<WebSocket::Session> {
  virtual ~Session() = default;
  virtual void start_dial(Target t, DialOptions opts, Events ev, Done on_open) = 0;
  virtual void start_write(MessageKind kind, std::string data, Done done, Wanted wanted) = 0;
  virtual void start_lent(MessageKind kind, std::vector<LentPiece> pieces, Done done) = 0;
  virtual void start_ping(Done done) = 0;
  virtual void start_close(int code, std::string reason, Done done) = 0;
  virtual void resume() = 0;
  virtual void abort() = 0;

  mutable std::mutex mu;
  std::string subprotocol;  // under mu
};

namespace {

template <class WS>
class SessionImpl final : public WebSocket::Session {
 public:
  using Done = WebSocket::Done;
  using Wanted = WebSocket::Wanted;
  static constexpr bool kTLS = std::is_same_v<WS, TlsWS>;

  SessionImpl(asio::io_context& ioc, std::unique_ptr<ssl::context> tls)
      : ioc_(ioc), resolver_(ioc), tls_(std::move(tls)), ws_(make_ws()), close_timer_(ioc) {}

  void start_dial(Target t, DialOptions opts, WebSocket::Events ev, Done on_open) override {
    target_ = std::move(t);
    opts_ = std::move(opts);
    events_ = std::move(ev);
    on_open_ = std::move(on_open);
    if (aborted_) return dial_failed(Aborted());
    beast::get_lowest_layer(ws_).expires_after(opts_.handshake_timeout);
    resolver_.async_resolve(target_.host, target_.port,
                            [self = self()](const beast::error_code& ec, tcp::resolver::results_type res) {
                              self->on_resolve(ec, std::move(res));
                            });
  }

  // Why a message cannot be queued now, if it cannot.
  std::optional<Error> write_refusal() const {
    if (broken_) return *broken_;
    if (!open_) return Error(ErrorKind::kClosed, "websocket: not connected");
    if (closing_) return Error(ErrorKind::kClosed, "websocket: close sent");
    return std::nullopt;
  }

  void start_write(MessageKind kind, std::string data, Done done, Wanted wanted) override {
    if (auto refused = write_refusal()) return done(Fail(std::move(*refused)));
    writes_.push_back(WriteOp{kind, std::move(data), {}, false, std::move(done), std::move(wanted)});
    if (!writing_) do_write();
  }

  // May run inside `SendLent` (on the network thread): a refusal is posted.
  void start_lent(MessageKind kind, std::vector<LentPiece> pieces, Done done) override {
    if (auto refused = write_refusal()) {
      asio::post(ioc_, [done = std::move(done), e = std::move(*refused)] { done(Fail(e)); });
      return;
    }
    writes_.push_back(WriteOp{kind, {}, std::move(pieces), true, std::move(done), {}});
    if (!writing_) do_write();
  }

  void start_ping(Done done) override {
    if (broken_) return done(Fail(*broken_));
    if (!open_) return done(Fail(Error(ErrorKind::kClosed, "websocket: not connected")));
    pings_.push_back(std::move(done));
    if (!ping_in_flight_) {
      ping_in_flight_ = true;
      ws_.async_ping({}, [self = self()](const beast::error_code& ec) { self->on_ping(ec); });
    }
  }

  void start_close(int code, std::string reason, Done done) override {
    if (broken_ || !open_) {
      teardown();
      return done(Status());
    }
    closers_.push_back(std::move(done));
    if (closing_) return;
    closing_ = true;
    close_timer_.expires_after(opts_.close_timeout);
    close_timer_.async_wait([self = self()](const beast::error_code& ec) {
      if (!ec) self->finish_close(Fail(Error(ErrorKind::kTimeout, "close: i/o timeout")));
    });
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    ws_.async_close(cr, [self = self()](const beast::error_code& ec) {
      self->finish_close(ec ? Status(Fail(NetError("close", ec))) : Status());
    });
  }

  void resume() override {
    if (!paused_) return;
    paused_ = false;
    if (open_ && !broken_ && !read_pending_) do_read();
  }

  void abort() override {
    aborted_ = true;
    teardown();
    fail(Aborted());
  }

 private:
  struct WriteOp {
    MessageKind kind;
    std::string data;
    std::vector<LentPiece> pieces;  // sent in place of `data` when `lent`
    bool lent = false;
    Done done;
    Wanted wanted;
  };

  WS make_ws() {
    if constexpr (kTLS) {
      return WS(ioc_, *tls_);
    } else {
      return WS(ioc_);
    }
  }
  std::shared_ptr<SessionImpl> self() { return std::static_pointer_cast<SessionImpl>(shared_from_this()); }
  std::string where() const { return target_.host + ":" + target_.port; }

  void teardown() {
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    if (sock.is_open()) sock.shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
    resolver_.cancel();
    close_timer_.cancel();
  }

  void dial_failed(Error e) {
    broken_ = e;
    teardown();
    if (auto cb = std::move(on_open_)) cb(Fail(std::move(e)));
    on_open_ = nullptr;
  }

  void on_resolve(const beast::error_code& ec, tcp::resolver::results_type res) {
    if (aborted_) return dial_failed(Aborted());
    if (ec) return dial_failed(NetError(fmt::format("lookup {}", target_.host), ec));
    beast::get_lowest_layer(ws_).async_connect(
        res, [self = self()](const beast::error_code& ec2, const tcp::endpoint&) { self->on_connect(ec2); });
  }

  void on_connect(const beast::error_code& ec) {
    if (aborted_) return dial_failed(Aborted());
    if (ec) return dial_failed(NetError(fmt::format("dial tcp {}", where()), ec));
    auto& sock = beast::get_lowest_layer(ws_).socket();
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    SetKeepAlive(sock, opts_);
    if constexpr (kTLS) {
      if (!SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), target_.host.c_str())) {
        return dial_failed(Error(ErrorKind::kClosed, fmt::format("tls handshake with {}: cannot set the server name", where())));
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
    if (aborted_) return dial_failed(Aborted());
    if (ec) return dial_failed(NetError(fmt::format("tls handshake with {}", where()), ec));
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout to{};
    to.handshake_timeout = opts_.handshake_timeout;
    to.idle_timeout = websocket::stream_base::none();  // the link's owner pings by itself
    to.keep_alive_pings = false;
    ws_.set_option(to);
    ws_.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
      req.set(http::field::user_agent, "ferrow-runner");
      if (!opts_.subprotocol.empty()) req.set(http::field::sec_websocket_protocol, opts_.subprotocol);
      for (const auto& [k, v] : opts_.headers) req.set(k, v);
    }));
    ws_.read_message_max(opts_.read_limit);
    ws_.auto_fragment(false);
    if (opts_.write_buffer_bytes > 0) ws_.write_buffer_bytes(opts_.write_buffer_bytes);
    if (events_.on_chunk) chunk_.resize(std::max<size_t>(opts_.read_chunk_bytes, 4096));
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) finish_pings(Status());
    });
    ws_.async_handshake(res_, target_.host_header, target_.target,
                        [self = self()](const beast::error_code& ec2) { self->on_handshake(ec2); });
  }

  void on_handshake(const beast::error_code& ec) {
    if (aborted_) return dial_failed(Aborted());
    if (ec) {
      unsigned status = res_.result_int();
      if (status != 0 && status != 101) {
        std::string text = fmt::format("websocket: bad handshake (HTTP status {})", status);
        if (status / 100 == 3) {
          // Redirects are not followed; the new address may carry a credential too.
          auto loc = res_[http::field::location];
          if (!loc.empty()) text += fmt::format(", redirected to {}", RedactURL(std::string(loc)));
        }
        Error e(status == 403 ? ErrorKind::kTokenRefused : ErrorKind::kGeneric, std::move(text));
        e.set_detail(std::to_string(status));
        return dial_failed(std::move(e));
      }
      return dial_failed(NetError(fmt::format("websocket handshake with {}", where()), ec));
    }
    {
      std::lock_guard<std::mutex> lk(mu);
      subprotocol = std::string(res_[http::field::sec_websocket_protocol]);
    }
    res_ = {};
    if constexpr (!kTLS) ws_.next_layer().follow_frames();
    open_ = true;
    auto cb = std::move(on_open_);
    on_open_ = nullptr;
    do_read();
    cb(Status());
  }

  void do_write() {
    // A caller that gave up before its message went out takes it back.
    while (!writes_.empty() && writes_.front().wanted && !writes_.front().wanted()) {
      auto op = std::move(writes_.front());
      writes_.pop_front();
      op.done(Fail(Error(ErrorKind::kCanceled, "write abandoned")));
    }
    if (writes_.empty()) return;
    auto& op = writes_.front();  // stays at the front until on_write
    ws_.text(op.kind == MessageKind::kText);
    writing_ = true;
    if (op.lent) return write_lent(op);
    ws_.async_write(asio::const_buffer(op.data.data(), op.data.size()),
                    [self = self()](const beast::error_code& ec, std::size_t) { self->on_write(ec); });
  }

  // A lent message: on ws:// one frame masked in place and written with one
  // gather write beside the stream; over TLS through the stream, which
  // masks as it copies into the records anyway.
  void write_lent(WriteOp& op) {
    auto on_done = [self = self()](const beast::error_code& ec, std::size_t = 0) { self->on_write(ec); };
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(op.pieces.size() + 1);
    bufs.emplace_back(frame_head_, 0);  // the header, filled in below
    uint64_t total = 0;
    for (const auto& p : op.pieces) {
      if (p.size == 0) continue;
      bufs.emplace_back(p.data, p.size);
      total += p.size;
    }
    unsigned char key[4];
    if constexpr (!kTLS) {
      if (keys_.Next(key)) {
        size_t phase = 0;
        for (const auto& p : op.pieces) phase = MaskInPlace(p.data, p.size, key, phase);
        bufs.front() = asio::const_buffer(frame_head_, FrameHeader(frame_head_, op.kind == MessageKind::kText, total, key));
        ws_.next_layer().write_frame(std::move(bufs), std::move(on_done));
        return;
      }
    }
    bufs.erase(bufs.begin());
    ws_.async_write(bufs, std::move(on_done));
  }

  void on_write(const beast::error_code& ec) {
    writing_ = false;
    auto op = std::move(writes_.front());
    writes_.pop_front();
    if (ec) {
      Error e = ec == websocket::error::closed ? Error(ErrorKind::kClosed, CloseText(ws_.reason()))
                                               : NetError("write", ec);
      op.done(Fail(e));
      return fail(std::move(e));
    }
    op.done(Status());
    if (!writes_.empty() && !writing_) do_write();  // `done` may have started the next
  }

  void do_read() {
    read_pending_ = true;
    if (events_.on_chunk) {
      ws_.async_read_some(asio::buffer(chunk_),
                          [self = self()](const beast::error_code& ec, std::size_t n) { self->on_chunk(ec, n); });
      return;
    }
    rbuf_.clear();
    dyn_.emplace(rbuf_);
    ws_.async_read(*dyn_, [self = self()](const beast::error_code& ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(const beast::error_code& ec) {
    read_pending_ = false;
    if (ec) {
      Error e = aborted_ ? Aborted()
                : ec == websocket::error::closed ? Error(ErrorKind::kClosed, CloseText(ws_.reason()))
                : ec == websocket::error::message_too_big
                    ? Error(ErrorKind::kInvalidArgument, "websocket: read limit exceeded")
                    : NetError("read", ec);
      return fail(std::move(e));
    }
    Message m;
    m.kind = ws_.got_text() ? MessageKind::kText : MessageKind::kBinary;
    dyn_.reset();
    m.data = std::move(rbuf_);
    rbuf_ = std::string();
    bool more = !events_.on_message || events_.on_message(std::move(m));
    if (broken_) return end();
    if (more) {
      do_read();
    } else {
      paused_ = true;
    }
  }

  void on_chunk(const beast::error_code& ec, std::size_t n) {
    if (ec) return on_read(ec);
    read_pending_ = false;
    MessageKind kind = ws_.got_text() ? MessageKind::kText : MessageKind::kBinary;
    bool more = events_.on_chunk(kind, std::string_view(chunk_.data(), n), ws_.is_message_done());
    if (broken_) return end();
    if (more) {
      do_read();
    } else {
      paused_ = true;
    }
  }

  void on_ping(const beast::error_code& ec) {
    ping_in_flight_ = false;
    if (ec) finish_pings(Fail(NetError("ping", ec)));
  }

  void finish_pings(const Status& r) {
    auto waiting = std::move(pings_);
    pings_.clear();
    for (auto& p : waiting) p(r);
  }

  void finish_close(Status st) {
    teardown();
    if (!broken_) broken_ = Error(ErrorKind::kClosed, "websocket: close sent");
    auto waiting = std::move(closers_);
    closers_.clear();
    for (auto& c : waiting) c(st);
    fail(*broken_);
  }

  // The link is broken: every waiting operation fails, and the owner hears
  // of the end once no read is left to report it.
  void fail(Error e) {
    if (!broken_) broken_ = std::move(e);
    if (on_open_) return dial_failed(*broken_);
    // The message on the wire stays at the front until its write completes.
    std::deque<WriteOp> queued;
    while (writes_.size() > (writing_ ? 1u : 0u)) {
      queued.push_front(std::move(writes_.back()));
      writes_.pop_back();
    }
    for (auto& w : queued) w.done(Fail(*broken_));
    finish_pings(Fail(*broken_));
    if (!read_pending_) end();
  }

  void end() {
    if (ended_ || !open_) return;
    ended_ = true;
    teardown();
    if (auto cb = std::move(events_.on_end)) cb(*broken_);
    events_ = {};
  }

  asio::io_context& ioc_;
  tcp::resolver resolver_;
  std::unique_ptr<ssl::context> tls_;
  WS ws_;
  asio::steady_timer close_timer_;
  Target target_;
  DialOptions opts_;
  WebSocket::Events events_;
  Done on_open_;
  http::response<http::string_body> res_;

  bool open_ = false;
  bool closing_ = false;
  bool aborted_ = false;
  bool ended_ = false;
  std::optional<Error> broken_;
  std::deque<WriteOp> writes_;
  std::string rbuf_;
  std::vector<char> chunk_;  // the one read buffer of `on_chunk`
  // The message is read straight into the string that is handed over.
  std::optional<asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> dyn_;
  bool writing_ = false;  // the front of `writes_` is on the wire
  unsigned char frame_head_[14];  // the header of the lent message on the wire
  MaskKeys keys_;
  bool read_pending_ = false;
  bool paused_ = false;
  bool ping_in_flight_ = false;
  std::vector<Done> pings_;
  std::vector<Done> closers_;
};

}  // namespace

Result<std::shared_ptr<WebSocket>> WebSocket::Dial(const std::string& url, DialOptions opts, Events events,
                                                   Done on_open) {
  auto t = ParseTarget(url);
  if (!t) return Fail(t.error());
  auto shared_loop = Loop::Shared();
  if (!shared_loop) return Fail(shared_loop.error());
  std::shared_ptr<Loop> loop = std::move(*shared_loop);
  auto& ioc = IoContext(*loop);
  std::shared_ptr<Session> s;
  if (t->tls) {
    static const bool ssl_ready = OPENSSL_init_ssl(0, nullptr) == 1;
    if (!ssl_ready) return Fail(Error(ErrorKind::kClosed, "tls: cannot initialise OpenSSL"));
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    LoadTrustStore(*tls);
    tls->set_verify_mode(opts.insecure_skip_verify ? ssl::verify_none : ssl::verify_peer);
    s = std::make_shared<SessionImpl<TlsWS>>(ioc, std::move(tls));
  } else {
    s = std::make_shared<SessionImpl<PlainWS>>(ioc, nullptr);
  }
  asio::post(ioc, [s, t = std::move(*t), opts = std::move(opts), events = std::move(events),
                   on_open = std::move(on_open)]() mutable {
    s->start_dial(std::move(t), std::move(opts), std::move(events), std::move(on_open));
  });
  return std::shared_ptr<WebSocket>(new WebSocket(std::move(loop), std::move(s)));
}

WebSocket::WebSocket(std::shared_ptr<Loop> loop, std::shared_ptr<Session> s) : loop_(std::move(loop)), s_(std::move(s)) {}

WebSocket::~WebSocket() { Abort(); }

void WebSocket::Send(MessageKind kind, std::string data, Done done, Wanted wanted) {
  loop_->Post([s = s_, kind, data = std::move(data), done = std::move(done), wanted = std::move(wanted)]() mutable {
    s->start_write(kind, std::move(data), std::move(done), std::move(wanted));
  });
}

void WebSocket::SendLent(MessageKind kind, std::vector<LentPiece> pieces, Done done) {
  if (loop_->OnLoop()) return s_->start_lent(kind, std::move(pieces), std::move(done));
  loop_->Post([s = s_, kind, pieces = std::move(pieces), done = std::move(done)]() mutable {
    s->start_lent(kind, std::move(pieces), std::move(done));
  });
}

void WebSocket::Ping(Done done) {
  loop_->Post([s = s_, done = std::move(done)]() mutable { s->start_ping(std::move(done)); });
}

void WebSocket::Close(int code, std::string reason, Done done) {
  loop_->Post([s = s_, code, reason = std::move(reason), done = std::move(done)]() mutable {
    s->start_close(code, std::move(reason), std::move(done));
  });
}

void WebSocket::Resume() {
  loop_->Post([s = s_] { s->resume(); });
}

void WebSocket::Abort() {
  loop_->Post([s = s_] { s->abort(); });
}

std::string WebSocket::Subprotocol() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->subprotocol;
}

}  // namespace ferrow::net
