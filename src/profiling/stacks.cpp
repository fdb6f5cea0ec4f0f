#include "profiling/stacks.h"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "base/symbolize.h"

namespace ferrow::profiling {
namespace {

constexpr int kMaxFrames = 64;
constexpr auto kAnswerWait = std::chrono::milliseconds(200);

int StackSignal() { return SIGRTMIN + 2; }

// One request at a time: the asked thread claims the slot in its handler
// (target -> kClaimed) and fills it. An asker that gives up takes the target
// back first, so a late handler never writes into the next thread's request.
constexpr pid_t kClaimed = -1;
struct Slot {
  std::atomic<pid_t> target{0};
  std::atomic<bool> done{false};
  void* frames[kMaxFrames];
  int n = 0;
};
Slot g_slot;
std::mutex g_mu;
std::atomic<bool> g_installed{false};

// Async-signal-safe but for the unwinder, which InstallStackDumper loads
// beforehand so that it does not allocate here.
void OnStackSignal(int) {
  int saved = errno;
  pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  if (g_slot.target.compare_exchange_strong(self, kClaimed)) {
    g_slot.n = ::backtrace(g_slot.frames, kMaxFrames);
    g_slot.done.store(true);
  }
  errno = saved;
}

}  // namespace

void InstallStackDumper() {
  if (g_installed.exchange(true)) return;
  KeepExecutableOpen();
  void* warm[2];
  ::backtrace(warm, 2);  // loads the unwinder now, not inside a handler
  struct sigaction sa {};
  sa.sa_handler = OnStackSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(StackSignal(), &sa, nullptr);
}

std::string AllThreadStacks(size_t max_bytes) {
  std::lock_guard lk(g_mu);
  std::string out;
  pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return "cannot list threads\n";
  std::vector<pid_t> tids;
  while (dirent* e = ::readdir(d)) {
    long long tid = 0;
    if (text::ParseInt64(e->d_name, &tid)) tids.push_back(static_cast<pid_t>(tid));
  }
  ::closedir(d);
  Symbolizer sym;
  for (pid_t tid : tids) {
    std::string name;
    if (auto comm = fs::ReadFile(fmt::format("/proc/self/task/{}/comm", tid))) name = text::TrimSpace(*comm);
    out += fmt::format("thread {} [{}]{}:\n", tid, name, tid == self ? " (reporting)" : "");
    int n = 0;
    void* frames[kMaxFrames];
    if (tid == self) {
      n = ::backtrace(frames, kMaxFrames);
    } else if (g_installed) {
      g_slot.done = false;
      g_slot.target = tid;
      if (::syscall(SYS_tgkill, ::getpid(), tid, StackSignal()) == 0) {
        auto until = std::chrono::steady_clock::now() + kAnswerWait;
        while (!g_slot.done && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      }
      pid_t asked = tid;
      if (!g_slot.target.compare_exchange_strong(asked, 0)) {
        // The handler has claimed the slot: it finishes in a moment.
        while (!g_slot.done) std::this_thread::yield();
        g_slot.target = 0;
      }
      if (g_slot.done) {
        n = g_slot.n;
        std::copy(g_slot.frames, g_slot.frames + n, frames);
      }
    }
    if (n == 0) out += "  (no answer)\n";
    for (int i = 0; i < n; ++i) {
      auto pc = reinterpret_cast<uintptr_t>(frames[i]);
      out += fmt::format("  {}\n", FormatFrame(sym.Lookup(pc, i > 0), pc));
    }
    out += '\n';
    if (out.size() >= max_bytes) {
      out.resize(max_bytes);
      break;
    }
  }
  return out;
}

}  // namespace ferrow::profiling
