// The platform link over loopback: tool round trips through the runner
// (echo, read_file of 4 KiB) at 1, 64 and 512 (echo) requests in flight, beside a plain
// Beast echo pair as the floor; with FERROW_RUNNER_BIN set, also the real
// binary's time from exec to hello and its idle resident memory.
//
// Counters: p50_us / p99_us of the per-request round trip.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/process.h"
#include "main/compose.h"
#include "client/runner.h"
#if __has_include("net/conn.h")
#include "net/conn.h"
namespace wire = ferrow::net;
#else
#include "client/websocket.h"  // the layout before the network package
namespace wire = ferrow::client;
#endif
#include "hub/server.h"

namespace {

using namespace ferrow;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Measures the platform link over loopback with a shared runner fixture, a bare Beast echo pair
// and an exec'd runner binary. RunnerFixture starts a hub, connects a RunnerClient to it on a
// background thread and waits for its hello. RunBatch then pushes batches of tool frames through
// that one connection, matching each result to its send time by tool_id. BM_FloorBeastEcho bounces
// the same frame through a plain echo peer to give the lower bound. Report sorts the collected
// round trips and publishes their median and 99th percentile.
void Report(benchmark::State& st, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  st.counters["p50_us"] = us[us.size() / 2];
  // Index is min(n-1, n*99/100): with 64 samples 64*99/100 = 63, the last one; with 1 sample both
  // terms are 0.
  st.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Holds one hub, one runner client and its connection for the whole process, so the tool
// benchmarks skip start-up cost.
struct RunnerFixture {
  std::unique_ptr<hub::Hub> hub;
  std::shared_ptr<client::Client> client;
  std::unique_ptr<client::RunnerClient> runner;
  Context ctx = Context::Background().child();
  std::thread th;
  std::shared_ptr<hub::HubConn> conn;
  std::string file;

  RunnerFixture() {
    hub = std::move(*hub::Hub::Start());
    config::Config cfg;
    cfg.ServerURL = hub->URL();
    cfg.AuthString = "bench";
    client = app::NewClient(Context::Background(), log::Logger(), cfg).client;
    runner = std::make_unique<client::RunnerClient>(client, "bench");
    // The runner runs on its own thread until ctx is cancelled in the destructor.
    th = std::thread([this] { (void)runner->Run(ctx); });
    conn = hub->Accept(10s);
    // Skips any binary frames until the first text message, the hello; a 1 s wait with nothing
    // arriving also ends the loop.
    while (auto m = conn->Next(1s)) {
      if (m->kind == wire::MessageKind::kText) break;  // the hello
    }
    file = (std::filesystem::temp_directory_path() / "ferrow_bench_4k.txt").string();
    std::ofstream out(file);
    // Appends whole lines until the stream position reaches 4096, so the file ends slightly past 4
    // KiB.
    for (int i = 0; out.tellp() < 4096; ++i) out << "line " << i << " of the benchmark file, some text\n";
  }
  ~RunnerFixture() {
    // Cancelling first lets the runner's Run see the cancel before join waits for the thread.
    ctx.cancel();
    th.join();
    conn.reset();
  }
};

RunnerFixture& Fixture() {
  // A function-local static is built on first use and shared by both tool benchmarks.
  static RunnerFixture f;
  return f;
}

void RunBatch(benchmark::State& st, const std::string& skill, const json& args) {
  auto& f = Fixture();
  int inflight = static_cast<int>(st.range(0));
  std::vector<double> us;
  // seq keeps counting across iterations, so ids stay unique: with 64 in flight the first batch
  // uses b1 to b64, the next b65 to b128.
  uint64_t seq = 0;
  for (auto _ : st) {
    std::map<std::string, Clock::time_point> sent;
    for (int i = 0; i < inflight; ++i) {
      std::string id = "b" + std::to_string(++seq);
      sent[id] = Clock::now();
      (void)f.conn->SendBinary(hub::ToolFrame(id, skill, skill, "", args));
    }
    int got = 0;
    while (got < inflight) {
      auto m = f.conn->Next(10s);
      // Ten seconds with no frame marks the whole benchmark as failed.
      if (!m) {
        st.SkipWithError("no answer");
        return;
      }
      auto r = hub::ParseReply(m->data);
      // Frames other than tool results, and ids not in this batch's map, are ignored without
      // counting toward got.
      if (!r || r->type != client::FrameToolResult) continue;
      auto it = sent.find(r->payload.value("tool_id", ""));
      if (it == sent.end()) continue;
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - it->second).count());
      ++got;
    }
  }
  // One item is one round trip, so items = iterations × in-flight count.
  st.SetItemsProcessed(st.iterations() * inflight);
  Report(st, us);
}

void BM_ToolEcho(benchmark::State& st) { RunBatch(st, "echo", json{{"message", "ping"}}); }
void BM_ToolReadFile4K(benchmark::State& st) { RunBatch(st, "read_file", json{{"path", Fixture().file}}); }

// The floor: the same frames bounced by a bare echo peer over Beast.
void BM_FloorBeastEcho(benchmark::State& st) {
  auto h = std::move(*hub::Hub::Start());
  auto c = std::move(*wire::Dial(Context::Background(), h->URL()));
  auto peer = h->Accept(5s);
  Context ctx = Context::Background().child();
  // The 100 ms wait bounds how long the echo loop takes to notice the cancel.
  std::thread echo([&] {
    while (!ctx.done()) {
      auto m = peer->Next(100ms);
      if (m) (void)peer->SendBinary(std::move(m->data));
    }
  });
  int inflight = static_cast<int>(st.range(0));
  std::string frame = hub::ToolFrame("b", "echo", "echo", "", json{{"message", "ping"}});
  std::vector<double> us;
  for (auto _ : st) {
    // All frames are written before any read, and the i-th read is timed against the i-th send.
    std::vector<Clock::time_point> sent;
    for (int i = 0; i < inflight; ++i) {
      sent.push_back(Clock::now());
      (void)c->Write(Context::Background(), wire::MessageKind::kBinary, frame);
    }
    for (int i = 0; i < inflight; ++i) {
      (void)c->Read(Context::Background());
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[i]).count());
    }
  }
  ctx.cancel();
  echo.join();
  st.SetItemsProcessed(st.iterations() * inflight);
  Report(st, us);
}

// A field of /proc/<pid>/<file> in KiB ("VmRSS:" of status, "Private_Dirty:"
// of smaps_rollup).
long ProcKiB(pid_t pid, const char* file, const std::string& key) {
  // Returns the number after the key via atol, or -1 when the file cannot be read or no line
  // starts with the key.
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

// The real binary: exec to hello, and resident memory once idle.
void BM_BinaryStartToHello(benchmark::State& st) {
  const char* bin = std::getenv("FERROW_RUNNER_BIN");
  if (bin == nullptr) {
    st.SkipWithError("FERROW_RUNNER_BIN not set");
    return;
  }
  auto dir = std::filesystem::temp_directory_path() / "ferrow_bench_key";
  std::vector<double> ms;
  long rss = 0, dirty = 0;
  for (auto _ : st) {
    auto h = std::move(*hub::Hub::Start());
    ProcessOptions po;
    po.argv = {bin};
    po.env_add = {"FERROW_CONNECT=ferrowhub://connect?api_key=fhrun_bench_key_000000&server=" + h->URL(),
                  "FERROW_RUNNER_KEY_FILE=" + (dir / "key").string()};
    auto t0 = Clock::now();
    // t0 is taken before the start, so exec time counts toward hello.
    auto p = std::move(*Process::Start(po));
    auto conn = h->Accept(10s);
    // Waits for the first text message; a timeout or a failed accept also ends the wait.
    while (conn) {
      auto m = conn->Next(10s);
      if (!m || m->kind == wire::MessageKind::kText) break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // The one-second pause lets the process settle before its memory is read.
    std::this_thread::sleep_for(1s);
    rss = ProcKiB(p->pid(), "status", "VmRSS:");
    dirty = ProcKiB(p->pid(), "smaps_rollup", "Private_Dirty:");
    // Each iteration stops its process; the memory counters keep only the last iteration's values.
    p->Signal(SIGTERM);
    p->Wait();
    conn.reset();
  }
  std::filesystem::remove_all(dir);
  std::sort(ms.begin(), ms.end());
  // With three iterations the median is the element at index 1 after sorting.
  st.counters["hello_ms_p50"] = ms[ms.size() / 2];
  st.counters["idle_rss_kib"] = static_cast<double>(rss);
  st.counters["private_dirty_kib"] = static_cast<double>(dirty);
}

}  // namespace

BENCHMARK(BM_FloorBeastEcho)->Arg(1)->Arg(64)->Arg(512)->UseRealTime();
BENCHMARK(BM_ToolEcho)->Arg(1)->Arg(64)->Arg(512)->UseRealTime();
BENCHMARK(BM_ToolReadFile4K)->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(BM_BinaryStartToHello)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
