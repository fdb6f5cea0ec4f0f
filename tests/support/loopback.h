#pragma once
// A listening TCP socket on 127.0.0.1 at a port the kernel picks: how every
// local server of the tests opens its listener. Header only, with no test
// framework in it, so benchmarks use it too.
//
//   auto l = ListenLoopback(64);   l.fd (the caller closes it), l.port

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

}  // namespace ferrow::testing
