#pragma once
// The profiling endpoint: a minimal HTTP/1.1 server (one request per
// connection; up to kMaxConnections served at once, so a running CPU profile
// does not hold up the index, heap or thread requests) with
//   /debug/pprof/           an index
//   /debug/pprof/profile    CPU profile in pprof format, ?seconds=N (default 30, at most 120)
//   /debug/pprof/heap       heap profile in pprof format: allocations sampled since Start (heap.h)
//   /debug/pprof/threads    every thread with its stack (also /debug/pprof/goroutine)
// It never serves the process's command line or environment: they carry the
// connection credentials.
//
// Thread-safety: Start and Stop from the owning thread. The server runs an
// accept task and one task per connection being served; Stop (and the
// destructor) joins them all.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/log.h"

namespace ferrow::profiling {

inline constexpr int kDefaultCPUSeconds = 30;
inline constexpr int kMaxCPUSeconds = 120;
// Connections served at once; one more is answered 503 at once.
inline constexpr int kMaxConnections = 4;

class Server {
 public:
  explicit Server(log::Logger logger) : logger_(std::move(logger)) {}
  ~Server() { Stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `addr` ("host:port", ":port" for every interface) and starts serving.
  Status Start(const std::string& addr);
  void Stop();
  int port() const { return port_; }

 private:
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void Serve();
  void Handle(int fd);
  // Joins the connection tasks that have finished; all of them with `all`.
  void Reap(bool all);

  log::Logger logger_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::list<Connection> connections_;  // touched by the accept task only, then by Stop
};

}  // namespace ferrow::profiling
