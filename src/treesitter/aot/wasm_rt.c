// The runtime that wasm2c's output calls (what wasm-rt.h declares): traps
// unwind with siglongjmp to the innermost ferrow_wasm_try of the calling
// thread; linear memories are reservations guarded by inaccessible pages
// (below), capped at the limit set for the instance being made.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "wasm-rt.h"
#include "wasm_rt_ext.h"

#define PAGE_SIZE 65536u

// The stack below which a recursive guest function traps (see
// wasm_rt_ext.h): set for each call, at most kStackBudget below the frame of
// ferrow_wasm_try and at least kStackMargin above the thread's stack end.
// The margin holds what runs below a checked frame: the guest's frames that
// do not check (a bounded number, see wasm2c_split.py), the host functions
// it calls and the fault handler.
_Thread_local uintptr_t ferrow_wasm_stack_limit;  // 0 outside a call
#define STACK_BUDGET ((uintptr_t)1 << 20)
#define STACK_MARGIN ((uintptr_t)128 << 10)
// The lowest address of this thread's stack; 0 when it is not known.
static _Thread_local uintptr_t g_stack_end;
static _Thread_local int g_stack_end_known;

static uintptr_t stack_end(void) {
  if (!g_stack_end_known) {
    pthread_attr_t attr;
    void* addr = NULL;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) g_stack_end = (uintptr_t)addr;
      pthread_attr_destroy(&attr);
    }
    g_stack_end_known = 1;
  }
  return g_stack_end;
}

static _Thread_local sigjmp_buf* g_jmp;
static _Thread_local uint32_t g_cap_pages = 65536u;

static pthread_mutex_t g_types_mu = PTHREAD_MUTEX_INITIALIZER;
typedef struct {
  uint32_t params, results;
  wasm_rt_type_t* types;
} FuncType;
static FuncType* g_types;
static uint32_t g_ntypes;
static int g_initialized;

static void install_handler(void);
static pthread_once_t g_init_once = PTHREAD_ONCE_INIT;
static void init_once(void) {
  install_handler();
  g_initialized = 1;
}
void wasm_rt_init(void) { pthread_once(&g_init_once, init_once); }
bool wasm_rt_is_initialized(void) { return g_initialized != 0; }
void wasm_rt_free(void) {}

void wasm_rt_trap(wasm_rt_trap_t code) {
  if (!g_jmp) abort();  // a trap outside ferrow_wasm_try: nothing to return to
  siglongjmp(*g_jmp, (int)code);
}

const char* wasm_rt_strerror(wasm_rt_trap_t trap) {
  switch (trap) {
    case WASM_RT_TRAP_NONE: return "no error";
    case WASM_RT_TRAP_OOB: return "out of bounds memory access";
    case WASM_RT_TRAP_INT_OVERFLOW: return "integer overflow";
    case WASM_RT_TRAP_DIV_BY_ZERO: return "integer divide by zero";
    case WASM_RT_TRAP_INVALID_CONVERSION: return "invalid conversion to integer";
    case WASM_RT_TRAP_UNREACHABLE: return "unreachable executed";
    case WASM_RT_TRAP_CALL_INDIRECT: return "indirect call type mismatch";
    case WASM_RT_TRAP_UNCAUGHT_EXCEPTION: return "uncaught exception";
    case WASM_RT_TRAP_EXHAUSTION: return "call stack exhausted";
  }
  return "trap";
}

uint32_t wasm_rt_register_func_type(uint32_t params, uint32_t results, ...) {
  wasm_rt_type_t types[64];
  uint32_t n = params + results;
  if (n > 64) abort();
  va_list ap;
  va_start(ap, results);
  for (uint32_t i = 0; i < n; i++) types[i] = (wasm_rt_type_t)va_arg(ap, int);
  va_end(ap);
  pthread_mutex_lock(&g_types_mu);
  for (uint32_t i = 0; i < g_ntypes; i++) {
    if (g_types[i].params == params && g_types[i].results == results &&
        memcmp(g_types[i].types, types, n * sizeof types[0]) == 0) {
      pthread_mutex_unlock(&g_types_mu);
      return i + 1;
    }
  }
  FuncType* grown = realloc(g_types, (g_ntypes + 1) * sizeof *g_types);
  if (!grown) abort();
  g_types = grown;
  g_types[g_ntypes].params = params;
  g_types[g_ntypes].results = results;
  g_types[g_ntypes].types = malloc(n ? n * sizeof types[0] : 1);
  if (!g_types[g_ntypes].types) abort();
  memcpy(g_types[g_ntypes].types, types, n * sizeof types[0]);
  uint32_t id = ++g_ntypes;
  pthread_mutex_unlock(&g_types_mu);
  return id;
}

// Exceptions: the extractor module uses none; a throw traps.
uint32_t wasm_rt_register_tag(uint32_t size) {
  (void)size;
  return 0;
}
void wasm_rt_load_exception(uint32_t tag, uint32_t size, const void* values) {
  (void)tag;
  (void)size;
  (void)values;
}
void wasm_rt_throw(void) { wasm_rt_trap(WASM_RT_TRAP_UNCAUGHT_EXCEPTION); }
static _Thread_local WASM_RT_UNWIND_TARGET* g_unwind;
WASM_RT_UNWIND_TARGET* wasm_rt_get_unwind_target(void) { return g_unwind; }
void wasm_rt_set_unwind_target(WASM_RT_UNWIND_TARGET* target) { g_unwind = target; }
uint32_t wasm_rt_exception_tag(void) { return 0; }
uint32_t wasm_rt_exception_size(void) { return 0; }
void* wasm_rt_exception(void) { return NULL; }

// --- Linear memories ---
//
// Each memory is a reservation of address space that no access of the
// generated code can leave: it forms base + index + offset from two 32-bit
// numbers, so at most 8 GiB and the widest access (16 bytes) past the base.
// Past the memory's pages the reservation is inaccessible: an access there
// faults, and the fault handler below ends the call with an out-of-bounds
// trap, so the generated code checks no bounds. The reservation costs
// address space only; what the guest touches is what it uses, within the
// memory's cap.
//
// The initial memory (the data segments over zeros) is one image per
// module, kept in a sealed memory file and mapped copy-on-write into each
// memory: an instance reads the pages of its grammar from the image and
// copies only the pages it writes. Without a memory file (none can be made)
// the segments are copied instead.
//
// Freed memories are kept for the next instance: a few, of bounded size. A
// kept memory copies the image's bytes over its own copies of the image's
// pages (the ones its guests wrote, found in the page map) and clears the
// pages it grew into; both stay mapped and accessible: changing a page's
// mapping or its protection costs a fault on its next use, far more than
// copying or clearing it, so the next instance's writes to the same pages
// and its growth up to that size change none. Up to that size an access past the next
// instance's own size reads zeros rather than trapping; past it, it traps.

#define RESERVE_BYTES ((2ull << 32) + PAGE_SIZE)
// A page before the memory holds its bookkeeping.
#define HEAD_BYTES 4096u
#define POOL_SLOTS 2
#define POOL_MAX_BYTES (64ull << 20)

// The images of initial memories, one per module: made on first use, kept
// for the life of the process.
#define MAX_IMAGES 4
typedef struct {
  const uint8_t* src;
  const ferrow_wasm_segment_t* segs;
  uint32_t nsegs;
  uint64_t bytes;
  int fd;             // -1: none could be made
  const uint8_t* ro;  // the image mapped read-only; NULL: not mapped
} Image;
static pthread_mutex_t g_image_mu = PTHREAD_MUTEX_INITIALIZER;
static Image g_images[MAX_IMAGES];
static int g_nimages;

typedef struct {
  uint64_t image_bytes;  // the initial memory's part, at its start
  const Image* image;    // what that part maps; NULL: a copy
  uint64_t rw_end;       // readable and writable up to here
} MemoryHead;

static MemoryHead* head_of(const uint8_t* data) { return (MemoryHead*)(data - HEAD_BYTES); }

static int write_all(int fd, const uint8_t* p, uint64_t n, uint64_t at) {
  while (n > 0) {
    ssize_t w = pwrite(fd, p, n > (1u << 30) ? (1u << 30) : (size_t)n, (off_t)at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    at += (uint64_t)w;
    n -= (uint64_t)w;
  }
  return 0;
}

// The image of this initial memory, made on first use; NULL when none can
// be made.
static const Image* image_of(uint64_t bytes, const uint8_t* src, const ferrow_wasm_segment_t* segs, uint32_t nsegs) {
  const Image* found = NULL;
  pthread_mutex_lock(&g_image_mu);
  for (int i = 0; i < g_nimages && !found; ++i) {
    const Image* im = &g_images[i];
    if (im->src == src && im->segs == segs && im->nsegs == nsegs && im->bytes == bytes) found = im;
  }
  if (!found && g_nimages < MAX_IMAGES) {
    Image* im = &g_images[g_nimages++];
    *im = (Image){src, segs, nsegs, bytes, -1, NULL};
    int fd = memfd_create("wasm-memory-image", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    int ok = fd >= 0 && ftruncate(fd, (off_t)bytes) == 0;
    for (uint32_t i = 0; ok && i < nsegs; ++i) ok = write_all(fd, src + segs[i].src, segs[i].size, segs[i].dest) == 0;
    // Sealed: nothing changes the image under the memories that map it.
    if (ok) ok = fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
    if (ok) {
      im->fd = fd;
      void* ro = bytes ? mmap(NULL, bytes, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
      if (ro != MAP_FAILED) im->ro = ro;
    } else if (fd >= 0) {
      close(fd);
    }
    found = im;
  }
  pthread_mutex_unlock(&g_image_mu);
  return found && found->fd >= 0 ? found : NULL;
}

// The process's page map: tells which pages of a memory are its own copies.
// Opened by each process that uses it: one inherited over a fork would
// describe the parent's pages.
static pthread_mutex_t g_pagemap_mu = PTHREAD_MUTEX_INITIALIZER;
static int g_pagemap_fd = -1;
static pid_t g_pagemap_pid;

static int pagemap_fd(void) {
  pthread_mutex_lock(&g_pagemap_mu);
  const pid_t self = getpid();
  if (g_pagemap_pid != self) {
    if (g_pagemap_fd >= 0) close(g_pagemap_fd);
    g_pagemap_fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    g_pagemap_pid = self;
  }
  const int fd = g_pagemap_fd;
  pthread_mutex_unlock(&g_pagemap_mu);
  return fd;
}

#define PM_PRESENT (1ull << 63)
#define PM_SWAPPED (1ull << 62)
#define PM_FILE (1ull << 61)

// Gives the image's part of a kept memory the image's bytes again; 0 when
// done. The pages a guest wrote there are the memory's own copies: each is
// copied over from the image and stays the memory's, so the next guest's
// writes to it take no fault (a copy-on-write fault costs far more than
// the copy here). Without the page map, the copies are dropped instead.
static int restore_image(uint8_t* data, const Image* im, uint64_t image_bytes) {
  const int pagemap = pagemap_fd();
  const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
  if (im->ro == NULL || pagemap < 0 || page == 0 || image_bytes % page != 0) {
    return madvise(data, image_bytes, MADV_DONTNEED);
  }
  uint64_t entries[512];
  const uint64_t pages = image_bytes / page;
  for (uint64_t at = 0; at < pages;) {
    uint64_t n = pages - at < 512 ? pages - at : 512;
    const off_t off = (off_t)(((uintptr_t)data / page + at) * sizeof entries[0]);
    ssize_t got = pread(pagemap, entries, n * sizeof entries[0], off);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || (size_t)got % sizeof entries[0] != 0) return madvise(data, image_bytes, MADV_DONTNEED);
    n = (uint64_t)got / sizeof entries[0];
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t e = entries[i];
      // The memory's own page (in memory or swapped out), not the image's.
      if ((e & PM_SWAPPED) || ((e & PM_PRESENT) && !(e & PM_FILE))) {
        memcpy(data + (at + i) * page, im->ro + (at + i) * page, page);
      }
    }
    at += n;
  }
  return 0;
}

static pthread_mutex_t g_pool_mu = PTHREAD_MUTEX_INITIALIZER;
static uint8_t* g_pool[POOL_SLOTS];

static void unreserve(uint8_t* data) {
  if (data) munmap(data - HEAD_BYTES, HEAD_BYTES + RESERVE_BYTES);
}

// A fresh reservation with its head page; NULL when the address space is
// not there.
static uint8_t* reserve(void) {
  uint8_t* p = mmap(NULL, HEAD_BYTES + RESERVE_BYTES, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return NULL;
  if (mprotect(p, HEAD_BYTES, PROT_READ | PROT_WRITE) != 0) {
    munmap(p, HEAD_BYTES + RESERVE_BYTES);
    return NULL;
  }
  return p + HEAD_BYTES;
}

// A kept memory that maps `image`, or NULL.
static uint8_t* pool_take(const Image* image) {
  uint8_t* data = NULL;
  pthread_mutex_lock(&g_pool_mu);
  for (int i = 0; i < POOL_SLOTS && !data; ++i) {
    if (g_pool[i] && head_of(g_pool[i])->image == image) {
      data = g_pool[i];
      g_pool[i] = NULL;
    }
  }
  pthread_mutex_unlock(&g_pool_mu);
  return data;
}

static void pool_put(uint8_t* data, uint64_t size) {
  MemoryHead* h = head_of(data);
  // Only a memory that maps the image is kept: it gets the image back (see
  // restore_image).
  if (!h->image || size > POOL_MAX_BYTES || restore_image(data, h->image, h->image_bytes) != 0) {
    unreserve(data);
    return;
  }
  // What a guest wrote past its size goes with the pages there (nothing
  // else can clear them without a fault each).
  if (h->rw_end > size &&
      (madvise(data + size, h->rw_end - size, MADV_DONTNEED) != 0 ||
       mprotect(data + size, h->rw_end - size, PROT_NONE) != 0)) {
    unreserve(data);
    return;
  }
  h->rw_end = size;
  if (size > h->image_bytes) memset(data + h->image_bytes, 0, size - h->image_bytes);
  pthread_mutex_lock(&g_pool_mu);
  int slot = -1;
  for (int i = 0; i < POOL_SLOTS && slot < 0; ++i) {
    if (!g_pool[i]) slot = i;
  }
  if (slot >= 0) {
    g_pool[slot] = data;
    data = NULL;
  }
  pthread_mutex_unlock(&g_pool_mu);
  unreserve(data);
}

// Set when a memory of this thread was refused growth or could not be made;
// taken by the host.
static _Thread_local int g_grow_refused;

int ferrow_wasm_take_grow_refused(void) {
  int r = g_grow_refused;
  g_grow_refused = 0;
  return r;
}

static void refuse_memory(wasm_rt_memory_t* m, uint8_t* data) {
  unreserve(data);
  m->data = NULL;
  m->size = 0;
  g_grow_refused = 1;
  wasm_rt_trap(WASM_RT_TRAP_OOB);
}

void ferrow_wasm_allocate_image_memory(wasm_rt_memory_t* m, uint32_t initial_pages, uint32_t max_pages,
                                       const uint8_t* src, const ferrow_wasm_segment_t* segs, uint32_t nsegs) {
  if (max_pages > g_cap_pages) max_pages = g_cap_pages;
  const uint64_t bytes = (uint64_t)initial_pages * PAGE_SIZE;
  m->pages = initial_pages;
  m->max_pages = max_pages;
  m->size = 0;
  m->data = NULL;
  if (initial_pages > max_pages) wasm_rt_trap(WASM_RT_TRAP_OOB);
  for (uint32_t i = 0; i < nsegs; ++i) {
    if ((uint64_t)segs[i].dest + segs[i].size > bytes) wasm_rt_trap(WASM_RT_TRAP_OOB);
  }
  const Image* image = nsegs ? image_of(bytes, src, segs, nsegs) : NULL;
  uint8_t* data = image ? pool_take(image) : NULL;
  if (!data) {
    data = reserve();
    if (!data) refuse_memory(m, NULL);
    MemoryHead* h = head_of(data);
    h->image_bytes = bytes;
    h->image = NULL;
    h->rw_end = bytes;
    if (image && mmap(data, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, image->fd, 0) == data) {
      h->image = image;
    } else if (bytes) {
      if (mprotect(data, bytes, PROT_READ | PROT_WRITE) != 0) refuse_memory(m, data);
      for (uint32_t i = 0; i < nsegs; ++i) memcpy(data + segs[i].dest, src + segs[i].src, segs[i].size);
    }
  }
  m->data = data;
  m->size = (uint32_t)bytes;
}

void wasm_rt_allocate_memory(wasm_rt_memory_t* m, uint32_t initial_pages, uint32_t max_pages) {
  ferrow_wasm_allocate_image_memory(m, initial_pages, max_pages, NULL, NULL, 0);
}

uint32_t wasm_rt_grow_memory(wasm_rt_memory_t* m, uint32_t delta) {
  uint32_t old = m->pages;
  uint64_t pages = (uint64_t)old + delta;
  if (pages > m->max_pages) {
    g_grow_refused = 1;
    return UINT32_MAX;
  }
  if (delta == 0) return old;
  uint64_t size = pages * PAGE_SIZE;
  if (size > UINT32_MAX) {  // 4 GiB cannot be told in `size`
    g_grow_refused = 1;
    return UINT32_MAX;
  }
  MemoryHead* h = head_of(m->data);
  if (size > h->rw_end) {
    if (mprotect(m->data + h->rw_end, size - h->rw_end, PROT_READ | PROT_WRITE) != 0) {
      g_grow_refused = 1;
      return UINT32_MAX;
    }
    h->rw_end = size;
  }
  m->pages = (uint32_t)pages;
  m->size = (uint32_t)size;
  return old;
}

void wasm_rt_free_memory(wasm_rt_memory_t* m) {
  if (m->data) pool_put(m->data, m->size);
  m->data = NULL;
  m->size = 0;
}

// --- Faults inside a memory ---

// The memory of the call this thread runs (see ferrow_wasm_try).
static _Thread_local const wasm_rt_memory_t* g_memory;
static struct sigaction g_prev_segv;

static void on_segv(int sig, siginfo_t* info, void* uctx) {
  const wasm_rt_memory_t* m = g_memory;
  const uint8_t* at = (const uint8_t*)info->si_addr;
  if (g_jmp && m && m->data && at >= m->data && at < m->data + RESERVE_BYTES) {
    siglongjmp(*g_jmp, WASM_RT_TRAP_OOB);
  }
  // Not ours: as if this handler were not there.
  if (g_prev_segv.sa_flags & SA_SIGINFO) {
    g_prev_segv.sa_sigaction(sig, info, uctx);
  } else if (g_prev_segv.sa_handler != SIG_IGN && g_prev_segv.sa_handler != SIG_DFL) {
    g_prev_segv.sa_handler(sig);
  } else {
    // The fault repeats on return and ends the process as it would have.
    signal(SIGSEGV, SIG_DFL);
  }
}

static void install_handler(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_segv;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGSEGV, &sa, &g_prev_segv) != 0) abort();
}

#define DEFINE_TABLE(type)                                                                              \
  void wasm_rt_allocate_##type##_table(wasm_rt_##type##_table_t* t, uint32_t elements, uint32_t max) {  \
    t->size = elements;                                                                                 \
    t->max_size = max;                                                                                  \
    t->data = calloc(elements ? elements : 1, sizeof(wasm_rt_##type##_t));                              \
    if (!t->data) wasm_rt_trap(WASM_RT_TRAP_OOB);                                                       \
  }                                                                                                     \
  void wasm_rt_free_##type##_table(wasm_rt_##type##_table_t* t) {                                       \
    free(t->data);                                                                                      \
    t->data = NULL;                                                                                     \
    t->size = 0;                                                                                        \
  }                                                                                                     \
  uint32_t wasm_rt_grow_##type##_table(wasm_rt_##type##_table_t* t, uint32_t delta, wasm_rt_##type##_t init) { \
    uint32_t old = t->size;                                                                             \
    uint64_t n = (uint64_t)old + delta;                                                                 \
    if (n > t->max_size || n > (1u << 24)) return UINT32_MAX;                                          \
    if (delta == 0) return old;                                                                         \
    wasm_rt_##type##_t* d = realloc(t->data, n * sizeof *d);                                            \
    if (!d) return UINT32_MAX;                                                                          \
    for (uint64_t i = old; i < n; i++) d[i] = init;                                                     \
    t->data = d;                                                                                        \
    t->size = (uint32_t)n;                                                                              \
    return old;                                                                                         \
  }
DEFINE_TABLE(funcref)
DEFINE_TABLE(externref)

void ferrow_wasm_set_memory_cap(uint32_t pages) { g_cap_pages = pages; }

int ferrow_wasm_try(const wasm_rt_memory_t* memory, void (*fn)(void*), void* arg) {
  sigjmp_buf here;
  sigjmp_buf* outer = g_jmp;
  const wasm_rt_memory_t* outer_memory = g_memory;
  const uintptr_t outer_limit = ferrow_wasm_stack_limit;
  const uintptr_t sp = (uintptr_t)__builtin_frame_address(0);
  uintptr_t limit = sp > STACK_BUDGET ? sp - STACK_BUDGET : 0;
  const uintptr_t end = stack_end();
  // No room left above the margin: every checked call traps.
  if (end != 0) limit = end + STACK_MARGIN > sp ? UINTPTR_MAX : (limit > end + STACK_MARGIN ? limit : end + STACK_MARGIN);
  g_jmp = &here;
  g_memory = memory;
  ferrow_wasm_stack_limit = limit;
  // The signal mask is saved: a trap taken in the fault handler leaves it
  // as it was here.
  int code = sigsetjmp(here, 1);
  if (code == 0) fn(arg);
  g_jmp = outer;
  g_memory = outer_memory;
  ferrow_wasm_stack_limit = outer_limit;
  return code;
}
