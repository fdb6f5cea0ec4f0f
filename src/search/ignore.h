#pragma once
// The workspace ignore filter (version-control, dependency and cache
// directories, and the project's ".gitignore" files), and the "**" glob
// walker that expands path patterns through it. The patterns themselves are
// in search/glob.h.
//
// --- Interface ---
//   NewGitignoreChecker(root)            never fails; immutable afterwards
//   checker.ShouldSkip(path, include)    for a path named explicitly: true
//                                        when it is to be left out
//   checker.Start / Skip / Enter         the same decisions for a walk, one
//                                        level at a time (see WalkTree)
//   GlobWalkFiltered(pattern, checker, include)  matching files in walk order
//
// The ".gitignore" rules are read as git reads them: each directory's own
// file applies below it (the deeper file wins over the shallower one, the
// last matching line within a file wins), a rule ending in "/" applies to
// directories only, and nothing below an ignored directory comes back,
// whatever a later "!" line says. A ".gitignore" that is a symbolic link
// is not read. The repository's exclude file and global exclude files are
// not read.
//
// Thread-safety: a checker and its frames are immutable and may be shared
// by any number of threads.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs_view.h"
#include "search/glob.h"

namespace ferrow::search {

// True for the names that are always left out, whatever the caller asks.
bool IsHardExcluded(std::string_view name);
// Those names, files and directories alike.
std::span<const std::string_view> HardExcludedNames();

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
  // The rules that leave out an entry by its exact name or by a "*.ext"
  // ending (`suffix`: `text` is ".ext"), at any depth; a rule that
  // re-includes ("!") is not one of them.
  void ForEachPlain(const std::function<void(std::string_view text, bool suffix, bool dir_only)>& f) const;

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

  // With `view`, the ".gitignore" files named by path (the root's, those
  // above a start or a named path) are found in that mission view; those
  // met in a walk are opened below the walk's own directories.
  GitignoreChecker(std::string root, std::shared_ptr<const IgnoreRules> rules,
                   std::optional<fs::View> view = std::nullopt)
      : root_(std::move(root)), rules_(std::move(rules)), view_(std::move(view)) {}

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
  const fs::View* view() const { return view_ ? &*view_ : nullptr; }
  std::string root_;
  std::shared_ptr<const IgnoreRules> rules_;  // the root ".gitignore", or null
  std::optional<fs::View> view_;
};

// `view`: the mission's view the paths are found in (see the constructor).
std::shared_ptr<const GitignoreChecker> NewGitignoreChecker(std::string_view root, const fs::View* view = nullptr);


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

}  // namespace ferrow::search
