// Throughput through the port tunnel beside direct TCP to the same local
// server, in one run: the tunnel client on the network loop, a tunnel server
// made of the fake platform's WebSocket server and a yamux session in the
// server role, and a local server that reads a connection to its end and
// answers one byte. Arguments: streams, MiB per stream. Counter: MiB_per_s
// (wall clock).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "hub/server.h"
#include "tunnel/client.h"
#include "tunnel/yamux.h"

namespace ferrow {
namespace {

using namespace std::chrono_literals;


class SinkServer {
 public:
  SinkServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 128);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          std::vector<char> buf(1 << 20);
          while (read(c, buf.data(), buf.size()) > 0) {
          }
          (void)!write(c, "k", 1);
          close(c);
        }).detach();
      }
    });
  }
  ~SinkServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

void SendDirect(int port, size_t bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::vector<char> buf(128 * 1024, 'x');
  for (size_t off = 0; off < bytes;) {
    ssize_t n = write(fd, buf.data(), std::min(buf.size(), bytes - off));
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  char k;
  (void)!read(fd, &k, 1);
  close(fd);
}

void BM_DirectTCP(benchmark::State& state) {
  SinkServer sink;
  int streams = static_cast<int>(state.range(0));
  size_t kBytesPerStream = static_cast<size_t>(state.range(1)) << 20;
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int i = 0; i < streams; ++i) ts.emplace_back([&] { SendDirect(sink.port(), kBytesPerStream); });
    for (auto& t : ts) t.join();
  }
  state.counters["MiB_per_s"] = benchmark::Counter(static_cast<double>(kBytesPerStream) * streams / (1 << 20),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Tunnel(benchmark::State& state) {
  SinkServer sink;
  auto hub = *hub::Hub::Start();
  int port = sink.port();
  tunnel::Config cfg{hub->URL("/t"), "bench", "tok", {std::to_string(port)}, {}, {}};
  tunnel::Client client(cfg, log::Logger());
  Context ctx = Context::Background().child();
  std::thread task([&] { (void)client.Connect(ctx); });
  auto conn = hub->Accept(5s);
  (void)conn->Next(5s);
  (void)conn->SendText(R"({"url":"u"})");

  std::map<uint32_t, bool> replied;
  tunnel::yamux::Session s(tunnel::yamux::Role::kServer, {},
                           tunnel::yamux::Events{{},
                                                 [&](uint32_t id, std::string_view d) {
                                                   s.Consumed(id, d.size());
                                                   if (!d.empty()) replied[id] = true;
                                                 },
                                                 {},
                                                 {},
                                                 {},
                                                 {},
                                                 {}});
  int streams = static_cast<int>(state.range(0));
  size_t kBytesPerStream = static_cast<size_t>(state.range(1)) << 20;
  std::string chunk(256 * 1024, 'x');
  for (auto _ : state) {
    replied.clear();
    std::map<uint32_t, size_t> sent;
    std::string head{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    for (int i = 0; i < streams; ++i) {
      uint32_t id = *s.Open();
      (void)s.Write(id, head);
      sent[id] = 0;
    }
    size_t done = 0;
    while (done < sent.size()) {
      for (auto& [id, off] : sent) {
        if (off == kBytesPerStream) continue;
        off += *s.Write(id, std::string_view(chunk).substr(0, std::min(chunk.size(), kBytesPerStream - off)));
        if (off == kBytesPerStream) (void)s.CloseWrite(id);
      }
      std::string out = s.TakeOutput();
      bool idle = out.empty();
      if (!idle) (void)conn->SendBinary(std::move(out));
      for (auto wait = idle ? 5ms : 0ms; auto m = conn->Next(wait); wait = 0ms) s.Receive(m->data);
      done = 0;
      for (auto& [id, off] : sent) done += replied.count(id) ? 1 : 0;
    }
  }
  state.counters["MiB_per_s"] = benchmark::Counter(static_cast<double>(kBytesPerStream) * streams / (1 << 20),
                                                   benchmark::Counter::kIsIterationInvariantRate);
  ctx.cancel();
  hub->Stop();
  task.join();
}

BENCHMARK(BM_DirectTCP)->Args({1, 256})->Args({32, 16})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tunnel)->Args({1, 256})->Args({32, 16})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ferrow

BENCHMARK_MAIN();
