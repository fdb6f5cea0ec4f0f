#pragma once
// A local TCP server on 127.0.0.1 and a free port, one thread per accepted
// connection running `handle(fd)`; the server closes the descriptor after
// it. Header only, with no test framework in it, so benchmarks use it too.
//
//   LocalTcpServer srv([](int fd) { ... });  srv.port()
//   ReadToEnd(fd), WriteAll(fd, bytes)        blocking helpers for handlers
//
// The destructor stops accepting, shuts down the connections still open (a
// handler blocked in a read sees its end) and joins every thread, so no
// handler outlives the server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace ferrow::testing {

// Reads until the peer's end of sending (or an error); the bytes read.
inline std::string ReadToEnd(int fd) {
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

// Reads until the peer's end of sending and only counts the bytes.
inline size_t DrainToEnd(int fd) {
  std::vector<char> buf(1 << 20);
  size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<size_t>(n);
  return total;
}

inline bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class LocalTcpServer {
 public:
  explicit LocalTcpServer(std::function<void(int fd)> handle) : handle_(std::move(handle)) {
    const LoopbackListener l = ListenLoopback(256);
    fd_ = l.fd;
    port_ = l.port;
    accepter_ = std::thread([this] { AcceptLoop(); });
  }
  ~LocalTcpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    ::close(fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  LocalTcpServer(const LocalTcpServer&) = delete;
  LocalTcpServer& operator=(const LocalTcpServer&) = delete;

  int port() const { return port_; }

 private:
  void AcceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lk(mu_);
      if (stopping_) {
        ::close(c);
        return;
      }
      open_.insert(c);
      threads_.emplace_back([this, c] {
        handle_(c);
        std::lock_guard lk2(mu_);
        open_.erase(c);
        ::close(c);
      });
    }
  }

  std::function<void(int)> handle_;
  int fd_ = -1;
  int port_ = 0;
  std::thread accepter_;
  std::mutex mu_;
  bool stopping_ = false;
  std::set<int> open_;
  std::vector<std::thread> threads_;
};

}  // namespace ferrow::testing
