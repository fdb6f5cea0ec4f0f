// ferrow-hub: a local stand-in for the platform, to see a runner at work.
//
//   ferrow-hub [--port N] [--file PATH] [--runner BINARY [runner flags...]]
//
// Listens on 127.0.0.1 (port N, default any free one). With --runner it
// starts that runner binary against itself; either way, for every runner
// that connects it prints the hello, calls echo and read_file (of PATH,
// default README.md) and prints the answers. With --runner it then stops the
// runner with SIGTERM and exits with 0 when everything answered; without it
// it keeps serving until interrupted.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/gotext.h"
#include "base/process.h"
#include "base/text.h"
#include "base/thread.h"
#include "hub/server.h"

namespace {

using namespace std::chrono_literals;
using namespace ferrow;

constexpr auto kHelloWait = 30s;
constexpr auto kCallWait = 30s;
// What the hub keeps of the runner's standard error (passed through whole) to
// say why it ended.
constexpr size_t kErrTail = 16 * 1024;
// The local key this hub accepts; it stands for nothing outside this machine.
constexpr const char* kLocalKey = "fhrun_local_hub_demo_key";

void Say(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string AnswerText(const json& reply) {
  if (reply.contains("error")) return "error: " + reply["error"].get<std::string>();
  std::string out;
  if (reply["result"].is_array()) {
    for (const auto& b : reply["result"]) out += b.value("text", "");
  }
  return out;
}

// Greets one runner and runs the demonstration calls. True when all answered.
bool Serve(hub::HubConn& conn, const std::string& file) {
  std::optional<json> hello;
  auto deadline = std::chrono::steady_clock::now() + kHelloWait;
  while (!hello && std::chrono::steady_clock::now() < deadline) {
    auto m = conn.Next(500ms);
    if (!m) {
      if (conn.WaitClosed(0ms)) break;
      continue;
    }
    if (m->kind != net::MessageKind::kText) continue;
    auto j = jsonx::Parse(m->data);
    if (j && j->value("type", "") == "runner.hello") hello = *j;
  }
  if (!hello) {
    Say("hub: no runner.hello arrived");
    return false;
  }
  std::vector<std::string> skills;
  if ((*hello)["skills"].is_object()) {
    for (const auto& [k, v] : (*hello)["skills"].items()) skills.push_back(k);
  }
  Say("hub: runner.hello from " + hello->value("hostname", "?") + " (" + hello->value("os", "") + "/" +
      hello->value("arch", "") + ", version " + hello->value("version", "") + "), skills: " +
      gotext::FormatList(skills));
  (void)conn.SendText(R"({"type":"runner.pong"})");

  struct Call {
    std::string skill;
    json args;
  } calls[] = {
      {"echo", json{{"message", "hello from the local hub"}}},
      {"read_file", json{{"path", file}, {"start_line", 1}, {"end_line", 5}}},
  };
  bool ok = true;
  int n = 0;
  for (const auto& c : calls) {
    std::string id = "demo-" + std::to_string(++n);
    Say("hub: -> " + c.skill + " " + c.args.dump());
    auto reply = hub::CallTool(conn, id, c.skill, c.args, kCallWait);
    if (!reply) {
      Say("hub: <- " + c.skill + " failed: " + reply.error().message());
      ok = false;
      continue;
    }
    if (reply->contains("error")) ok = false;
    Say("hub: <- " + c.skill + ":\n" + AnswerText(*reply));
  }
  return ok;
}

// Passes the runner's standard error through and keeps its last kErrTail
// bytes.
class ErrTail {
 public:
  explicit ErrTail(int fd) : fd_(fd) {}
  // Until the pipe ends, or, once Stop was called, until it has been quiet
  // for a moment (a process the runner left may still hold it).
  void Run() {
    char buf[4096];
    int after_stop = 0;
    while (true) {
      if (stop_ && ++after_stop > 256) return;  // a flood that goes on
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, 100);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        if (stop_) return;
        continue;
      }
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      (void)!::write(2, buf, static_cast<size_t>(n));
      std::lock_guard lk(mu_);
      tail_.append(buf, static_cast<size_t>(n));
      if (tail_.size() > kErrTail) tail_.erase(0, tail_.size() - kErrTail);
    }
  }
  // The runner's last word: its last line that is not empty; for a line of
  // the JSON log, its message and error.
  std::string LastWord() {
    std::lock_guard lk(mu_);
    std::string last;
    for (const auto& line : text::SplitLines(tail_)) {
      if (!text::TrimSpace(line).empty()) last = text::TrimSpace(line);
    }
    if (auto j = jsonx::Parse(last); j && j->is_object() && (*j)["msg"].is_string()) {
      std::string out = (*j)["msg"].get<std::string>();
      if ((*j)["error"].is_string()) out += ": " + (*j)["error"].get<std::string>();
      return out;
    }
    return last;
  }
  void Stop() { stop_ = true; }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string tail_;
};

// How the runner ended, and why when it said so.
std::string EndText(int status, ErrTail& err) {
  std::string out = gotext::ExitText(status);
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    if (std::string why = err.LastWord(); !why.empty()) out += ": " + why;
  }
  return out;
}

int Usage() {
  std::fprintf(stderr, "usage: ferrow-hub [--port N] [--file PATH] [--runner BINARY [runner flags...]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  IgnoreSigpipe();
  uint16_t port = 0;
  std::string file = "README.md";
  std::vector<std::string> runner;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else if (a == "--file" && i + 1 < argc) {
      file = argv[++i];
    } else if (a == "--runner" && i + 1 < argc) {
      for (++i; i < argc; ++i) runner.push_back(argv[i]);
    } else {
      return Usage();
    }
  }
  if (!std::filesystem::exists(file)) {
    std::fprintf(stderr, "ferrow-hub: %s does not exist\n", file.c_str());
    return 2;
  }
  file = std::filesystem::absolute(file).string();

  hub::HubOptions opts;
  opts.port = port;
  opts.accept_token = [](const std::string& t) { return t == kLocalKey; };
  auto h = hub::Hub::Start(opts);
  if (!h) {
    std::fprintf(stderr, "ferrow-hub: %s\n", h.error().message().c_str());
    return 1;
  }
  std::string url = (*h)->URL("/ws/runner");
  std::string connect = std::string("ferrowhub://connect?api_key=") + kLocalKey + "&server=" + url;
  Say("hub: listening on " + url);

  if (runner.empty()) {
    Say("hub: connect a runner with FERROW_CONNECT='" + connect + "'");
    while (true) {
      auto conn = (*h)->Accept(1h);
      if (conn) Serve(*conn, file);
    }
  }

  // A key file of its own, so the demonstration leaves the user's alone.
  char tmpl[] = "/tmp/ferrow-hub-XXXXXX";
  const char* tmp = mkdtemp(tmpl);
  if (tmp == nullptr) {
    std::perror("ferrow-hub: mkdtemp");
    return 1;
  }
  ProcessOptions po;
  po.argv = runner;
  po.env_add = {"FERROW_CONNECT=" + connect, std::string("FERROW_RUNNER_KEY_FILE=") + tmp + "/key"};
  po.out = Stdio::kInherit;
  po.err = Stdio::kPipe;
  auto proc = Process::Start(po);
  if (!proc) {
    std::fprintf(stderr, "ferrow-hub: start runner: %s\n", proc.error().message().c_str());
    std::filesystem::remove_all(tmp);
    return 1;
  }
  Say("hub: started the runner (pid " + std::to_string((*proc)->pid()) + ")");
  ErrTail err((*proc)->stderr_fd());
  auto reader = StartThread([&err] { err.Run(); });
  if (!reader) {
    std::fprintf(stderr, "ferrow-hub: %s\n", reader.error().message().c_str());
    (*proc)->Signal(SIGKILL);
    (*proc)->Wait();
    std::filesystem::remove_all(tmp);
    return 1;
  }
  bool ok = false;
  std::shared_ptr<hub::HubConn> conn;
  auto deadline = std::chrono::steady_clock::now() + kHelloWait;
  while (!conn && !(*proc)->ended() && std::chrono::steady_clock::now() < deadline) conn = (*h)->Accept(200ms);
  if (conn) {
    ok = Serve(*conn, file);
  }
  bool ended_by_itself = (*proc)->ended();
  (*proc)->Signal(SIGTERM);
  int status = (*proc)->Wait();
  err.Stop();
  reader->join();
  if (conn) {
    Say("hub: runner stopped: " + EndText(status, err));
  } else if (ended_by_itself) {
    Say("hub: the runner ended before it connected: " + EndText(status, err));
  } else {
    Say("hub: the runner did not connect within " + gotext::FormatDuration(kHelloWait) + "; stopped it: " +
        EndText(status, err));
  }
  std::filesystem::remove_all(tmp);
  Say(ok ? "hub: done, all calls answered" : "hub: done, some calls failed");
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
