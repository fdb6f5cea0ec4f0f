/*
 * Serves the profiling endpoints over plain HTTP. Start resolves and binds the listening socket,
 * records the port actually bound, and starts the accept task running Serve. Serve polls in short
 * slices so it notices stop_, joins finished connection tasks, and starts one task per accepted
 * connection, answering 503 beyond kMaxConnections. Each task runs Handle: it reads the request
 * head under a deadline, routes the GET path to the index, thread stacks, a CPU profile captured
 * through a temporary file, or the heap profile, and writes one response before the socket closes.
 * Stop sets stop_, joins the accept task, then joins every connection task and closes the
 * listener.
 */
#include "profiling/server.h"

#include <gperftools/profiler.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>


#include "base/fs.h"
#include "base/gotext.h"
#include "base/text.h"
#include "base/thread.h"
#include "profiling/heap.h"
#include "profiling/pprof.h"
#include "profiling/stacks.h"

namespace ferrow::profiling {
namespace {

// Poll slice. It bounds how long Serve and Handle take to notice stop_, and it is the sleep step
// while a CPU profile runs.
constexpr int kPollMillis = 100;
// Whole budget for receiving a request head, counted from the first read attempt rather than per
// read.
constexpr auto kReadTimeout = std::chrono::seconds(5);
// The check runs before each read, so the head can grow past this by up to one 4096-byte read
// before 431 is sent.
constexpr size_t kMaxRequestHead = 16 * 1024;

// Sends until every byte is out, retrying after EINTR and after partial sends. Any other error or
// a zero return drops the rest silently. MSG_NOSIGNAL keeps a peer that has closed from raising
// SIGPIPE.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Writes one complete response. Content-Length and Connection: close tell the client where the
// body ends, because each connection carries exactly one request.
void Respond(int fd, int code, std::string_view reason, std::string_view type, std::string_view body) {
  WriteAll(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n"
                           "X-Content-Type-Options: nosniff\r\n\r\n",
                           code, reason, type, body.size()));
  WriteAll(fd, body);
}

// Returns the value of the first pair whose key matches, with no percent-decoding. A bare key and
// an absent key both give an empty string; for example "a=1&seconds=5" with key "seconds" gives
// "5".
std::string QueryValue(std::string_view query, std::string_view key) {
  for (auto pair : text::Split(query, '&')) {
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
  }
  return "";
}

}  // namespace

Status Server::Start(const std::string& addr) {
  // rfind keeps an IPv6 host's own colons: "[::1]:6060" splits into "[::1]" and "6060", and the
  // brackets are then stripped.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Failf("listen tcp {}: address {}: missing port in address", addr, addr);
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // An empty host passes nullptr, which together with AI_PASSIVE yields the wildcard addresses, so
  // ":6060" listens on every interface.
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Failf("listen tcp {}: {}", addr, ::gai_strerror(rc));
  }
  int fd = -1, err = 0;
  // Tries each resolved address until one both binds and listens. err keeps the errno of the last
  // failure for the message.
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
      err = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  if (fd < 0) return Failf("listen tcp {}: {}", addr, gotext::ErrnoText(err));
  // With port "0" the kernel picks the port; getsockname reads back the one bound so that port()
  // reports it.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  listen_fd_ = fd;
  // The accept task starts before the stack dumper and heap sampling are set up. If the task
  // cannot start, the listener is closed and neither is installed.
  auto thread = StartThread([this] { Serve(); });
  if (!thread) {
    ::close(fd);
    listen_fd_ = -1;
    return Fail(Wrap(thread.error(), "profiling server"));
  }
  InstallStackDumper();
  StartHeapSampling();
  thread_ = std::move(*thread);
  return {};
}

// stop_ is set first, so the accept task leaves its loop within one poll slice and adds no
// connection while Reap(all) joins the rest. Connection tasks also watch stop_ while reading or
// profiling. A second call does no harm, because the join and the close are guarded.
void Server::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  Reap(/*all=*/true);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void Server::Reap(bool all) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (!all && !it->done) {
      ++it;
      continue;
    }
    if (it->thread.joinable()) it->thread.join();
    // The entry is erased only after its join, because the running task holds a reference to its
    // Connection.
    it = connections_.erase(it);
  }
}

void Server::Serve() {
  while (!stop_) {
    Reap(/*all=*/false);
    pollfd p{listen_fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, kPollMillis);
    // On a timeout or EINTR the loop goes back to recheck stop_ and reap.
    if (rc <= 0) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // The count includes tasks that have finished but are not yet joined; the Reap at the top of
    // the loop frees those first.
    if (connections_.size() >= static_cast<size_t>(kMaxConnections)) {
      Respond(c, 503, "Service Unavailable", "text/plain", "too many requests\n");
      ::close(c);
      continue;
    }
    // std::list keeps conn's address stable while other entries are added and erased, so the task
    // can safely hold a reference to it.
    Connection& conn = connections_.emplace_back();
    auto thread = StartThread([this, c, &conn] {
      Handle(c);
      // Marked before the close, so a client that has seen the end of its
      // answer finds the place free again.
      conn.done = true;
      ::close(c);
    });
    if (!thread) {
      connections_.pop_back();
      Respond(c, 503, "Service Unavailable", "text/plain", "too many requests\n");
      ::close(c);
      continue;
    }
    conn.thread = std::move(*thread);
  }
}

void Server::Handle(int fd) {
  std::string head;
  auto until = std::chrono::steady_clock::now() + kReadTimeout;
  // The end of the head is accepted with either CRLF or bare LF line ends. A request body, if any,
  // is never read.
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
    if (head.size() > kMaxRequestHead) return Respond(fd, 431, "Request Header Fields Too Large", "text/plain", "");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // When time is up or the server is stopping, the connection closes without a response.
    if (left.count() <= 0 || stop_) return;
    pollfd p{fd, POLLIN, 0};
    // Each wait lasts at most one poll slice, so the deadline and stop_ are checked again; a
    // timeout simply loops.
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), kPollMillis))) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  auto line = head.substr(0, head.find_first_of("\r\n"));
  auto words = text::Split(line, ' ');
  // The request line must be exactly method, target and version separated by single spaces;
  // anything else gets 400.
  if (words.size() != 3) return Respond(fd, 400, "Bad Request", "text/plain", "bad request\n");
  if (words[0] != "GET") return Respond(fd, 405, "Method Not Allowed", "text/plain", "method not allowed\n");
  std::string_view target = words[1];
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();

  if (path == "/debug/pprof/" || path == "/debug/pprof") {
    return Respond(fd, 200, "OK", "text/plain; charset=utf-8",
                   "profile  CPU profile (pprof), ?seconds=N\n"
                   "heap     sampled live and total allocations since the server started (pprof)\n"
                   "threads  every thread with its stack\n");
  }
  if (path == "/debug/pprof/threads" || path == "/debug/pprof/goroutine") {
    return Respond(fd, 200, "OK", "text/plain; charset=utf-8", AllThreadStacks());
  }
  if (path == "/debug/pprof/profile") {
    long long secs = kDefaultCPUSeconds;
    // An absent or empty seconds value keeps kDefaultCPUSeconds. A non-number, or a value of zero
    // or less, gets 400. Larger values are capped, so seconds=500 profiles for kMaxCPUSeconds.
    if (std::string s = QueryValue(query, "seconds"); !s.empty() && (!text::ParseInt64(s, &secs) || secs <= 0)) {
      return Respond(fd, 400, "Bad Request", "text/plain", "invalid seconds\n");
    }
    secs = std::min<long long>(secs, kMaxCPUSeconds);
    // mkstemp only reserves a unique name. The descriptor is closed at once, and the profiler
    // writes to the path itself.
    char tmpl[] = "/tmp/ferrow-cpu-XXXXXX";
    int tfd = ::mkstemp(tmpl);
    if (tfd < 0) return Respond(fd, 500, "Internal Server Error", "text/plain", "cannot create profile file\n");
    ::close(tfd);
    if (!ProfilerStart(tmpl)) {
      ::unlink(tmpl);
      return Respond(fd, 500, "Internal Server Error", "text/plain", "could not enable CPU profiling\n");
    }
    auto begin = std::chrono::steady_clock::now();
    auto end = begin + std::chrono::seconds(secs);
    // Sleeps in poll slices so that Stop can cut the profile short. The duration handed on is the
    // measured time, not the requested seconds.
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMillis));
    }
    ProfilerStop();
    auto data = fs::ReadFile(tmpl);
    ::unlink(tmpl);
    if (!data) return Respond(fd, 500, "Internal Server Error", "text/plain", "cannot read profile\n");
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin);
    auto prof = FromCPUProfile(*data, took.count());
    if (!prof) return Respond(fd, 500, "Internal Server Error", "text/plain", prof.error().message() + "\n");
    return Respond(fd, 200, "OK", "application/octet-stream", *prof);
  }
  if (path == "/debug/pprof/heap") {
    auto prof = HeapProfile();
    if (!prof) return Respond(fd, 500, "Internal Server Error", "text/plain", prof.error().message() + "\n");
    return Respond(fd, 200, "OK", "application/octet-stream", *prof);
  }
  Respond(fd, 404, "Not Found", "text/plain", "404 page not found\n");
}

}  // namespace ferrow::profiling
