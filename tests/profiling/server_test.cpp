#include "profiling/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "hub/server.h"
#include "profiling/heap.h"
#include "profiling/stacks.h"
#include "support/eventually.h"
#include "support/interop.h"
#include "support/temp_dir.h"

namespace ferrow::profiling {
namespace {

std::string Get(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::string Body(const std::string& resp) {
  size_t at = resp.find("\r\n\r\n");
  return at == std::string::npos ? "" : resp.substr(at + 4);
}

TEST(ProfilingServer, ServesProfilesAndNeverTheEnvironment) {
  Server s{log::Logger()};
  ASSERT_TRUE(s.Start("127.0.0.1:0"));
  ASSERT_GT(s.port(), 0);

  std::string threads = Get(s.port(), "/debug/pprof/threads");
  EXPECT_EQ(threads.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(Body(threads).find("thread "), std::string::npos);
  EXPECT_NE(Body(threads).find("(reporting)"), std::string::npos);

  std::string cpu = Get(s.port(), "/debug/pprof/profile?seconds=1");
  EXPECT_EQ(cpu.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_FALSE(Body(cpu).empty());

  for (const char* p : {"/debug/pprof/cmdline", "/debug/pprof/environ", "/proc/self/environ", "/"}) {
    EXPECT_EQ(Get(s.port(), p).rfind("HTTP/1.1 404 ", 0), 0u) << p;
  }
  EXPECT_EQ(Get(s.port(), "/debug/pprof/profile?seconds=x").rfind("HTTP/1.1 400 ", 0), 0u);
  std::string heap = Get(s.port(), "/debug/pprof/heap");
  EXPECT_EQ(heap.rfind("HTTP/1.1 200 ", 0), 0u) << heap.substr(0, 200);
  s.Stop();
}

// A CPU profile takes its whole duration; the other endpoints answer
// meanwhile, and connections beyond the bound are refused rather than queued
// behind it.
TEST(ProfilingServer, AnswersWhileACPUProfileRuns) {
  Server s{log::Logger()};
  ASSERT_TRUE(s.Start("127.0.0.1:0"));
  std::string cpu;
  std::thread profile([&] { cpu = Get(s.port(), "/debug/pprof/profile?seconds=3"); });
  // Until the profile's connection is being served, a request may be queued
  // behind nothing at all; either way it is answered.
  std::string index = Get(s.port(), "/debug/pprof/");
  EXPECT_EQ(index.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << index;
  std::string threads = Get(s.port(), "/debug/pprof/threads");
  EXPECT_EQ(threads.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  profile.join();
  EXPECT_EQ(cpu.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << cpu.substr(0, 200);

  // Connections that send nothing hold their task until the read time-out;
  // one more than the bound is answered 503 at once.
  std::vector<int> idle;
  for (int i = 0; i < kMaxConnections; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    idle.push_back(fd);
  }
  // The accept task takes connections in order, so by the time the next
  // one is accepted the idle ones hold every place.
  std::string refused = Get(s.port(), "/debug/pprof/");
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused;
  for (int fd : idle) ::close(fd);
  s.Stop();
}

TEST(ProfilingServer, ListenFailureIsAnError) {
  Server a{log::Logger()};
  ASSERT_TRUE(a.Start("127.0.0.1:0"));
  Server b{log::Logger()};
  auto st = b.Start("127.0.0.1:" + std::to_string(a.port()));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("address already in use"), std::string::npos) << st.error().message();
  EXPECT_FALSE(Server{log::Logger()}.Start("no-port"));
}

TEST(Stacks, ListsEveryThread) {
  InstallStackDumper();
  std::atomic<bool> stop{false};
  std::thread t([&] {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  std::string s = AllThreadStacks();
  stop = true;
  t.join();
  size_t blocks = 0;
  for (size_t at = s.find("thread "); at != std::string::npos; at = s.find("\nthread ", at + 1)) ++blocks;
  EXPECT_GE(blocks, 2u);
  EXPECT_EQ(s.find("(no answer)"), std::string::npos) << s;
  EXPECT_LE(AllThreadStacks(100).size(), 100u);
  // Frames carry function names, file-local ones too, and source lines:
  // every build keeps line tables.
  EXPECT_NE(s.find("ferrow::profiling::AllThreadStacks"), std::string::npos) << s;
  EXPECT_TRUE(std::regex_search(s, std::regex(R"(ferrow::.*\+0x[0-9a-f]+ \S+server_test\.cpp:\d+)"))) << s;
}

bool OnPath(const std::string& prog) {
  const char* path = std::getenv("PATH");
  for (auto dir : text::Split(path ? path : "", ':')) {
    if (!dir.empty() && ::access((std::string(dir) + "/" + prog).c_str(), X_OK) == 0) return true;
  }
  return false;
}

using ProfileEndpoint = testing::TempDirTest;

// The running binary's endpoint, read by Go's own pprof: the profiles must
// name our functions with no binary and no symbolization at hand.
TEST_F(ProfileEndpoint, GoPprofNamesOurFunctions) {
  using namespace std::chrono_literals;
  const char* bin = std::getenv("FERROW_RUNNER_BIN");
  if (bin == nullptr || !std::filesystem::exists(bin)) GTEST_SKIP() << "FERROW_RUNNER_BIN is not set to the binary";
  if (!OnPath("go")) GTEST_SKIP() << "no go on the PATH (golang-go) for go tool pprof";

  auto h = hub::Hub::Start();
  ASSERT_TRUE(h) << h.error().message();
  ProcessOptions po;
  po.argv = {bin, "--profile", "127.0.0.1:0"};
  po.env_add = {"FERROW_CONNECT=ferrowhub://connect?api_key=fhrun_pprof_key_00000001&server=" + (*h)->URL(),
                "FERROW_RUNNER_KEY_FILE=" + dir_ + "/state/key"};
  po.err = Stdio::kPipe;
  auto proc = Process::Start(po);
  ASSERT_TRUE(proc) << proc.error().message();
  std::mutex mu;
  std::string log;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read((*proc)->stderr_fd(), buf, sizeof buf)) > 0;) {
      std::lock_guard<std::mutex> lk(mu);
      log.append(buf, static_cast<size_t>(n));
    }
  });
  struct Stop {
    std::shared_ptr<Process> p;
    std::thread& t;
    ~Stop() {
      p->Signal(SIGKILL);
      p->Wait();
      t.join();
    }
  } stop{*proc, reader};

  auto conn = (*h)->Accept(10s);
  ASSERT_NE(conn, nullptr);
  int port = 0;
  testing::Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    std::smatch m;
    if (std::regex_search(log, m, std::regex(R"("msg":"Profiling server listening"[^\n]*"port":(\d+))"))) {
      port = std::stoi(m[1]);
    }
    return port != 0;
  });
  ASSERT_GT(port, 0) << log;

  // Work for the profiles: echo calls with 64 KiB messages, which also give
  // the heap sampler (one sample per 512 KiB on average) plenty to take.
  std::atomic<bool> busy{true};
  std::thread load([&] {
    std::string message(64 * 1024, 'x');
    for (int i = 0; busy; ++i) {
      if (!hub::CallTool(*conn, "p" + std::to_string(i), "echo", json{{"message", message}}, 10s)) break;
    }
  });
  std::string cpu = Get(port, "/debug/pprof/profile?seconds=2");
  std::string heap = Get(port, "/debug/pprof/heap");
  std::string threads = Body(Get(port, "/debug/pprof/threads"));
  busy = false;
  load.join();

  ASSERT_EQ(cpu.rfind("HTTP/1.1 200 ", 0), 0u) << cpu.substr(0, 200);
  ASSERT_EQ(heap.rfind("HTTP/1.1 200 ", 0), 0u) << heap.substr(0, 200);
  ASSERT_TRUE(fs::WriteFile(dir_ + "/cpu.pb", Body(cpu), 0644));
  ASSERT_TRUE(fs::WriteFile(dir_ + "/heap.pb", Body(heap), 0644));
  for (auto [file, index] : {std::pair{"cpu.pb", "cpu"}, std::pair{"heap.pb", "alloc_space"}}) {
    auto out = testing::RunProgram({"go", "tool", "pprof", "-top", "-nodecount=10000", "-symbolize=none",
                                    std::string("-sample_index=") + index, dir_ + "/" + file},
                                   dir_);
    ASSERT_EQ(out.exit_code, 0) << out.err;
    EXPECT_NE(out.out.find("ferrow::"), std::string::npos) << file << ":\n" << out.out << out.err;
    EXPECT_EQ(out.out.find("[ferrow-runner]"), std::string::npos) << file << ":\n" << out.out;
  }
  // The heap profile attributes the echo's messages to the code that made
  // them, not to the allocator.
  auto heap_top = testing::RunProgram({"go", "tool", "pprof", "-top", "-cum", "-nodecount=10000", "-symbolize=none",
                                       "-sample_index=alloc_space", dir_ + "/heap.pb"},
                                      dir_);
  EXPECT_NE(heap_top.out.find("ferrow::skills::"), std::string::npos) << heap_top.out;
  EXPECT_TRUE(std::regex_search(threads, std::regex(R"(ferrow::.*\+0x[0-9a-f]+ \S+\.(cpp|h):\d+)"))) << threads;
}

// Held in a function of its own, for the profile to name.
__attribute__((noinline)) std::vector<std::unique_ptr<char[]>> HoldBlocksForProfile(size_t n, size_t size) {
  std::vector<std::unique_ptr<char[]>> v;
  for (size_t i = 0; i < n; ++i) v.emplace_back(new char[size]);
  return v;
}

// The in-use figure of HoldBlocksForProfile in a heap profile, in MB, as Go's pprof reads it
// (0 when the function is absent).
double InuseMB(const std::string& dir, const std::string& profile) {
  fs::WriteFile(dir + "/heap.pb", profile, 0644);
  auto out = testing::RunProgram({"go", "tool", "pprof", "-top", "-cum", "-unit=MB", "-nodecount=10000",
                                  "-symbolize=none", "-sample_index=inuse_space", dir + "/heap.pb"},
                                 dir);
  std::smatch m;
  // flat flat% sum% cum cum% name
  EXPECT_EQ(out.exit_code, 0) << out.err;
  if (!std::regex_search(out.out, m, std::regex(R"(\n\s*\S+\s+\S+\s+\S+\s+([0-9.]+)MB\s+\S+\s+[^\n]*HoldBlocksForProfile)"))) {
    return 0;  // not in the profile
  }
  return std::stod(m[1]);
}

// The function with the largest flat in-use figure.
std::string InuseTopFunction(const std::string& dir, const std::string& profile) {
  fs::WriteFile(dir + "/heap.pb", profile, 0644);
  auto out = testing::RunProgram({"go", "tool", "pprof", "-top", "-nodecount=1", "-symbolize=none",
                                  "-sample_index=inuse_space", dir + "/heap.pb"},
                                 dir);
  // The row after the header "flat  flat%   sum%        cum   cum%".
  size_t header = out.out.find("flat%");
  size_t row = header == std::string::npos ? header : out.out.find('\n', header);
  if (row == std::string::npos) return "";
  std::string line = out.out.substr(row + 1, out.out.find('\n', row + 1) - row - 1);
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"(^\s*\S+\s+\S+\s+\S+\s+\S+\s+\S+\s+(.+)$)"))) return "";
  return m[1];
}

// The sampler's estimate of a held 64 MiB, and its release once freed, with
// other threads allocating and freeing meanwhile (the lock-free lookups of
// frees race with entries moving in the table).
TEST_F(ProfileEndpoint, HeapSamplesFollowFrees) {
  if (!OnPath("go")) GTEST_SKIP() << "no go on the PATH (golang-go) for go tool pprof";
  StartHeapSampling();
  ASSERT_TRUE(HeapSamplingActive());
  std::atomic<bool> churn{true};
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; ++t) {
    ts.emplace_back([&, t] {
      std::vector<std::unique_ptr<char[]>> held(64);
      for (size_t i = 0; churn; ++i) held[i % 64].reset(new char[1024 + (i * 7919 + static_cast<size_t>(t)) % 65536]);
    });
  }
  auto held = HoldBlocksForProfile(16384, 4096);
  auto with = HeapProfile();
  held.clear();
  auto without = HeapProfile();
  churn = false;
  for (auto& th : ts) th.join();
  ASSERT_TRUE(with && without);
  double mb = InuseMB(dir_, *with);
  // The sampler's own frames are cut: the innermost frame is the allocator's entry.
  EXPECT_EQ(InuseTopFunction(dir_, *with).rfind("operator new", 0), 0u) << InuseTopFunction(dir_, *with);
  EXPECT_GT(mb, 40) << "estimate of 67 MB held";
  EXPECT_LT(mb, 100) << "estimate of 67 MB held";
  EXPECT_LT(InuseMB(dir_, *without), 1);
}

}  // namespace
}  // namespace ferrow::profiling
