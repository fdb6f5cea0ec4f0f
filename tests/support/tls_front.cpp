/*
 * Implements TlsFront with Boost.Asio on one io_context thread: Start makes a self-signed
 * certificate with the openssl command, loads it into a server TLS context and listens on a free
 * loopback port. Each accepted socket becomes a Pair that finishes the TLS handshake, connects in
 * plain TCP to the backend port and then pumps bytes both ways. A Pair stays alive through the
 * shared_from_this pointer captured in each of its pending handlers. The destructor stops the
 * io_context and joins its thread.
 */
#include "support/tls_front.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <cstdlib>
#include <thread>

namespace ferrow::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// One proxied connection: TLS outside, plain inside, both ways at once.
struct Pair : std::enable_shared_from_this<Pair> {
  ssl::stream<tcp::socket> outside;
  tcp::socket inside;
  // One buffer per direction: a buffer is read into again only from the handler of its write, so a
  // write never sees it overwritten.
  std::array<char, 16384> up{}, down{};
  // inside shares outside's executor, so every handler of a pair runs on the single io_context
  // thread.
  Pair(tcp::socket s, ssl::context& ctx) : outside(std::move(s), ctx), inside(outside.get_executor()) {}

  void Start(int backend_port) {
    auto self = shared_from_this();
    outside.async_handshake(ssl::stream_base::server, [self, backend_port](const boost::system::error_code& ec) {
      // A failed handshake drops the pair: no handler holds self any more, so it is destroyed.
      if (ec) return;
      tcp::endpoint to(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(backend_port));
      self->inside.async_connect(to, [self](const boost::system::error_code& ec2) {
        // A failed backend connect also closes the TLS socket, leaving no handler pending.
        if (ec2) return self->Close();
        self->Pump(self->outside, self->inside, self->up);
        self->Pump(self->inside, self->outside, self->down);
      });
    });
  }
  // Copies `from` to `to` through `buf` until either side ends.
  template <class From, class To>
  void Pump(From& from, To& to, std::array<char, 16384>& buf) {
    auto self = shared_from_this();
    from.async_read_some(asio::buffer(buf), [self, &from, &to, &buf](const boost::system::error_code& ec, size_t n) {
      // An error or end of stream on either side closes both sockets, which makes the other
      // direction's pending operation complete with an error, so that direction ends too.
      if (ec) return self->Close();
      asio::async_write(to, asio::buffer(buf.data(), n), [self, &from, &to, &buf](const boost::system::error_code& ec2, size_t) {
        if (ec2) return self->Close();
        self->Pump(from, to, buf);
      });
    });
  }
  void Close() {
    boost::system::error_code ig;
    inside.close(ig);
    outside.lowest_layer().close(ig);
  }
};

}  // namespace

struct TlsFront::Impl {
  // Concurrency hint of 1: all work runs on the one thread started in Start.
  asio::io_context ioc{1};
  ssl::context ctx{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::string cert;
  int backend = 0;
  std::thread thread;

  void Accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket s) {
      if (ec) return;
      std::make_shared<Pair>(std::move(s), ctx)->Start(backend);
      // The next accept is queued only after this one completes; an error, such as the acceptor
      // being closed, ends the loop.
      Accept();
    });
  }
};

std::unique_ptr<TlsFront> TlsFront::Start(int backend_port, const std::string& dir) {
  auto impl = std::make_unique<Impl>();
  impl->backend = backend_port;
  impl->cert = dir + "/front-cert.pem";
  std::string key = dir + "/front-key.pem";
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                    "-subj /CN=ferrow-test -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                    key + "' -out '" + impl->cert + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "openssl req failed: " << cmd;
    return nullptr;
  }
  boost::system::error_code ec;
  impl->ctx.use_certificate_chain_file(impl->cert, ec);
  if (!ec) impl->ctx.use_private_key_file(key, ssl::context::pem, ec);
  // Port 0 lets the system pick a free port, which port() reads back from the acceptor.
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  if (!ec) impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(16, ec);
  if (ec) {
    ADD_FAILURE() << "tls front: " << ec.message();
    return nullptr;
  }
  impl->Accept();
  // The thread starts only after the first accept is queued, so run() has work and does not return
  // at once.
  impl->thread = std::thread([ioc = &impl->ioc] { ioc->run(); });
  return std::unique_ptr<TlsFront>(new TlsFront(std::move(impl)));
}

TlsFront::TlsFront(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TlsFront::~TlsFront() {
  // stop() makes run() return even with accepts and pumps still pending, so the join cannot hang
  // on open connections.
  impl_->ioc.stop();
  impl_->thread.join();
}

int TlsFront::port() const { return impl_->acceptor.local_endpoint().port(); }

const std::string& TlsFront::cert_file() const { return impl_->cert; }

}  // namespace ferrow::testing
