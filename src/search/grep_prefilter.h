#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The literal prefilter of the built-in search: a literal every match must
// contain, and fast finders for it, so that most of a file is passed over
// with memchr instead of the expression.
namespace ferrow::search::grep {

// A literal that every match must contain, found by a conservative reading
// of the expression (nullopt when in doubt): a run of plain characters at
// the top level of a pattern without top-level alternation. Case-folded
// search keeps only ASCII letters other than k and s, whose Unicode folds
// leave ASCII.
std::optional<std::string> RequiredLiteral(std::string_view p, bool case_sensitive);

// Finds `lit` (lower-case ASCII) in `hay` from `from`, ignoring ASCII case.
size_t FindFolded(std::string_view hay, size_t from, const std::string& lit);

// The place in `lit` of its rarest byte, where a search anchors.
size_t AnchorOf(const std::string& lit);

// Finds `lit` in `hay` from `from`, looking with memchr for its byte at
// `anchor` (its rarest), then comparing the whole.
size_t FindLiteral(std::string_view hay, size_t from, const std::string& lit, size_t anchor);

}  // namespace ferrow::search::grep
