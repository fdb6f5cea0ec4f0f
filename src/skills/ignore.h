#pragma once
// The workspace ignore filter (version-control, dependency and cache
// directories, and the project's root ".gitignore"), the "**" glob walker
// that expands path patterns through it, and the two pattern matchers the
// file skills use.
//
// --- Interface ---
//   NewGitignoreChecker(root)            never fails; immutable afterwards
//   checker.ShouldSkip(path, include)    true when `path` is to be left out
//   GlobBaseDir(pattern)                 the fixed leading directories
//   GlobWalkFiltered(pattern, checker, include)  matching files in walk order
//   MatchName(pattern, name)             shell file-name pattern, whole name
//
// Thread-safety: a checker and a compiled pattern are immutable and may be
// shared by any number of threads.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ferrow::skills {

namespace glob {

// One compiled path element: literals, "?", "*" and character classes.
class Segment {
 public:
  struct Token {
    enum Kind { kLit, kAny, kStar, kClass } kind;
    std::string lit;                                // kLit
    bool negated = false;                           // kClass
    std::vector<std::pair<char32_t, char32_t>> ranges;  // kClass
  };
  // `bang_negates`: "[!...]" negates as "[^...]" does (path globs and
  // gitignore rules); shell file-name patterns take "!" literally.
  static Result<Segment> Compile(std::string_view pattern, bool bang_negates);
  bool Match(std::string_view name) const;
  bool IsDoubleStar() const { return double_star_; }

 private:
  std::vector<Token> tokens_;
  bool double_star_ = false;
};

// A "/"-separated path pattern with "**" elements and brace alternatives.
class PathPattern {
 public:
  // `braces`: "{a,b}" alternatives (gitignore rules have none).
  static Result<PathPattern> Compile(std::string_view pattern, bool braces = true);
  bool Match(std::string_view path) const;
  // Whether some path below directory `dir` (relative, "" for the base)
  // could match: lets the walker leave out subtrees that cannot.
  bool CouldMatchBelow(std::string_view dir) const;

 private:
  std::vector<std::vector<Segment>> alternatives_;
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

// True for the names that are always left out, whatever the caller asks.
bool IsHardExcluded(std::string_view name);

class GitignoreChecker {
 public:
  // Public for the factory; use NewGitignoreChecker.
  struct Rule {
    glob::PathPattern pattern;
    bool negate = false;
  };
  GitignoreChecker(std::string root, std::vector<Rule> rules, bool has_rules)
      : root_(std::move(root)), rules_(std::move(rules)), has_rules_(has_rules) {}

  bool ShouldSkip(std::string_view path, bool include_ignored) const;
  const std::string& root() const { return root_; }

 private:
  bool matches(std::string_view rel) const;
  std::string root_;
  std::vector<Rule> rules_;
  bool has_rules_;
};

std::shared_ptr<const GitignoreChecker> NewGitignoreChecker(std::string_view root);

// The fixed leading directories of `pattern` ("." when none, "/" for a
// pattern like "/x*"), with the escapes of meta characters removed.
std::string GlobBaseDir(std::string_view pattern);

// Expands `pattern` below its base directory, files only, through the
// checker. Symbolic links are never entered. Fails with "syntax error in
// pattern" when the part after the base is malformed.
Result<std::vector<std::string>> GlobWalkFiltered(std::string_view pattern, const GitignoreChecker& checker,
                                                  bool include_ignored);

}  // namespace ferrow::skills

namespace ferrow::skills {

// One directory entry as the walkers see it: symbolic links are never
// directories here.
struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_link = false;
};
// The entries of `dir` in byte order of their names ("." and ".." left
// out); fails when the directory cannot be opened.
Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir);

}  // namespace ferrow::skills
