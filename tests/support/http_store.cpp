/*
 * Runs the loopback download store. An acceptor thread takes each connection and starts a thread
 * for it, which reads one request, records it and answers from the per-path table. All state sits
 * in one State shared by the threads and guarded by mu. The destructor sets stopping, shuts down
 * the open connections and the listener, and wakes stalled answers. It then joins the acceptor
 * before the connection threads.
 */
#include "support/http_store.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace ferrow::testing {

// conns holds the fds still being served, so the destructor can shut them down. threads only grows
// under mu, from the acceptor.
struct HttpStore::State {
  int listen_fd = -1;
  uint16_t port = 0;
  mutable std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::map<std::string, StoreAnswer> answers;
  std::map<std::string, int> requests;
  std::vector<SeenRequest> seen;
  std::set<int> conns;
  std::vector<std::thread> threads;
  std::thread acceptor;
};

namespace {

void SendAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    b.remove_prefix(static_cast<size_t>(n));
  }
}

void Serve(HttpStore::State& st, int fd) {
  std::string req;
  char buf[4096];
  // Headers are read until the blank line or about 64 KiB. The request line is split at its first
  // two spaces, so "GET /a?b HTTP/1.1" gives method GET and target /a?b.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  std::string path;
  SeenRequest seen;
  if (size_t sp = req.find(' '); sp != std::string::npos) {
    seen.method = req.substr(0, sp);
    size_t end = req.find(' ', sp + 1);
    if (end != std::string::npos) path = req.substr(sp + 1, end - sp - 1);
  }
  seen.target = path;
  size_t head_end = req.find("\r\n\r\n");
  if (head_end != std::string::npos) {
    // Starts at the end of the request line and takes the text between successive CRLFs, stopping
    // when it reaches head_end, whose line is empty. A repeated header keeps its last value.
    size_t at = req.find("\r\n");
    while (at < head_end) {
      size_t next = req.find("\r\n", at + 2);
      std::string line = req.substr(at + 2, next - at - 2);
      if (size_t colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = line.find_first_not_of(' ', colon + 1);
        seen.headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      at = next;
    }
    seen.body = req.substr(head_end + 4);
    size_t want = 0;
    // Body bytes that arrived with the headers count toward Content-Length. The wait for the rest
    // is capped at 64 MiB and ends early if the peer closes.
    if (auto it = seen.headers.find("content-length"); it != seen.headers.end()) want = std::stoul(it->second);
    want = std::min<size_t>(want, size_t{64} << 20);
    while (seen.body.size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      seen.body.append(buf, static_cast<size_t>(n));
    }
  }
  StoreAnswer a;
  {
    std::lock_guard lk(st.mu);
    // The request is counted and recorded before any answer is sent, so Requests and Seen show it
    // even while its answer stalls.
    ++st.requests[path];
    st.seen.push_back(std::move(seen));
    auto it = st.answers.find(path);
    if (it != st.answers.end()) {
      a = it->second;
    } else {
      a.status = 404;
      a.body = "404 page not found\n";
    }
  }
  // Content-Length always gives the full body size, even for a cut answer: a 100-byte body with
  // cut_at 10 announces 100 and sends 10, so the client sees a short body.
  std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " +
                     std::to_string(a.body.size()) + "\r\nConnection: close\r\n" +
                     (a.content_type.empty() ? "" : "Content-Type: " + a.content_type + "\r\n") +
                     (a.location.empty() ? "" : "Location: " + a.location + "\r\n") + "\r\n";
  SendAll(fd, head);
  if (a.cut == StoreAnswer::Cut::kNone) {
    SendAll(fd, a.body);
  } else {
    SendAll(fd, std::string_view(a.body).substr(0, a.cut_at));
    // kStall holds the connection until the destructor sets stopping, while kClose goes straight
    // to shutdown. If cut_at exceeds the body, substr sends the whole body.
    if (a.cut == StoreAnswer::Cut::kStall) {
      std::unique_lock lk(st.mu);
      st.stop_cv.wait(lk, [&] { return st.stopping; });
    }
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace

HttpStore::HttpStore() : st_(std::make_shared<State>()) {
  State& st = *st_;
  const LoopbackListener l = ListenLoopback(16);
  st.listen_fd = l.fd;
  st.port = l.port;
  // The lambda holds State by reference, which is sound because the destructor joins this thread
  // first. accept fails once the listener is shut down. EINTR and ECONNABORTED are retried; any
  // other error, or stopping, ends the loop.
  st.acceptor = std::thread([&st] {
    for (;;) {
      int fd = ::accept4(st.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lk(st.mu);
      if (fd < 0 || st.stopping) {
        if (fd >= 0) ::close(fd);
        if (st.stopping || (errno != EINTR && errno != ECONNABORTED)) return;
        continue;
      }
      st.conns.insert(fd);
      st.threads.emplace_back([&st, fd] {
        Serve(st, fd);
        // The fd is erased and closed under mu, so the destructor's shutdown loop never touches a
        // closed fd.
        std::lock_guard l(st.mu);
        st.conns.erase(fd);
        ::close(fd);
      });
    }
  });
}

HttpStore::~HttpStore() {
  State& st = *st_;
  {
    std::lock_guard lk(st.mu);
    st.stopping = true;
    for (int fd : st.conns) ::shutdown(fd, SHUT_RDWR);
  }
  // Notifying after setting stopping under the lock releases every kStall wait.
  st.stop_cv.notify_all();
  ::shutdown(st.listen_fd, SHUT_RDWR);
  st.acceptor.join();
  ::close(st.listen_fd);
  // No thread is added once the acceptor has ended.
  for (auto& t : st.threads) t.join();
}

uint16_t HttpStore::port() const { return st_->port; }
std::string HttpStore::base() const { return "http://127.0.0.1:" + std::to_string(st_->port); }

void HttpStore::Set(const std::string& path, StoreAnswer answer) {
  std::lock_guard lk(st_->mu);
  st_->answers[path] = std::move(answer);
}

int HttpStore::Requests(const std::string& path) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->requests.find(path);
  return it == st_->requests.end() ? 0 : it->second;
}

}  // namespace ferrow::testing

namespace ferrow::testing {

std::vector<SeenRequest> HttpStore::Seen() const {
  std::lock_guard lk(st_->mu);
  return st_->seen;
}

}  // namespace ferrow::testing
