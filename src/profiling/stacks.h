#pragma once
// The stacks of every thread of the process, as text, for the shutdown
// watchdog and the profiling endpoint.

#include <cstddef>
#include <string>

namespace ferrow::profiling {

// Installs the signal handler that lets other threads report their stack,
// and keeps the program's file open for naming frames. Call once early in
// main, before threads start and before the sandbox.
void InstallStackDumper();
// One block per thread: "thread <tid> [<name>]:" and one frame a line. Cut at
// `max_bytes`. Threads that do not answer within a short time are listed
// without frames.
std::string AllThreadStacks(size_t max_bytes = 1 << 20);

}  // namespace ferrow::profiling
