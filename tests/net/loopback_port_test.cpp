// The tests' port for a dial that must fail (tests/support/loopback.h).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "support/loopback.h"

namespace ferrow::testing {
namespace {

// 0 when a connection to 127.0.0.1:`port` is made, else its errno.
int ConnectError(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int err = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// 0 when another server could listen on 127.0.0.1:`port` (set up as the
// servers of the tests and Asio's acceptors are), else its errno.
int ListenError(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int err = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// A port that was bound and closed again is free: the next server on the
// machine may get it, and with it a dial meant to fail. The held port is
// refused and stays out of every other server's reach.
TEST(RefusedLoopbackPort, IsRefusedAndNoOtherServerCanTakeIt) {
  RefusedLoopbackPort dead;
  ASSERT_NE(dead.port(), 0);
  EXPECT_EQ(ConnectError(dead.port()), ECONNREFUSED);
  EXPECT_EQ(ListenError(dead.port()), EADDRINUSE);
  EXPECT_EQ(ConnectError(dead.port()), ECONNREFUSED);
}

}  // namespace
}  // namespace ferrow::testing
