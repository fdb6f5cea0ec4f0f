#pragma once
// A listening TCP socket on 127.0.0.1 at a port the kernel picks: how every
// local server of the tests opens its listener. Header only, with no test
// framework in it, so benchmarks use it too.
//
//   auto l = ListenLoopback(64);   l.fd (the caller closes it), l.port
//   RefusedLoopbackPort dead;      dead.port(): connecting is refused there
//                                  for as long as `dead` lives

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace ferrow::testing {

struct LoopbackListener {
  int fd = -1;
  uint16_t port = 0;
};

// Throws std::runtime_error when no such socket can be had.
inline LoopbackListener ListenLoopback(int backlog) {
  LoopbackListener l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l.fd < 0 || ::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.fd, backlog) != 0 ||
      ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (l.fd >= 0) ::close(l.fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  l.port = ntohs(a.sin_port);
  return l;
}

// A port of 127.0.0.1 on which nothing listens, for a dial that must fail.
// A socket stays bound to it, never listening: a connection is refused, and
// no other socket of the machine can take the port meanwhile. (A port that
// was bound and closed again goes back to the kernel, which hands it to the
// next server that asks, often one of a test running beside: the dial meant
// to fail then reaches that server, as one more request it did not expect.)
class RefusedLoopbackPort {
 public:
  // Throws std::runtime_error when no such socket can be had.
  RefusedLoopbackPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot bind on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
  }
  ~RefusedLoopbackPort() { ::close(fd_); }
  RefusedLoopbackPort(const RefusedLoopbackPort&) = delete;
  RefusedLoopbackPort& operator=(const RefusedLoopbackPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace ferrow::testing
