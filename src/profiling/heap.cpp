// The allocation sampler behind HeapProfile. Everything on the allocation
// path is allocation-free: the tables are one private mapping made when
// sampling starts, guarded by a spin lock that is never held across a call
// that could allocate. Frees look their pointer up without the lock (a
// sequence counter tells them when an entry moved meanwhile) and take it only
// to drop a sampled entry.

#include "profiling/heap.h"

#include <execinfo.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>

#include "profiling/pprof.h"

namespace ferrow::profiling {
namespace {

constexpr int kDepth = 32;
constexpr size_t kStacks = 1 << 11;
constexpr size_t kLive = 1 << 14;
constexpr size_t kMaxLive = kLive / 4 * 3;  // beyond it, new samples are counted but not tracked

struct StackRec {
  uint64_t hash;  // 0: an empty slot
  int depth;
  uintptr_t pcs[kDepth];
  uint64_t allocs, alloc_bytes, frees, free_bytes;
};
struct LiveRec {
  std::atomic<uintptr_t> ptr;  // 0: an empty slot
  uint32_t stack;
  uint64_t size;
};
struct Tables {
  StackRec stacks[kStacks];
  LiveRec live[kLive];
};

std::atomic<bool> g_on{false};
std::atomic<Tables*> g_tables{nullptr};
std::atomic<size_t> g_live{0};
std::atomic<uint64_t> g_seq{0};  // odd while a live entry moves
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;

thread_local bool t_busy = false;  // this thread is taking a sample
thread_local bool t_armed = false;
thread_local int64_t t_until = 0;  // bytes left before the next sample
thread_local uint64_t t_rand = 0;

void Lock() {
  for (int spins = 0; g_lock.test_and_set(std::memory_order_acquire); ++spins) {
    if (spins > 64) sched_yield();
  }
}
void Unlock() { g_lock.clear(std::memory_order_release); }

uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

size_t Home(uintptr_t p) { return Mix(p) & (kLive - 1); }

// Exponentially distributed gaps, so that every byte has the same chance.
int64_t NextInterval() {
  if (t_rand == 0) t_rand = Mix(reinterpret_cast<uintptr_t>(&t_rand) ^ 0x9e3779b97f4a7c15ULL) | 1;
  t_rand ^= t_rand << 13;
  t_rand ^= t_rand >> 7;
  t_rand ^= t_rand << 17;
  double u = (static_cast<double>(t_rand >> 11) + 1.0) / 9007199254740993.0;  // (0, 1]
  return static_cast<int64_t>(-std::log(u) * static_cast<double>(kHeapSampleBytes)) + 1;
}

// The slot of `p` in the live table, or -1. Readers without the lock retry
// when an entry moved while they looked.
long Find(const Tables* t, uintptr_t p) {
  for (size_t i = Home(p), n = 0; n < kLive; i = (i + 1) & (kLive - 1), ++n) {
    uintptr_t q = t->live[i].ptr.load(std::memory_order_relaxed);
    if (q == p) return static_cast<long>(i);
    if (q == 0) return -1;
  }
  return -1;
}

// Under the lock: empties slot `i`, moving later entries of its run back so
// that lookups never stop early (no tombstones).
void Erase(Tables* t, size_t i) {
  g_seq.fetch_add(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (size_t j = i;;) {
    j = (j + 1) & (kLive - 1);
    uintptr_t q = t->live[j].ptr.load(std::memory_order_relaxed);
    if (q == 0) break;
    size_t k = Home(q);
    bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    t->live[i].stack = t->live[j].stack;
    t->live[i].size = t->live[j].size;
    t->live[i].ptr.store(q, std::memory_order_relaxed);
    i = j;
  }
  t->live[i].ptr.store(0, std::memory_order_relaxed);
  g_live.fetch_sub(1, std::memory_order_relaxed);
  g_seq.fetch_add(1, std::memory_order_release);
}

__attribute__((noinline)) void Record(uintptr_t p, size_t size) {
  Tables* t = g_tables.load(std::memory_order_acquire);
  if (t == nullptr) return;
  void* frames[kDepth + 2];
  int n = ::backtrace(frames, kDepth + 2);
  // Leave out this function and the allocator's entry.
  int skip = n > 2 ? 2 : n;
  uint64_t h = 0x84222325cbf29ce4ULL;
  for (int i = skip; i < n; ++i) h = Mix(h ^ reinterpret_cast<uintptr_t>(frames[i]));
  if (h == 0) h = 1;
  Lock();
  size_t s = h & (kStacks - 1);
  bool have = false;
  for (size_t probes = 0; probes < kStacks; ++probes, s = (s + 1) & (kStacks - 1)) {
    StackRec& r = t->stacks[s];
    if (r.hash == 0) {
      r.hash = h;
      r.depth = n - skip;
      for (int i = skip; i < n; ++i) r.pcs[i - skip] = reinterpret_cast<uintptr_t>(frames[i]);
      have = true;
      break;
    }
    if (r.hash == h && r.depth == n - skip &&
        std::equal(r.pcs, r.pcs + r.depth, frames + skip,
                   [](uintptr_t a, void* b) { return a == reinterpret_cast<uintptr_t>(b); })) {
      have = true;
      break;
    }
  }
  if (have) {
    StackRec& r = t->stacks[s];
    r.allocs++;
    r.alloc_bytes += size;
    if (g_live.load(std::memory_order_relaxed) < kMaxLive) {
      size_t i = Home(p);
      while (t->live[i].ptr.load(std::memory_order_relaxed) != 0) i = (i + 1) & (kLive - 1);
      t->live[i].stack = static_cast<uint32_t>(s);
      t->live[i].size = size;
      t->live[i].ptr.store(p, std::memory_order_release);
      g_live.fetch_add(1, std::memory_order_relaxed);
    } else {
      // Untracked: counted as freed at once, so it never shows as in use.
      r.frees++;
      r.free_bytes += size;
    }
  }
  Unlock();
}

inline void OnAlloc(const volatile void* ptr, size_t size) {
  if (!g_on.load(std::memory_order_relaxed) || ptr == nullptr) return;
  if (!t_armed) {
    t_armed = true;
    t_until = NextInterval();
  }
  t_until -= static_cast<int64_t>(size);
  if (t_until > 0) return;
  t_until = NextInterval();
  if (t_busy) return;
  t_busy = true;
  Record(reinterpret_cast<uintptr_t>(ptr), size);
  t_busy = false;
}

inline void OnFree(const volatile void* ptr) {
  if (ptr == nullptr || g_live.load(std::memory_order_relaxed) == 0) return;
  Tables* t = g_tables.load(std::memory_order_acquire);
  if (t == nullptr) return;
  auto p = reinterpret_cast<uintptr_t>(ptr);
  uint64_t before = g_seq.load(std::memory_order_acquire);
  if ((before & 1) == 0) {
    long i = Find(t, p);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (g_seq.load(std::memory_order_relaxed) == before && i < 0) return;
  }
  Lock();
  if (long i = Find(t, p); i >= 0) {
    StackRec& r = t->stacks[t->live[i].stack];
    r.frees++;
    r.free_bytes += t->live[i].size;
    Erase(t, static_cast<size_t>(i));
  }
  Unlock();
}

// Go's estimate of the whole from a sample taken at `rate`: each sampled
// object of average size a stands for 1 / (1 - e^(-a/rate)) objects.
std::pair<int64_t, int64_t> Scale(uint64_t count, uint64_t bytes) {
  if (count == 0 || bytes == 0) return {0, 0};
  double avg = static_cast<double>(bytes) / static_cast<double>(count);
  double s = 1.0 / (1.0 - std::exp(-avg / static_cast<double>(kHeapSampleBytes)));
  return {static_cast<int64_t>(static_cast<double>(count) * s), static_cast<int64_t>(static_cast<double>(bytes) * s)};
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
}  // namespace ferrow::profiling
// The sanitizer runtime's allocation hooks (its allocator interface).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
namespace ferrow::profiling {
namespace {
void InstallAllocationHooks() {
  __sanitizer_install_malloc_and_free_hooks([](const volatile void* p, size_t n) { OnAlloc(p, n); },
                                            [](const volatile void* p) { OnFree(p); });
}
}  // namespace
#else
namespace {
void InstallAllocationHooks() {}
}  // namespace
}  // namespace ferrow::profiling

// The C library's allocator under its own names; these definitions take the
// public ones for the whole process.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

__attribute__((noinline)) void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  ferrow::profiling::OnAlloc(p, n);
  return p;
}
__attribute__((noinline)) void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  ferrow::profiling::OnAlloc(p, n * size);
  return p;
}
__attribute__((noinline)) void* realloc(void* old, size_t n) {
  // Dropped before the call: once it returns, another thread may own the
  // old address.
  ferrow::profiling::OnFree(old);
  void* p = __libc_realloc(old, n);
  ferrow::profiling::OnAlloc(p, n);
  return p;
}
__attribute__((noinline)) void free(void* p) {
  ferrow::profiling::OnFree(p);
  __libc_free(p);
}
}

namespace ferrow::profiling {
#endif

void StartHeapSampling() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* warm[2];
    ::backtrace(warm, 2);  // loads the unwinder before the first sample
    void* m = ::mmap(nullptr, sizeof(Tables), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    g_tables.store(static_cast<Tables*>(m), std::memory_order_release);
    // A child forked while a thread held the lock would never see it freed.
    ::pthread_atfork(Lock, Unlock, Unlock);
    InstallAllocationHooks();
    g_on.store(true, std::memory_order_relaxed);
  });
}

bool HeapSamplingActive() { return g_on.load(std::memory_order_relaxed); }

Result<std::string> HeapProfile() {
  Tables* t = g_tables.load(std::memory_order_acquire);
  if (t == nullptr) return Failf("heap sampling is not running");
  // Copied under the lock into memory taken before it.
  auto copy = std::make_unique<StackRec[]>(kStacks);
  size_t n = 0;
  Lock();
  for (size_t i = 0; i < kStacks; ++i) {
    if (t->stacks[i].hash != 0) copy[n++] = t->stacks[i];
  }
  Unlock();
  ProfileBuilder b({{"alloc_objects", "count"}, {"alloc_space", "bytes"}, {"inuse_objects", "count"},
                    {"inuse_space", "bytes"}},
                   {"space", "bytes"}, static_cast<int64_t>(kHeapSampleBytes));
  b.SetDropFrames("ferrow::profiling::.*(OnAlloc|InstallAllocationHooks|Record).*|__sanitizer::.*|__asan::.*|"
                  "malloc|calloc|realloc");  for (size_t i = 0; i < n; ++i) {
    const StackRec& r = copy[i];
    auto [ao, ab] = Scale(r.allocs, r.alloc_bytes);
    auto [io, ib] = Scale(r.allocs - r.frees, r.alloc_bytes - r.free_bytes);
    b.Add(std::vector<uintptr_t>(r.pcs, r.pcs + r.depth), {ao, ab, io, ib}, false);
  }
  return b.Encode();
}

}  // namespace ferrow::profiling
