#pragma once
// The workspace ignore filter (version-control, dependency and cache
// directories, and the project's ".gitignore" files), the "**" glob walker
// that expands path patterns through it, and the two pattern matchers the
// file skills use.
//
// --- Interface ---
//   NewGitignoreChecker(root)            never fails; immutable afterwards
//   checker.ShouldSkip(path, include)    for a path named explicitly: true
//                                        when it is to be left out
//   checker.Start / Skip / Enter         the same decisions for a walk, one
//                                        level at a time (see WalkTree)
//   GlobBaseDir(pattern)                 the fixed leading directories
//   GlobWalkFiltered(pattern, checker, include)  matching files in walk order
//   MatchName(pattern, name)             shell file-name pattern, whole name
//
// The ".gitignore" rules are read as git reads them: each directory's own
// file applies below it (the deeper file wins over the shallower one, the
// last matching line within a file wins), a rule ending in "/" applies to
// directories only, and nothing below an ignored directory comes back,
// whatever a later "!" line says. The repository's exclude file and global
// exclude files are not read.
//
// Thread-safety: a checker, its frames and a compiled pattern are immutable
// and may be shared by any number of threads.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs_view.h"

namespace ferrow::skills {

namespace glob {

// Bounds on brace groups: "{a,b}" repeated 24 times would otherwise expand
// to 2^24 patterns.
inline constexpr size_t kMaxBraceAlternatives = 1024;
inline constexpr int kMaxBraceDepth = 8;

// One compiled path element: literals, "?", "*" and character classes.
class Segment {
 public:
  struct Token {
    enum Kind { kLit, kAny, kStar, kClass } kind;
    std::string lit;                                    // kLit
    bool negated = false;                               // kClass
    std::vector<std::pair<char32_t, char32_t>> ranges;  // kClass
  };
  // `bang_negates`: "[!...]" negates as "[^...]" does (path globs and
  // gitignore rules); shell file-name patterns take "!" literally.
  static Result<Segment> Compile(std::string_view pattern, bool bang_negates);
  bool Match(std::string_view name) const;
  bool IsDoubleStar() const { return double_star_; }
  // The literal text when the segment has no meta character.
  const std::string* Literal() const;
  // ".ext" when the segment is "*" followed by a literal that begins with
  // "." and holds no other meta character.
  const std::string* StarDotSuffix() const;

 private:
  std::vector<Token> tokens_;
  bool double_star_ = false;
};

// A "/"-separated path pattern with "**" elements and brace alternatives.
// Runs of "**" are merged, and matching takes time linear in pattern
// elements times path elements.
class PathPattern {
 public:
  // `braces`: "{a,b}" alternatives (gitignore rules have none).
  static Result<PathPattern> Compile(std::string_view pattern, bool braces = true);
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

// True for the names that are always left out, whatever the caller asks.
bool IsHardExcluded(std::string_view name);

// The rules of one ".gitignore" file, compiled once by kind: literal names
// in a hash table, "*.ext" in a suffix table, other name patterns and the
// patterns with a "/" in general matchers.
class IgnoreRules {
 public:
  static std::shared_ptr<const IgnoreRules> Parse(std::string_view content);
  // +1 when the last matching rule ignores the entry, -1 when it re-includes
  // it, 0 when no rule matches. `rel` is the entry's path relative to the
  // file's directory, `name` its last element.
  int Decide(std::string_view rel, std::string_view name, bool is_dir) const;
  bool empty() const { return count_ == 0; }
  bool has_path_rules() const { return !paths_.empty(); }

 private:
  struct Rule {
    int index;
    bool negate;
    bool dir_only;
  };
  struct NameRule {
    Rule r;
    glob::Segment seg;
  };
  struct PathRule {
    Rule r;
    glob::PathPattern pat;
  };
  static void Best(const std::vector<Rule>& rules, bool is_dir, const Rule** best);
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using Table = std::unordered_map<std::string, std::vector<Rule>, Hash, std::equal_to<>>;
  Table literal_;
  Table suffix_;
  std::vector<NameRule> names_;
  std::vector<PathRule> paths_;
  int count_ = 0;
};

class GitignoreChecker {
 public:
  // The rules in force inside one directory of a walk: its own ".gitignore"
  // and those of the directories above it up to the checker's root.
  struct Frame {
    std::shared_ptr<const Frame> parent;
    std::shared_ptr<const IgnoreRules> rules;  // null: no file here
    std::string rel;                           // from the rules' root; "" there
    bool excluded = false;                     // the directory itself is ignored
  };
  using FramePtr = std::shared_ptr<const Frame>;

  GitignoreChecker(std::string root, std::shared_ptr<const IgnoreRules> rules)
      : root_(std::move(root)), rules_(std::move(rules)) {}

  // For a path named explicitly: hard-excluded last element, else (unless
  // `include_ignored`) the rules of the ".gitignore" files from the root
  // down to the path, each level decided after its parents. A relative path
  // is taken relative to the root; an absolute one outside the root is
  // judged by its last element alone.
  bool ShouldSkip(std::string_view path, bool include_ignored) const;
  const std::string& root() const { return root_; }

  // The frame of directory `dir` where a walk starts. Its ancestors below
  // the root are settled here; a start outside the root is a root of rules
  // of its own. `dir` itself is not offered to the hard-excluded names.
  FramePtr Start(std::string_view dir, bool include_ignored) const;
  // Whether entry `name` of the directory of `f` is left out.
  bool Skip(const Frame& f, std::string_view name, bool is_dir, bool include_ignored) const;
  // The frame of subdirectory `name` (accepted by Skip), open as `dir_fd`;
  // `has_gitignore` says whether its listing holds a ".gitignore".
  FramePtr Enter(const FramePtr& f, int dir_fd, std::string_view name, bool has_gitignore,
                 bool include_ignored) const;

 private:
  bool Ignored(const Frame& f, std::string_view name, bool is_dir) const;
  FramePtr Descend(const FramePtr& f, std::string_view name, std::shared_ptr<const IgnoreRules> rules,
                   bool excluded) const;
  std::string root_;
  std::shared_ptr<const IgnoreRules> rules_;  // the root ".gitignore", or null
};

std::shared_ptr<const GitignoreChecker> NewGitignoreChecker(std::string_view root);

// Whether read_symbols and grep take a path as a glob: it holds any of "*",
// "?", "[" (a "{" alone does not make one, though GlobBaseDir stops at it).
bool containsGlob(std::string_view path);

// The fixed leading directories of `pattern` ("." when none, "/" for a
// pattern like "/x*"), with the escapes of meta characters removed.
std::string GlobBaseDir(std::string_view pattern);

// Expands `pattern` below its base directory, files only, through the
// checker. Symbolic links are never entered. Fails with "syntax error in
// pattern" when the part after the base is malformed, and with a clear
// error when its brace groups pass the bounds above; with the context's
// error when `ctx` ends before the walk does.
// With `view`, the walk starts in that mission view (fs::View; paths stay
// named as in `pattern`), and a start refused there is the error.
Result<std::vector<std::string>> GlobWalkFiltered(std::string_view pattern, const GitignoreChecker& checker,
                                                  bool include_ignored, const Context& ctx = Context(),
                                                  const fs::View* view = nullptr);

}  // namespace ferrow::skills
