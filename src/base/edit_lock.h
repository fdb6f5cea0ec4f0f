#pragma once
// The one process-wide edit lock. patch holds it for the whole application of
// a diff, search_replace and the language servers' formatting around their
// read-modify-write, so that edits of concurrent requests never interleave on
// a file. Not re-entrant.

#include <mutex>

namespace ferrow {

inline std::mutex fileEditMutex;

}  // namespace ferrow
