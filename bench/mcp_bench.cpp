// Tool-call round trip to server-everything's echo tool over a child's
// standard streams: through the runner's MCP skill (locking, id matching,
// result conversion) beside a bare client writing the same request line and
// reading lines until the answer (the floor). Run from the source tree root
// (or set FERROW_INTEROP_DIR) after `npm ci --ignore-scripts` in tests/interop.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "base/process.h"
#include "mcp/stdio.h"
#include "skills/mcp_skill.h"

namespace {

using namespace ferrow;

std::string EverythingPath() {
  const char* dir = std::getenv("FERROW_INTEROP_DIR");
  std::string base = dir != nullptr ? dir : "tests/interop";
  return base + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

void BM_SkillEcho(benchmark::State& state) {
  auto s = mcp::newMcpStdioServer(Context(), "node " + EverythingPath() + " stdio", "every", log::Logger());
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  auto skills = skills::NewMcpSkills(*s);
  std::shared_ptr<skills::McpSkill> echo;
  for (auto& k : skills) {
    if (k->ToolName() == "echo") echo = k;
  }
  json args{{"message", "hello"}, {"mission_id", "m1"}, {"tool_call_id", "t1"}};
  for (auto _ : state) {
    auto r = echo->Execute(Context(), args);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  (*s)->Close();
}
BENCHMARK(BM_SkillEcho)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor: the same bytes on the same kind of pipe, no framework.
struct Bare {
  std::shared_ptr<Process> p;
  std::string buf;
  bool Send(const std::string& line) {
    return ::write(p->stdin_fd(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  bool ReadAnswer(const std::string& id_mark) {
    for (;;) {
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        bool match = buf.compare(0, nl, id_mark) != 0 && buf.find(id_mark) < nl;
        buf.erase(0, nl + 1);
        if (match) return true;
      }
      char tmp[4096];
      ssize_t n = ::read(p->stdout_fd(), tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
  }
};

void BM_BareClientEcho(benchmark::State& state) {
  ProcessOptions o;
  o.argv = {"node", EverythingPath(), "stdio"};
  o.in = Stdio::kPipe;
  o.out = Stdio::kPipe;
  auto p = Process::Start(o);
  if (!p) {
    state.SkipWithError(p.error().message().c_str());
    return;
  }
  Bare b{*p, {}};
  b.Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"bare","version":"1.0"},"protocolVersion":"2024-11-05"}})"
         "\n");
  b.ReadAnswer("\"id\":1}");
  b.Send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  int64_t id = 2;
  for (auto _ : state) {
    std::string idtext = std::to_string(id++);
    b.Send(R"({"jsonrpc":"2.0","id":)" + idtext +
           R"(,"method":"tools/call","params":{"arguments":{"message":"hello","mission_id":"m1","tool_call_id":"t1"},"name":"echo"}})"
           "\n");
    if (!b.ReadAnswer("\"id\":" + idtext + "}")) state.SkipWithError("server ended");
  }
  (*p)->CloseStdin();
  (*p)->Signal(SIGKILL);
  (*p)->Wait();
}
BENCHMARK(BM_BareClientEcho)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
