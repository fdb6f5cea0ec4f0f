#pragma once
// What our wasm2c runtime adds to wasm-rt.h.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Runs fn(arg); returns 0 when it returned, else the wasm_rt_trap_t code of
// the trap that ended it. Host functions called inside may trap (their C++
// frames must hold no object with a destructor when they do).
int ferrow_wasm_try(void (*fn)(void*), void* arg);
// The most pages a memory made on this thread from now on may have.
void ferrow_wasm_set_memory_cap(uint32_t pages);
// Whether a memory of this thread was refused growth (beyond its maximum,
// or with the host out of memory) since the last call; clears the mark.
int ferrow_wasm_take_grow_refused(void);

#ifdef __cplusplus
}
#endif
