#pragma once
// What our wasm2c runtime adds to wasm-rt.h.
#include <stdint.h>

#include "wasm-rt.h"

#ifdef __cplusplus
extern "C" {
#endif

// Runs fn(arg), guest code on `memory` (NULL: none yet); returns 0 when it
// returned, else the wasm_rt_trap_t code of the trap that ended it: an
// access beyond the memory's size, or a trap of a host function called
// inside (their C++ frames must hold no object with a destructor when they
// trap).
int ferrow_wasm_try(const wasm_rt_memory_t* memory, void (*fn)(void*), void* arg);
// The most pages a memory made on this thread from now on may have.
void ferrow_wasm_set_memory_cap(uint32_t pages);
// One data segment of a module: `size` bytes from `src` in the module's
// bytes, at `dest` in its memory.
typedef struct {
  uint32_t dest, src, size;
} ferrow_wasm_segment_t;
// wasm_rt_allocate_memory with the data segments in place: the memory maps
// one image of them per process (the first memory made with them decides
// it; a memory made with others copies them).
void ferrow_wasm_allocate_image_memory(wasm_rt_memory_t* m, uint32_t initial_pages, uint32_t max_pages,
                                       const uint8_t* src, const ferrow_wasm_segment_t* segs, uint32_t nsegs);
// Whether a memory of this thread was refused growth (beyond its maximum,
// or with the host out of memory) or could not be made since the last call; clears the mark.
int ferrow_wasm_take_grow_refused(void);

// The call-depth wall: a translated function that can recurse (one in a
// cycle of the module's call graph, indirect calls counted as calls of
// every function in the table) checks the stack pointer on entry against
// this thread's limit, set by ferrow_wasm_try, and traps with
// WASM_RT_TRAP_EXHAUSTION below it. The others cannot recurse: between two
// checked frames there are at most as many of theirs as the longest path
// of the call graph among them, which the translation states and bounds.
#ifdef __cplusplus
extern thread_local uintptr_t ferrow_wasm_stack_limit;
#else
extern _Thread_local uintptr_t ferrow_wasm_stack_limit;
#endif
#if defined(__x86_64__)
#define FERROW_WASM_SP()                  \
  __extension__({                         \
    uintptr_t sp_;                        \
    __asm__("mov %%rsp, %0" : "=r"(sp_)); \
    sp_;                                  \
  })
#elif defined(__aarch64__)
#define FERROW_WASM_SP()                \
  __extension__({                       \
    uintptr_t sp_;                      \
    __asm__("mov %0, sp" : "=r"(sp_));  \
    sp_;                                \
  })
#else
#define FERROW_WASM_SP() ((uintptr_t)__builtin_frame_address(0))
#endif
#define FERROW_WASM_STACK_CHECK()                                                                         \
  do {                                                                                                    \
    if (__builtin_expect(FERROW_WASM_SP() < ferrow_wasm_stack_limit, 0)) wasm_rt_trap(WASM_RT_TRAP_EXHAUSTION); \
  } while (0)

#ifdef __cplusplus
}
#endif
