#pragma once
// Path and file-name patterns: the "**" glob convention with brace groups
// (path patterns and gitignore rules), shell file-name patterns, and what
// makes a path a glob at all.
//
// --- Interface ---
//   glob::PathPattern::Compile(pattern)  a "/"-separated "**" pattern
//   glob::Segment::Compile(element)      one path element
//   MatchName(pattern, name)             shell file-name pattern, whole name
//   containsGlob(path)                   whether a path is taken as a glob
//   GlobBaseDir(pattern)                 the fixed leading directories
//
// Thread-safety: a compiled pattern is immutable and may be shared by any
// number of threads.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ferrow::search {

namespace glob {

// Bounds on brace groups: "{a,b}" repeated 24 times would otherwise expand
// to 2^24 patterns. A pattern past them fails with kResourceExhausted, a
// malformed one with kInvalidArgument ("syntax error in pattern").
inline constexpr size_t kMaxBraceAlternatives = 1024;
inline constexpr int kMaxBraceDepth = 8;

// Whether `c` is a meta character of a path pattern: "*", "?" and "[", and
// "{" where brace groups are read. Both containsGlob (no braces) and
// GlobBaseDir (braces) decide by it.
bool IsMeta(char c, bool braces);

// How a pattern's classes and wildcards are read: shell file-name patterns
// ("!" is a literal, "]" and "-" must be escaped inside a class), path
// globs (the same, "[!...]" negating as "[^...]" does), and ignore rules
// as git reads them: byte by byte, a "]" first in a class and a "-" first
// or last are literals, "[:alpha:]" and the other POSIX classes are ASCII
// sets, and a class that is never closed leaves the rule matching nothing.
enum class Dialect { kShell, kGlob, kGitignore };

// One compiled path element: literals, "?", "*" and character classes.
class Segment {
 public:
  struct Token {
    enum Kind { kLit, kAny, kStar, kClass } kind;
    std::string lit;                                    // kLit
    bool negated = false;                               // kClass
    std::vector<std::pair<char32_t, char32_t>> ranges;  // kClass
  };
  static Result<Segment> Compile(std::string_view pattern, Dialect dialect);
  bool Match(std::string_view name) const;
  bool IsDoubleStar() const { return double_star_; }
  // The literal text when the segment has no meta character.
  const std::string* Literal() const;
  // ".ext" when the segment is "*" followed by a literal that begins with
  // "." and holds no other meta character.
  const std::string* StarDotSuffix() const;

 private:
  static Status CompileGitClass(std::string_view p, size_t& i, Token& t);
  std::vector<Token> tokens_;
  bool double_star_ = false;
  bool bytes_ = false;  // "?" and classes take one byte, not one character
};

// A "/"-separated path pattern with "**" elements and brace alternatives.
// Runs of "**" are merged, and matching takes time linear in pattern
// elements times path elements.
class PathPattern {
 public:
  // Path globs have "{a,b}" alternatives; gitignore rules have none.
  static Result<PathPattern> Compile(std::string_view pattern, Dialect dialect = Dialect::kGlob);
  bool Match(std::string_view path) const;
  // Whether some path below directory `dir` (relative, "" for the base)
  // could match: lets the walker leave out subtrees that cannot.
  bool CouldMatchBelow(std::string_view dir) const;

 private:
  struct Alternative {
    std::vector<Segment> segs;
    bool double_star = false;  // some element is "**"
    const std::string* first_literal = nullptr;  // the first element, when literal
  };
  std::vector<Alternative> alternatives_;
};

}  // namespace glob

// Shell file-name pattern matching of one whole name: "*", "?" (one
// character), "[...]" with ranges and "^" negation, backslash escapes;
// case-sensitive. A malformed pattern matches nothing.
class NamePattern {
 public:
  explicit NamePattern(std::string_view pattern);
  bool valid() const { return valid_; }
  bool Match(std::string_view name) const { return valid_ && seg_.Match(name); }

 private:
  bool valid_ = false;
  glob::Segment seg_;
};
bool MatchName(std::string_view pattern, std::string_view name);

// Whether read_symbols and grep take a path as a glob: it holds any of "*",
// "?", "[" (a "{" alone does not make one, though GlobBaseDir stops at it).
bool containsGlob(std::string_view path);

// The fixed leading directories of `pattern` ("." when none, "/" for a
// pattern like "/x*"), with the escapes of meta characters removed.
std::string GlobBaseDir(std::string_view pattern);
namespace glob {
// What follows the fixed leading directories of cleaned `pattern` (all of
// it when there are none): the part matched below GlobBaseDir.
std::string_view Rest(std::string_view cleaned);
}  // namespace glob

}  // namespace ferrow::search
