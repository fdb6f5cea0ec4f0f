#pragma once
#include <optional>
#include <string>
#include <string_view>

// The expression the built-in search compiles with RE2, spelled so that rg
// selects the same lines with it.
namespace ferrow::search::grep {

// `pattern` (already accepted by RE2) as rg must read it to match the same
// bytes as RE2 does on any text, ill-formed UTF-8 included; nullopt for a
// pattern that keeps the search built in. Where the two read a pattern
// otherwise:
// - RE2's \d, \s, \w, \b are ASCII (rg's are Unicode), and under case
//   folding RE2's \w also holds U+017F and U+212A (the folds of s and k);
// - a class that holds every non-ASCII rune (`.`, \W, [^a], [[:^alpha:]])
//   matches in RE2 any sequence of a lead byte C2-F4 and its continuation
//   bytes (overlong forms, surrogates and runes past U+10FFFF included),
//   where rg matches only well-formed UTF-8; any other class holding the
//   surrogates matches their three-byte forms in RE2 alone;
// - a NUL character would cut rg's argument short;
// - rg reads nested classes and their set operations, \Q...\E and \C
//   differently, or not at all (these stay built in), and refuses escapes
//   of characters that need none (spelled as \x{...}) and a "{" that
//   starts no repetition (escaped).
// `case_sensitive` is the search's: without it rg is given -i, as RE2 is
// given (?i).
std::optional<std::string> ForRipgrep(std::string_view pattern, bool case_sensitive);

}  // namespace ferrow::search::grep
