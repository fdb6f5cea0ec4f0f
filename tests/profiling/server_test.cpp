#include "profiling/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "profiling/stacks.h"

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
  EXPECT_FALSE(Body(cpu).empty());  // the profiler's binary format, header included

  for (const char* p : {"/debug/pprof/cmdline", "/debug/pprof/environ", "/proc/self/environ", "/"}) {
    EXPECT_EQ(Get(s.port(), p).rfind("HTTP/1.1 404 ", 0), 0u) << p;
  }
  EXPECT_EQ(Get(s.port(), "/debug/pprof/profile?seconds=x").rfind("HTTP/1.1 400 ", 0), 0u);
  std::string heap = Get(s.port(), "/debug/pprof/heap");
  EXPECT_TRUE(heap.rfind("HTTP/1.1 200 ", 0) == 0 || heap.rfind("HTTP/1.1 501 ", 0) == 0) << heap;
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
}

}  // namespace
}  // namespace ferrow::profiling
