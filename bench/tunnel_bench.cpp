// Throughput through the port tunnel beside direct TCP to the same local
// servers, in one run. The tunnel client runs on the network loop as in the
// runner; the far end is a tunnel server of the bench's own, a Beast
// WebSocket server on an event loop of its own with a yamux session in the
// server role, that writes as fast as the windows let it and reads all the
// time, so the figures are those of the tunnel and not of the harness.
//
//   upload:   the far end sends N MiB per stream to a local sink (reads to
//             the end, answers one byte)
//   download: a local source sends N MiB per stream to the far end
//   relay:    one stream each way through a bare relay in the tunnel's place
//             (the ceiling of one thread carrying the bytes)
// Arguments: streams, MiB per stream. Counters: MiB_per_s (wall clock) and,
// for the tunnel and the relay, cpu_s_per_GiB (see SetCpuPerGiB); each
// case is repeated and its median reported. Pin the run to a few cores on a
// shared machine and compare the ratios of one run:
//
//   taskset -c 2-5 build-bench/bench/tunnel_bench
//
// With at least three cores allowed, the local servers keep to cores of
// their own, and the outside side (the far end's thread and the runner's
// network thread, the bare relay, or the direct clients) to the first two. Left to the
// scheduler, a local server and the network thread sometimes share a core,
// and the figures jump between two modes from run to run.

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <poll.h>
#include <sched.h>
#include <thread>
#include <vector>

#include "net/loop.h"
#include "support/tcp_server.h"
#include "tunnel/client.h"
#include "tunnel/yamux.h"

namespace ferrow {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
namespace yamux = tunnel::yamux;

constexpr int kRepetitions = 5;

// The cores of the two sides (empty: not pinned): `outside` for whatever
// carries the bytes to and from the outside (the far end and the runner's
// network thread, the bare relay, or the direct clients), `local` for the
// local servers.
struct Cores {
  std::vector<int> outside, local;
};

const Cores& Stages() {
  static const Cores c = [] {
    Cores r;
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return r;
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) cpus.push_back(i);
    if (cpus.size() < 3) return r;
    r.outside = {cpus[0], cpus[1]};
    r.local.assign(cpus.begin() + 2, cpus.end());
    return r;
  }();
  return c;
}

// Keeps the calling thread to `cpus` (nothing when empty).
void Pin(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  (void)::sched_setaffinity(0, sizeof set, &set);
}

// CPU time of one thread of this process, in seconds.
double CpuSeconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU time per GiB of the thread that carries a case's bytes (the runner's
// network thread, or the bare relay's threads): what the bytes cost it,
// beside the wall-clock rate that the other stages also set.
void SetCpuPerGiB(benchmark::State& state, double seconds, size_t bytes) {
  state.counters["cpu_s_per_GiB"] = seconds / (static_cast<double>(bytes) / (1u << 30));
}

// Output the far end lets wait before it stops writing stream data.
constexpr size_t kFarEndHighWater = 4u << 20;

// The local servers behind the tunnel (and the direct reference).
struct LocalServers {
  // Reads a connection to its end, then answers one byte.
  testing::LocalTcpServer sink{[](int fd) {
    Pin(Stages().local);
    testing::DrainToEnd(fd);
    testing::WriteAll(fd, "k");
  }};
  // Sends the bytes that the connection's first 8 bytes ask for, then ends.
  testing::LocalTcpServer source{[](int fd) {
    Pin(Stages().local);
    uint64_t want = 0;
    if (::read(fd, &want, sizeof want) != sizeof want) return;
    std::string chunk(256 * 1024, 'y');
    for (uint64_t off = 0; off < want;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), want - off));
      if (!testing::WriteAll(fd, std::string_view(chunk).substr(0, n))) return;
      off += n;
    }
  }};
};

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void UploadDirect(int port, size_t bytes) {
  Pin(Stages().outside);
  int fd = Dial(port);
  std::string buf(128 * 1024, 'x');
  for (size_t off = 0; off < bytes;) {
    size_t n = std::min(buf.size(), bytes - off);
    if (!testing::WriteAll(fd, std::string_view(buf).substr(0, n))) break;
    off += n;
  }
  ::shutdown(fd, SHUT_WR);
  char k;
  (void)!::read(fd, &k, 1);
  ::close(fd);
}

void DownloadDirect(int port, size_t bytes) {
  Pin(Stages().outside);
  int fd = Dial(port);
  uint64_t want = bytes;
  testing::WriteAll(fd, std::string_view(reinterpret_cast<char*>(&want), sizeof want));
  size_t got = testing::DrainToEnd(fd);
  ::close(fd);
  if (got != bytes) std::abort();
}

// CPU time of the bare relay's threads, added as each ends.
std::atomic<int64_t> relay_cpu_ns{0};

// A bare relay in place of the tunnel, on the runner's cores: one thread
// per connection moves the bytes between the outside connection and the
// local server as either becomes readable, with reads of the tunnel's copy
// buffer and whole writes, no framing and no masking. What it reaches is the
// ceiling of any design whose bytes all pass through one thread.
void Relay(int outside, int local_port) {
  Pin(Stages().outside);
  struct Count {
    double start = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    ~Count() { relay_cpu_ns += static_cast<int64_t>((CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start) * 1e9); }
  } count;
  int local = Dial(local_port);
  if (local < 0) return;
  std::vector<char> buf(tunnel::kCopyBuffer);
  pollfd fds[2] = {{outside, POLLIN, 0}, {local, POLLIN, 0}};
  for (int open = 2; open > 0 && ::poll(fds, 2, -1) > 0;) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      int to = i == 0 ? local : outside;
      ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n > 0 && testing::WriteAll(to, std::string_view(buf.data(), static_cast<size_t>(n)))) continue;
      ::shutdown(to, SHUT_WR);  // that direction has ended
      fds[i].fd = -1;           // poll skips it from now on
      --open;
    }
  }
  ::close(local);
}

// The tunnel server's side: accepts one tunnel client, answers its
// registration, then runs jobs of streams over the session.
class FarEnd {
 public:
  FarEnd() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket sock) {
      if (ec) return;
      sock.set_option(tcp::no_delay(true));
      ws_.emplace(std::move(sock));
      ws_->binary(true);
      ws_->auto_fragment(false);  // one frame per message, as a bulk server sends
      ws_->read_message_max(100u << 20);
      ws_->async_accept([this](beast::error_code ec2) {
        if (ec2) return;
        ws_->async_read(rbuf_, [this](beast::error_code ec3, size_t) {
          if (ec3) return;
          rbuf_.clear();
          ws_->text(true);
          ws_->async_write(asio::buffer(reply_), [this](beast::error_code ec4, size_t) {
            if (ec4) return;
            ws_->text(false);
            Read();
            std::lock_guard lk(mu_);
            ready_ = true;
            cv_.notify_all();
          });
        });
      });
    });
    thread_ = std::thread([this] {
      Pin(Stages().outside);
      ioc_.run();
    });
  }
  ~FarEnd() {
    asio::post(ioc_, [this] {
      beast::error_code ig;
      acceptor_.close(ig);
      if (ws_) beast::get_lowest_layer(*ws_).close(ig);
    });
    thread_.join();
  }

  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // Opens `streams` streams to `port`; each sends `up` bytes to the local
  // server, or (download) asks it for `down` bytes. Returns when all ended.
  void Run(int port, int streams, size_t up, size_t down) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ready_; });
    done_ = false;
    asio::post(ioc_, [=, this] {
      jobs_.clear();
      for (int i = 0; i < streams; ++i) {
        uint32_t id = *session_.Open();
        std::string head{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
        if (down > 0) {
          uint64_t want = down;
          head.append(reinterpret_cast<char*>(&want), sizeof want);
        }
        (void)session_.Write(id, head);
        jobs_[id] = Job{up, 0, down, 0, false};
        if (up == 0) (void)session_.CloseWrite(id);
      }
      Pump();
    });
    cv_.wait(lk, [&] { return done_; });
  }

 private:
  struct Job {
    size_t up = 0, sent = 0;
    size_t down = 0, got = 0;
    bool finished = false;
  };

  // Writes as fast as the windows allow, one message at a time. Stream data
  // goes out from `chunk_` itself, framed by headers the session gives
  // (a gather write: the far end copies nothing, so it keeps ahead of the
  // tunnel it measures).
  void Pump() {
    if (writing_) return;  // the write's completion pumps again
    parts_.clear();
    bufs_.clear();
    size_t queued = 0;
    for (auto& [id, j] : jobs_) {
      while (j.sent < j.up && queued < kFarEndHighWater) {
        auto n = session_.WriteHeader(id, std::min(chunk_.size(), j.up - j.sent));
        if (!n || *n == 0) break;
        Take();
        bufs_.emplace_back(chunk_.data(), *n);
        j.sent += *n;
        queued += *n;
        if (j.sent == j.up) (void)session_.CloseWrite(id);
      }
    }
    Take();
    if (bufs_.empty()) return;
    writing_ = true;
    ws_->async_write(bufs_, [this](beast::error_code ec, size_t) {
      writing_ = false;
      if (ec) return;
      Pump();
    });
  }

  // The session's own output so far, as the next piece of the message.
  void Take() {
    if (session_.OutputSize() == 0) return;
    parts_.push_back(session_.TakeOutput());
    bufs_.emplace_back(parts_.back().data(), parts_.back().size());
  }

  void Read() {
    ws_->async_read(rbuf_, [this](beast::error_code ec, size_t) {
      if (ec) return;
      auto d = rbuf_.data();
      session_.Receive(std::string_view(static_cast<const char*>(d.data()), d.size()));
      rbuf_.consume(rbuf_.size());
      Pump();
      Read();
    });
  }

  void Check(uint32_t id) {
    auto it = jobs_.find(id);
    if (it == jobs_.end() || it->second.finished) return;
    Job& j = it->second;
    bool ended = j.down > 0 ? j.got >= j.down : j.got > 0;
    if (!ended) return;
    j.finished = true;
    for (auto& [i, o] : jobs_)
      if (!o.finished) return;
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::optional<websocket::stream<tcp::socket>> ws_;
  beast::flat_buffer rbuf_;
  std::string reply_ = R"({"url":"bench"})";
  std::deque<std::string> parts_;  // a deque: pieces never move while the write runs
  std::vector<asio::const_buffer> bufs_;
  bool writing_ = false;
  std::string chunk_ = std::string(yamux::kMaxFrameData, 'x');
  std::map<uint32_t, Job> jobs_;
  yamux::Session session_{yamux::Role::kServer, {},
                          yamux::Events{{},
                                        [this](uint32_t id, std::string_view d) {
                                          session_.Consumed(id, d.size());
                                          if (auto it = jobs_.find(id); it != jobs_.end()) it->second.got += d.size();
                                          Check(id);
                                        },
                                        {},
                                        {},
                                        [this](uint32_t) { asio::post(ioc_, [this] { Pump(); }); },
                                        [this] { asio::post(ioc_, [this] { Pump(); }); },
                                        {}}};
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;  // the registration is answered
  bool done_ = false;
  std::thread thread_;
};

// One tunnel client connected to a far end, for one benchmark case.
struct TunnelRig {
  LocalServers& local;
  FarEnd far;
  tunnel::Client client;
  Context ctx = Context::Background().child();
  std::thread task;
  clockid_t net_clock = CLOCK_THREAD_CPUTIME_ID;  // the runner's network thread
  explicit TunnelRig(LocalServers& l)
      : local(l),
        client(tunnel::Config{far.URL(), "bench", "tok",
                              {std::to_string(l.sink.port()), std::to_string(l.source.port())}, {}, {}},
               log::Logger()) {
    std::promise<clockid_t> clock;
    if (auto loop = net::Loop::Shared()) {
      (*loop)->Post([&clock] {
        Pin(Stages().outside);
        clockid_t id{};
        (void)::pthread_getcpuclockid(::pthread_self(), &id);
        clock.set_value(id);
      });
      net_clock = clock.get_future().get();
    }
    task = std::thread([this] { (void)client.Connect(ctx); });
  }
  ~TunnelRig() {
    ctx.cancel();
    task.join();
  }
};

LocalServers& Servers() {
  static LocalServers s;
  return s;
}

void SetRate(benchmark::State& state, size_t per_stream, int streams) {
  state.counters["MiB_per_s"] = benchmark::Counter(static_cast<double>(per_stream) * streams / (1 << 20),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

// A case's shape: its streams, its bytes per stream and the local server
// they go to or come from.
struct Case {
  int streams;
  size_t bytes;
  bool upload;
  int LocalPort() const { return upload ? Servers().sink.port() : Servers().source.port(); }
};

Case CaseOf(const benchmark::State& state, bool upload) {
  return Case{static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)) << 20, upload};
}

// The case's streams as that many outside clients at once, dialling `port`.
void RunClients(benchmark::State& state, const Case& c, int port) {
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int i = 0; i < c.streams; ++i)
      ts.emplace_back([&] { c.upload ? UploadDirect(port, c.bytes) : DownloadDirect(port, c.bytes); });
    for (auto& t : ts) t.join();
  }
  SetRate(state, c.bytes, c.streams);
}

void RunDirect(benchmark::State& state, bool upload) {
  Case c = CaseOf(state, upload);
  RunClients(state, c, c.LocalPort());
}

void RunTunnel(benchmark::State& state, bool upload) {
  TunnelRig rig(Servers());
  Case c = CaseOf(state, upload);
  rig.far.Run(rig.local.sink.port(), 1, 1, 0);  // the session is up
  double cpu = CpuSeconds(rig.net_clock);
  for (auto _ : state) rig.far.Run(c.LocalPort(), c.streams, upload ? c.bytes : 0, upload ? 0 : c.bytes);
  SetRate(state, c.bytes, c.streams);
  SetCpuPerGiB(state, CpuSeconds(rig.net_clock) - cpu, c.bytes * c.streams);
}

// The case's streams through the bare relay, the way the direct cases run.
void RunRelay(benchmark::State& state, bool upload) {
  Case c = CaseOf(state, upload);
  int target = c.LocalPort();
  auto relay = std::make_unique<testing::LocalTcpServer>([target](int fd) { Relay(fd, target); });
  relay_cpu_ns = 0;
  RunClients(state, c, relay->port());
  relay.reset();  // joins the relay's threads, so all their time is counted
  SetCpuPerGiB(state, static_cast<double>(relay_cpu_ns.load()) / 1e9, c.bytes * c.streams);
}

void BM_DirectUpload(benchmark::State& state) { RunDirect(state, true); }
void BM_DirectDownload(benchmark::State& state) { RunDirect(state, false); }
void BM_TunnelUpload(benchmark::State& state) { RunTunnel(state, true); }
void BM_TunnelDownload(benchmark::State& state) { RunTunnel(state, false); }
void BM_RelayUpload(benchmark::State& state) { RunRelay(state, true); }
void BM_RelayDownload(benchmark::State& state) { RunRelay(state, false); }

// Each case runs once per repetition; the median is reported.
void Repeated(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);
}
void OneStream(benchmark::internal::Benchmark* b) { Repeated(b->Args({1, 256})); }
void OneAndMany(benchmark::internal::Benchmark* b) { Repeated(b->Args({1, 256})->Args({32, 16})); }

BENCHMARK(BM_DirectUpload)->Apply(OneAndMany);
BENCHMARK(BM_TunnelUpload)->Apply(OneAndMany);
BENCHMARK(BM_RelayUpload)->Apply(OneStream);
BENCHMARK(BM_DirectDownload)->Apply(OneAndMany);
BENCHMARK(BM_TunnelDownload)->Apply(OneAndMany);
BENCHMARK(BM_RelayDownload)->Apply(OneStream);

}  // namespace
}  // namespace ferrow

BENCHMARK_MAIN();
