#include "search/ignore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "search/walk.h"

namespace ferrow::search {

namespace {

// Reads ".gitignore" at `path` (relative to `dir_fd`); null when there is
// none, it cannot be read, or it holds no rule. A ".gitignore" that is a
// symbolic link is not followed (git does not read one either): a mission
// could otherwise point it at a file outside its view and learn, name by
// name, which lines that file holds.
std::shared_ptr<const IgnoreRules> LoadRules(int dir_fd, const char* path) {
  int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat st;
  std::string data;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  auto rules = IgnoreRules::Parse(data);
  return rules->empty() ? nullptr : rules;
}

// The ".gitignore" of directory `dir`, which in a mission's view is found
// there (fs::View: a link on the way that leads out is not followed).
std::shared_ptr<const IgnoreRules> LoadRulesIn(const fs::View* view, const std::string& dir) {
  if (view == nullptr) return LoadRules(AT_FDCWD, path::Join(dir, ".gitignore").c_str());
  auto fd = view->Open(dir, O_RDONLY | O_DIRECTORY);
  return fd ? LoadRules(fd->get(), ".gitignore") : nullptr;
}

constexpr std::array<std::string_view, 9> kHardExcluded = {
    ".git", ".hg", ".svn", "node_modules", "__pycache__", ".mypy_cache", ".pytest_cache", ".venv", "venv"};

}  // namespace

bool IsHardExcluded(std::string_view name) {
  if (name.empty() || (name[0] != '.' && name[0] != 'n' && name[0] != '_' && name[0] != 'v')) return false;
  return std::find(kHardExcluded.begin(), kHardExcluded.end(), name) != kHardExcluded.end();
}

std::span<const std::string_view> HardExcludedNames() { return kHardExcluded; }

std::shared_ptr<const IgnoreRules> IgnoreRules::Parse(std::string_view data) {
  auto out = std::make_shared<IgnoreRules>();
  int index = 0;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trailing spaces go unless escaped.
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
      line.remove_suffix(1);
    }
    if (line.empty() || line[0] == '#') continue;
    Rule rule{index, false, false};
    if (line[0] == '!') {
      rule.negate = true;
      line.remove_prefix(1);
    }
    // One final "/" makes the rule one for directories; any further "/"
    // stays in the pattern, which no path then matches (git's reading:
    // "dir//" leaves out nothing).
    if (!line.empty() && line.back() == '/') {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    // "**/name" is "name": a name at any depth.
    while (line.size() > 3 && line.compare(0, 3, "**/") == 0 && line.find('/', 3) == std::string_view::npos) {
      line.remove_prefix(3);
    }
    if (line.find('/') == std::string_view::npos) {
      // No "/": the name of an entry at any depth below the file.
      auto seg = glob::Segment::Compile(line, glob::Dialect::kGitignore);
      if (!seg) continue;  // a malformed line matches nothing
      ++index;
      if (const std::string* lit = seg->Literal()) {
        out->literal_[*lit].push_back(rule);
      } else if (const std::string* suf = seg->StarDotSuffix()) {
        out->suffix_[*suf].push_back(rule);
      } else {
        out->names_.push_back({rule, std::move(*seg)});
      }
      continue;
    }
    // A "/" at the start or in the middle: a path relative to the file's
    // directory. A final "/**" takes one or more elements, so "foo/**"
    // leaves "foo" itself alone.
    std::string pat(line[0] == '/' ? line.substr(1) : line);
    if (pat.size() >= 3 && pat.compare(pat.size() - 3, 3, "/**") == 0) pat = pat.substr(0, pat.size() - 3) + "/*/**";
    auto compiled = glob::PathPattern::Compile(pat, glob::Dialect::kGitignore);
    if (!compiled) continue;
    ++index;
    out->paths_.push_back({rule, std::move(*compiled)});
  }
  out->count_ = index;
  return out;
}

void IgnoreRules::ForEachPlain(
    const std::function<void(std::string_view text, bool suffix, bool dir_only)>& f) const {
  for (const auto* table : {&literal_, &suffix_}) {
    for (const auto& [text, rules] : *table) {
      for (const Rule& r : rules) {
        if (!r.negate) f(text, table == &suffix_, r.dir_only);
      }
    }
  }
}

void IgnoreRules::Best(const std::vector<Rule>& rules, bool is_dir, const Rule** best) {
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    if (*best != nullptr && it->index < (*best)->index) return;
    if (it->dir_only && !is_dir) continue;
    *best = &*it;
    return;
  }
}

int IgnoreRules::Decide(std::string_view rel, std::string_view name, bool is_dir) const {
  const Rule* best = nullptr;
  if (!literal_.empty()) {
    if (auto it = literal_.find(name); it != literal_.end()) Best(it->second, is_dir, &best);
  }
  if (!suffix_.empty()) {
    for (size_t i = name.find('.'); i != std::string_view::npos; i = name.find('.', i + 1)) {
      if (auto it = suffix_.find(name.substr(i)); it != suffix_.end()) Best(it->second, is_dir, &best);
    }
  }
  for (auto it = names_.rbegin(); it != names_.rend(); ++it) {
    if (best != nullptr && it->r.index < best->index) break;
    if (it->r.dir_only && !is_dir) continue;
    if (it->seg.Match(name)) {
      best = &it->r;
      break;
    }
  }
  for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
    if (best != nullptr && it->r.index < best->index) break;
    if (it->r.dir_only && !is_dir) continue;
    if (it->pat.Match(rel)) {
      best = &it->r;
      break;
    }
  }
  if (best == nullptr) return 0;
  return best->negate ? -1 : 1;
}

std::shared_ptr<const GitignoreChecker> NewGitignoreChecker(std::string_view root_in, const fs::View* view) {
  auto abs = path::Abs(root_in);
  std::string root = abs ? *abs : std::string(root_in);
  auto rules = LoadRulesIn(view, root);
  return std::make_shared<GitignoreChecker>(std::move(root), std::move(rules),
                                            view ? std::optional<fs::View>(*view) : std::nullopt);
}

bool GitignoreChecker::Ignored(const Frame& f, std::string_view name, bool is_dir) const {
  std::string rel;  // built only for rules with a "/"
  for (const Frame* p = &f; p != nullptr; p = p->parent.get()) {
    if (!p->rules) continue;
    std::string_view sub;
    if (p->rules->has_path_rules()) {
      if (rel.empty()) rel = f.rel.empty() ? std::string(name) : f.rel + "/" + std::string(name);
      sub = std::string_view(rel).substr(p->rel.empty() ? 0 : p->rel.size() + 1);
    }
    // The deeper file speaks first.
    if (int v = p->rules->Decide(sub, name, is_dir)) return v > 0;
  }
  return false;
}

GitignoreChecker::FramePtr GitignoreChecker::Descend(const FramePtr& f, std::string_view name,
                                                     std::shared_ptr<const IgnoreRules> rules, bool excluded) const {
  auto child = std::make_shared<Frame>();
  child->parent = f;
  child->rules = std::move(rules);
  child->rel = f->rel.empty() ? std::string(name) : f->rel + "/" + std::string(name);
  child->excluded = excluded;
  return child;
}

// The path of `p` below `root`, or nullopt when `p` is not inside it.
static std::optional<std::string_view> Below(std::string_view root, std::string_view p) {
  if (p == root) return std::string_view();
  if (root == "/") return p.size() > 1 && p[0] == '/' ? std::optional(p.substr(1)) : std::nullopt;
  if (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/') {
    return p.substr(root.size() + 1);
  }
  return std::nullopt;
}

GitignoreChecker::FramePtr GitignoreChecker::Start(std::string_view dir, bool include_ignored) const {
  auto frame = std::make_shared<Frame>();
  if (include_ignored) return frame;
  auto abs = path::Abs(dir);
  std::string d = abs ? *abs : std::string(dir);
  auto rel = Below(root_, d);
  if (!rel) {
    frame->rules = LoadRulesIn(view(), d);
    return frame;
  }
  frame->rules = rules_;
  FramePtr f = frame;
  std::string at = root_;
  for (auto e : text::Split(*rel, '/')) {
    if (e.empty()) continue;
    bool excluded = f->excluded || Ignored(*f, e, true);
    at = path::Join(at, e);
    f = Descend(f, e, excluded ? nullptr : LoadRulesIn(view(), at), excluded);
  }
  return f;
}

bool GitignoreChecker::Skip(const Frame& f, std::string_view name, bool is_dir, bool include_ignored) const {
  if (IsHardExcluded(name)) return true;
  if (include_ignored) return false;
  return f.excluded || Ignored(f, name, is_dir);
}

GitignoreChecker::FramePtr GitignoreChecker::Enter(const FramePtr& f, int dir_fd, std::string_view name,
                                                   bool has_gitignore, bool include_ignored) const {
  if (include_ignored) return f;  // no rule is consulted, the one frame serves
  return Descend(f, name, has_gitignore ? LoadRules(dir_fd, ".gitignore") : nullptr, false);
}

bool GitignoreChecker::ShouldSkip(std::string_view p, bool include_ignored) const {
  std::string_view trimmed = p;
  bool slash_end = false;
  while (trimmed.size() > 1 && trimmed.back() == '/') {
    trimmed.remove_suffix(1);
    slash_end = true;
  }
  size_t slash = trimmed.rfind('/');
  std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (IsHardExcluded(last)) return true;
  if (include_ignored) return false;
  struct stat st;
  const bool is_dir = slash_end || (lstat(std::string(p).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  auto f = std::make_shared<Frame>();
  f->rules = rules_;
  const std::string cleaned = path::IsAbs(p) ? path::Clean(trimmed) : std::string();
  std::string_view rel;
  auto below = path::IsAbs(p) ? Below(root_, cleaned) : std::nullopt;
  if (!path::IsAbs(p)) {
    rel = trimmed;
  } else if (below && below->empty()) {
    return false;  // the root itself, as git never ignores the tree it works in
  } else if (below) {
    rel = *below;
  } else {
    return Ignored(*f, last, is_dir);
  }
  auto el = text::Split(rel, '/');
  FramePtr frame = f;
  std::string at = root_;
  for (size_t i = 0; i + 1 < el.size(); ++i) {
    if (el[i].empty() || el[i] == ".") continue;
    if (Ignored(*frame, el[i], true)) return true;
    at = path::Join(at, el[i]);
    frame = Descend(frame, el[i], LoadRulesIn(view(), at), false);
  }
  return Ignored(*frame, el.back(), is_dir);
}

Result<std::vector<std::string>> GlobWalkFiltered(std::string_view pattern, const GitignoreChecker& checker,
                                                  bool include_ignored, const Context& ctx, const fs::View* view) {
  std::string cleaned = path::Clean(pattern);
  std::string base = GlobBaseDir(cleaned);
  std::string_view rest = glob::Rest(cleaned);
  auto pat = glob::PathPattern::Compile(rest);
  if (!pat) return Fail(pat.error());

  std::vector<std::string> out;
  WalkOptions wo;
  wo.order = WalkOrder::kFilesFirst;
  wo.include_ignored = include_ignored;
  wo.enter = [&](std::string_view rel) { return pat->CouldMatchBelow(rel); };
  fs::UniqueFd start;
  if (view != nullptr) {
    auto fd = view->Open(base, O_RDONLY | O_DIRECTORY);
    if (!fd && fd.error().sys_errno() == EXDEV) return Fail(fd.error());
    if (!fd) return out;
    start = std::move(*fd);
    wo.start_fd = start.get();
  }
  WalkTree(ctx, base, checker, wo, [&](const WalkFile& f) {
    if (pat->Match(f.rel)) out.emplace_back(f.path);
    return true;
  });
  // A walk cut short lists only part of the tree: no answer.
  if (ctx.done()) return Fail(ctx.err());
  return out;
}

}  // namespace ferrow::search
