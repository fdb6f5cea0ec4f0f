#pragma once
// Skipping over JSON text without building it, for readers that take a few
// members of a large message and pass over the rest. Only the brackets and
// the strings are checked, not the grammar between them: a reader that
// needs a value whole parses that value.

#include <cstddef>
#include <string_view>

namespace ferrow::jsonx {

// The index of the first non-blank at or after `i`.
size_t SkipSpace(std::string_view s, size_t i);
// Skips the string whose opening quote is at `i`; the index after its
// closing quote, or npos when it does not end.
size_t SkipString(std::string_view s, size_t i);
// Skips one value starting at `i` (no leading blank); the index after it,
// or npos when it is cut off or nests deeper than `max_depth`.
size_t SkipValue(std::string_view s, size_t i, size_t max_depth);

}  // namespace ferrow::jsonx
