#pragma once
// A Chromium that is not the runner's (the tests' external endpoint, the
// benchmark's floor): launched in a group of its own with parent-death
// SIGKILL, its DevTools line read from standard error, which is drained
// until the browser ends. Killed, group and all, when dropped.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "browser/manager.h"

namespace ferrow::testing {

class OwnChromium {
 public:
  // The arguments of a plain headless browser on `port` (0: any).
  static std::vector<std::string> PlainArgs(const std::string& profile, int port = 0) {
    return {"--remote-debugging-port=" + std::to_string(port), "--user-data-dir=" + profile, "--no-first-run",
            "--no-sandbox", "--headless=new", "--disable-gpu", "about:blank"};
  }

  // Prepares `profile` (made 0700, stale lock files removed) and starts the
  // browser with `args`; ws() stays empty when it printed no DevTools line
  // within `wait`, or could not start (error() says why).
  OwnChromium(const std::string& profile, const std::vector<std::string>& args,
              std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    auto bin = browser::findChromium();
    if (!bin) {
      error_ = bin.error().message();
      return;
    }
    (void)browser::PrepareProfileDir(profile);
    for (const char* f : {"SingletonLock", "SingletonSocket", "SingletonCookie"}) {
      (void)::unlink((profile + "/" + f).c_str());
    }
    ProcessOptions po;
    po.argv.push_back(*bin);
    po.argv.insert(po.argv.end(), args.begin(), args.end());
    po.err = Stdio::kPipe;
    po.group = ProcessGroup::kNewGroup;
    po.parent_death_signal = SIGKILL;
    auto p = Process::Start(po);
    if (!p) {
      error_ = p.error().message();
      return;
    }
    proc_ = *p;
    std::promise<std::string> found;
    auto fut = found.get_future();
    drain_ = std::thread([fd = proc_->stderr_fd(), found = std::move(found)]() mutable {
      static const std::regex re(R"(DevTools listening on (ws://\S+))");
      std::string buf;
      bool sent = false;
      char chunk[8192];
      for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (sent) continue;
        buf.append(chunk, static_cast<size_t>(n));
        std::smatch m;
        if (std::regex_search(buf, m, re)) {
          found.set_value(m[1].str());
          sent = true;
        }
      }
      if (!sent) found.set_value("");
    });
    if (fut.wait_for(wait) == std::future_status::ready) ws_ = fut.get();
    if (ws_.empty()) error_ = "no DevTools line from Chromium";
    std::smatch m;
    static const std::regex hostPort(R"(ws://([^/]+)/.*)");
    if (std::regex_match(ws_, m, hostPort)) hostPort_ = m[1].str();
  }
  ~OwnChromium() { Kill(); }
  OwnChromium(const OwnChromium&) = delete;
  OwnChromium& operator=(const OwnChromium&) = delete;

  void Kill() {
    if (!proc_) return;
    proc_->SignalGroup(SIGKILL);
    proc_->Wait();
    if (drain_.joinable()) drain_.join();
    proc_.reset();
  }

  const std::string& ws() const { return ws_; }  // the full DevTools address
  const std::string& hostPort() const { return hostPort_; }
  int port() const { return std::stoi(hostPort_.substr(hostPort_.rfind(':') + 1)); }
  pid_t pid() const { return proc_ ? proc_->pid() : 0; }
  const std::string& error() const { return error_; }

 private:
  std::shared_ptr<Process> proc_;
  std::thread drain_;
  std::string ws_, hostPort_, error_;
};

}  // namespace ferrow::testing
