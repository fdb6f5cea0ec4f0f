#pragma once
// The heap profile: a sampling of the process's allocations (one in about
// every `kHeapSampleBytes` bytes allocated), each sample with its stack,
// kept until it is freed. Sampling starts with StartHeapSampling (the
// profiling server calls it) and costs nothing but a flag test before.
//
// Builds without sanitizers take the allocations at malloc/free (defined in
// this package, forwarding to the C library's allocator); sanitizer builds
// through the sanitizer's allocation hooks.
//
// --- Interface ---
//   StartHeapSampling()   from then on allocations are sampled
//   HeapProfile()         the samples in pprof format (alloc_objects,
//                         alloc_space, inuse_objects, inuse_space), scaled
//                         to estimates of the whole heap
//
// Thread-safety: both calls are safe from any thread.

#include <cstddef>
#include <string>

#include "base/error.h"

namespace ferrow::profiling {

inline constexpr size_t kHeapSampleBytes = 512 * 1024;

void StartHeapSampling();
bool HeapSamplingActive();
Result<std::string> HeapProfile();

}  // namespace ferrow::profiling
