#pragma once
// Lexical path operations with the original system's semantics (no file
// system access except `Abs` and `Getwd`).

#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrow::path {

// Shortest equivalent path: collapses "//", drops ".", resolves ".." against
// the preceding element; "" becomes ".".
std::string Clean(std::string_view p);
// Joins non-empty elements with "/" and cleans; all empty gives "".
std::string Join(std::string_view a, std::string_view b);
std::string Join(std::string_view a, std::string_view b, std::string_view c);
// `target` relative to `base` (both cleaned first). Fails when exactly one of
// them is absolute or `base` has ".." elements that cannot be matched.
Result<std::string> Rel(std::string_view base, std::string_view target);
bool IsAbs(std::string_view p);
// Absolute form, joined to the working directory when relative, then cleaned.
Result<std::string> Abs(std::string_view p);
Result<std::string> Getwd();
// Last element ("." for "", "/" for "/"), and everything but it.
std::string Base(std::string_view p);
std::string Dir(std::string_view p);
// The extension including its dot, or "".
std::string Ext(std::string_view p);
// True when `rel` (a Rel result) climbs out of its base.
inline bool ClimbsOut(std::string_view rel) {
  return rel == ".." || (rel.size() >= 3 && rel.substr(0, 3) == "../");
}
// True when `name` can stand as one element inside a directory: not empty,
// not "." or "..", without "/" or NUL (a mission id that names a directory).
inline bool IsOneElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace ferrow::path
