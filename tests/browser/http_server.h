#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 and port 0 for pages the browser loads:
// fixed routes, each connection served on a thread of its own, "Connection:
// close". A route's body may be sent `repeat` times over (a large download
// without holding it), without a length (chunked), and held back after its
// first piece until the test opens the route's gate.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace ferrow::testing {

// Holds a streamed body after its first piece until Open (or the server's end).
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // False when `stop` ended the wait.
  bool Wait(const std::atomic<bool>& stop) {
    std::unique_lock lk(mu_);
    while (!open_ && !stop.load()) cv_.wait_for(lk, std::chrono::milliseconds(50));
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class HttpServer {
 public:
  struct Route {
    std::string content_type;
    std::string body;
    int status = 200;
    std::string headers{};     // more header lines, each ending in "\r\n"
    uint64_t repeat = 1;       // the body is sent this many times
    bool chunked = false;      // no Content-Length: the client learns the size at the end
    std::shared_ptr<Gate> gate{};  // when set, the pieces after the first wait for it
  };

  HttpServer() {
    const LoopbackListener l = ListenLoopback(64);
    fd_ = l.fd;
    port_ = l.port;
    if (::pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { loop(); });
  }
  ~HttpServer() {
    stopping_ = true;
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  void Add(const std::string& path, Route r) {
    std::lock_guard lk(mu_);
    routes_[path] = std::move(r);
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The request heads received for `path`, as they came, oldest first.
  std::vector<std::string> Heads(const std::string& path) const {
    std::lock_guard lk(mu_);
    auto it = heads_.find(path);
    return it == heads_.end() ? std::vector<std::string>() : it->second;
  }

 private:
  void loop() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.emplace_back([this, c] {
        serve(c);
        ::close(c);
      });
    }
  }
  bool send(int c, std::string_view out) {
    size_t off = 0;
    while (off < out.size()) {
      if (stopping_.load()) return false;
      ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    size_t sp1 = req.find(' ');
    size_t sp2 = req.find(' ', sp1 + 1);
    std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    Route r{"text/plain", "not found", 404};
    {
      std::lock_guard lk(mu_);
      heads_[path].push_back(req.substr(0, req.find("\r\n\r\n")));
      auto it = routes_.find(path);
      if (it != routes_.end()) r = it->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: " + r.content_type + "\r\n";
    head += r.chunked ? "Transfer-Encoding: chunked\r\n"
                      : "Content-Length: " + std::to_string(r.body.size() * r.repeat) + "\r\n";
    head += r.headers + "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (!send(c, head)) return;
    std::string piece = r.body;
    if (r.chunked) piece = fmt_hex(r.body.size()) + "\r\n" + r.body + "\r\n";
    for (uint64_t i = 0; i < r.repeat; ++i) {
      if (i == 1 && r.gate && !r.gate->Wait(stopping_)) return;
      if (!send(c, piece)) return;
    }
    if (r.chunked) (void)send(c, "0\r\n\r\n");
  }
  static std::string fmt_hex(size_t n) {
    char b[32];
    std::snprintf(b, sizeof b, "%zx", n);
    return b;
  }

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::map<std::string, std::vector<std::string>> heads_;
  std::list<std::thread> conns_;  // touched by the accepting thread only, joined at the end
  std::thread thread_;
};

}  // namespace ferrow::testing
