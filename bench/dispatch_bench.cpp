// One tool request through the runner in process: decode of the frame,
// dispatch to echo, encode of the reply. The floor, measured in the same run,
// is a bare parse of the same payload plus a dump of the same reply.
//
// Reports ns per request (Google Benchmark's time) and allocations per
// request (counter "allocs").

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "client/client.h"
#include "skills/echo.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace ferrow {
namespace {

class DiscardConnection : public client::Connection {
 public:
  Status Write(const Context&, client::MessageKind, std::string_view data) override {
    bytes += data.size();
    return {};
  }
  std::optional<Result<client::Message>> ReadUntil(const Context&,
                                                   std::optional<SteadyClock::time_point>) override {
    return Result<client::Message>(Fail(Error("no reads")));
  }
  void PingAsync(std::function<void(Status)> done) override { done(Status()); }
  Status Close(int, std::string_view) override { return {}; }
  size_t bytes = 0;
};

const char* kPayload =
    R"({"tool_id":"toolu_01ABCDEF","skill_name":"echo","tool_name":"echo","mission_id":"mission-42",)"
    R"("arguments":{"message":"hello from the platform, please echo this line back"}})";

void BM_DispatchEcho(benchmark::State& state) {
  log::Logger quiet;  // discards
  auto reg = skills::NewRegistry(quiet);
  (void)reg->Register(skills::NewEchoSkill(quiet));
  client::Client c(quiet, config::Config(), reg);
  auto conn = std::make_shared<DiscardConnection>();
  c.SetConn(std::make_shared<client::connWrapper>(conn));
  std::string frame = client::BuildFrame(client::FrameToolExecute, kPayload);
  Context ctx = Context().child();
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto st = c.HandleToolExecute(ctx, frame);
    benchmark::DoNotOptimize(st);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DispatchEcho);

void BM_FloorParseAndDump(benchmark::State& state) {
  std::string payload = kPayload;
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    json req = json::parse(payload);
    json reply = {{"result", json::array({{{"type", "text"}, {"text", "Echo: " + req["arguments"]["message"].get<std::string>()}}})},
                  {"tool_id", req["tool_id"]}};
    std::string out = reply.dump();
    benchmark::DoNotOptimize(out);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before),
                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FloorParseAndDump);

}  // namespace
}  // namespace ferrow

BENCHMARK_MAIN();
