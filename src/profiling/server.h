#pragma once
// The profiling endpoint: a minimal HTTP/1.1 server (one request per
// connection, served one at a time) with
//   /debug/pprof/           an index
//   /debug/pprof/profile    CPU profile in pprof format, ?seconds=N (default 30, at most 120)
//   /debug/pprof/heap       heap profile in pprof format: allocations sampled since Start (heap.h)
//   /debug/pprof/threads    every thread with its stack (also /debug/pprof/goroutine)
// It never serves the process's command line or environment: they carry the
// connection credentials.
//
// Thread-safety: Start and Stop from the owning thread; the server runs one
// task of its own, joined by Stop (and the destructor).

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/log.h"

namespace ferrow::profiling {

inline constexpr int kDefaultCPUSeconds = 30;
inline constexpr int kMaxCPUSeconds = 120;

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
  void Serve();
  void Handle(int fd);

  log::Logger logger_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ferrow::profiling
