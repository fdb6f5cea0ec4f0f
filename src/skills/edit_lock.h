#pragma once
// The one process-wide edit lock. patch holds it for the whole application of
// a diff, search_replace around its read-modify-write, so that edits of
// concurrent requests never interleave on a file. Not re-entrant.

#include <mutex>

namespace ferrow::skills {

inline std::mutex fileEditMutex;

}  // namespace ferrow::skills
