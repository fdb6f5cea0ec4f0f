// The runtime that wasm2c's output calls (what wasm-rt.h declares): traps
// unwind with longjmp to the innermost ferrow_wasm_try of the calling
// thread; linear memories are plain heap blocks, bounds-checked by the
// generated code, capped at the limit set for the instance being made.
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "wasm-rt.h"
#include "wasm_rt_ext.h"

#define PAGE_SIZE 65536u

_Thread_local uint32_t ferrow_wasm_call_depth;
// Declared by wasm-rt.h; the generated code uses the per-thread counter above.
uint32_t wasm_rt_call_stack_depth;

static _Thread_local jmp_buf* g_jmp;
static _Thread_local uint32_t g_cap_pages = 65536u;

static pthread_mutex_t g_types_mu = PTHREAD_MUTEX_INITIALIZER;
typedef struct {
  uint32_t params, results;
  wasm_rt_type_t* types;
} FuncType;
static FuncType* g_types;
static uint32_t g_ntypes;
static int g_initialized;

void wasm_rt_init(void) { g_initialized = 1; }
bool wasm_rt_is_initialized(void) { return g_initialized != 0; }
void wasm_rt_free(void) {}

void wasm_rt_trap(wasm_rt_trap_t code) {
  if (!g_jmp) abort();  // a trap outside ferrow_wasm_try: nothing to return to
  longjmp(*g_jmp, (int)code);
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

// Freed memories are kept for the next instance: a few, of bounded size. A
// fresh block of tens of MiB takes a page fault per page on first touch,
// which costs far more than clearing a block that is already mapped.
#define POOL_SLOTS 2
#define POOL_MAX_BYTES (64ull << 20)
typedef struct {
  uint8_t* data;
  uint64_t size;
} PooledMemory;
static pthread_mutex_t g_pool_mu = PTHREAD_MUTEX_INITIALIZER;
static PooledMemory g_pool[POOL_SLOTS];

// The smallest kept block of at least `need` bytes, or NULL.
static uint8_t* pool_take(uint64_t need) {
  uint8_t* data = NULL;
  pthread_mutex_lock(&g_pool_mu);
  int best = -1;
  for (int i = 0; i < POOL_SLOTS; ++i) {
    if (g_pool[i].data && g_pool[i].size >= need && (best < 0 || g_pool[i].size < g_pool[best].size)) best = i;
  }
  if (best >= 0) {
    data = g_pool[best].data;
    g_pool[best].data = NULL;
    g_pool[best].size = 0;
  }
  pthread_mutex_unlock(&g_pool_mu);
  return data;
}

// Keeps the block in an empty slot, or in place of a smaller one.
static void pool_put(uint8_t* data, uint64_t size) {
  if (!data) return;
  if (size == 0 || size > POOL_MAX_BYTES) {
    free(data);
    return;
  }
  pthread_mutex_lock(&g_pool_mu);
  int slot = -1;
  for (int i = 0; i < POOL_SLOTS; ++i) {
    if (!g_pool[i].data) {
      slot = i;
      break;
    }
    if (g_pool[i].size < size && (slot < 0 || g_pool[i].size < g_pool[slot].size)) slot = i;
  }
  uint8_t* dropped = data;
  if (slot >= 0) {
    dropped = g_pool[slot].data;
    g_pool[slot].data = data;
    g_pool[slot].size = size;
  }
  pthread_mutex_unlock(&g_pool_mu);
  free(dropped);
}

void wasm_rt_allocate_memory(wasm_rt_memory_t* m, uint32_t initial_pages, uint32_t max_pages) {
  if (max_pages > g_cap_pages) max_pages = g_cap_pages;
  m->pages = initial_pages;
  m->max_pages = max_pages;
  m->size = initial_pages * PAGE_SIZE;
  m->data = NULL;
  if (initial_pages > max_pages) wasm_rt_trap(WASM_RT_TRAP_OOB);
  m->data = pool_take(m->size);
  if (m->data) {
    memset(m->data, 0, m->size);
    return;
  }
  m->data = calloc(m->size ? m->size : 1, 1);
  if (!m->data) wasm_rt_trap(WASM_RT_TRAP_OOB);
}

// Set when a memory of this thread was refused growth; taken by the host.
static _Thread_local int g_grow_refused;

int ferrow_wasm_take_grow_refused(void) {
  int r = g_grow_refused;
  g_grow_refused = 0;
  return r;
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
  uint8_t* data = m->data;
  if (size > malloc_usable_size(data)) {
    // The block grows by half again at least: the guest grows its memory a
    // few pages at a time, and a copy of the whole block at every step would
    // cost its size squared (an allocator that always moves a block on
    // realloc, as a checked build's does, makes that minutes). The part
    // beyond `size` is not touched until the guest grows into it.
    uint64_t want = (uint64_t)m->size + m->size / 2;
    if (want < size) want = size;
    if (want > (uint64_t)m->max_pages * PAGE_SIZE) want = (uint64_t)m->max_pages * PAGE_SIZE;
    data = realloc(m->data, want);
    if (!data && want > size) data = realloc(m->data, size);
    if (!data) {
      g_grow_refused = 1;
      return UINT32_MAX;
    }
  }
  memset(data + m->size, 0, size - m->size);
  m->data = data;
  m->pages = (uint32_t)pages;
  m->size = (uint32_t)size;
  return old;
}

void wasm_rt_free_memory(wasm_rt_memory_t* m) {
  pool_put(m->data, m->size);
  m->data = NULL;
  m->size = 0;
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

int ferrow_wasm_try(void (*fn)(void*), void* arg) {
  jmp_buf here;
  jmp_buf* outer = g_jmp;
  uint32_t depth = ferrow_wasm_call_depth;
  g_jmp = &here;
  int code = setjmp(here);
  if (code == 0) fn(arg);
  g_jmp = outer;
  ferrow_wasm_call_depth = depth;
  return code;
}
