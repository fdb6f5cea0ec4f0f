#include "skills/ignore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>

#include "base/fs.h"
#include "base/path.h"

namespace ferrow::skills {

namespace {

// Decodes one UTF-8 character at `s[i]`; an invalid byte counts as one
// character of its own (U+FFFD), so "?" always advances.
char32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    *len = 2;
    return (char32_t(c & 0x1F) << 6) | (s[i + 1] & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (char32_t(c & 0x0F) << 12) | (char32_t(s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      *len = 3;
      return r;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (char32_t(c & 0x07) << 18) | (char32_t(s[i + 1] & 0x3F) << 12) | (char32_t(s[i + 2] & 0x3F) << 6) |
                 (s[i + 3] & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      *len = 4;
      return r;
    }
  }
  *len = 1;
  return 0xFFFD;
}

Error SyntaxError() { return Error(ErrorKind::kInvalidArgument, "syntax error in pattern"); }

// Expands brace groups into their alternatives ("a{b,c}" -> "ab", "ac"),
// nested groups included; backslash escapes are kept for the segment parser.
Result<std::vector<std::string>> ExpandBraces(std::string_view p) {
  size_t open = std::string_view::npos;
  int depth = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '[') {  // braces inside a class are plain characters
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') j += p[j] == '\\' ? 2 : 1;
      if (j >= p.size()) return Fail(SyntaxError());
      i = j;
      continue;
    }
    if (c == '{') {
      if (depth++ == 0) open = i;
    } else if (c == '}') {
      if (depth == 0) return Fail(SyntaxError());
      if (--depth == 0) {
        // Split the group's body at its top-level commas.
        std::string_view body = p.substr(open + 1, i - open - 1);
        std::vector<std::string_view> alts;
        int d = 0;
        size_t start = 0;
        for (size_t k = 0; k < body.size(); ++k) {
          if (body[k] == '\\') {
            ++k;
          } else if (body[k] == '{') {
            ++d;
          } else if (body[k] == '}') {
            --d;
          } else if (body[k] == ',' && d == 0) {
            alts.push_back(body.substr(start, k - start));
            start = k + 1;
          }
        }
        alts.push_back(body.substr(start));
        auto tails = ExpandBraces(p.substr(i + 1));
        if (!tails) return tails;
        std::vector<std::string> out;
        std::string_view head = p.substr(0, open);
        for (auto a : alts) {
          auto inner = ExpandBraces(a);
          if (!inner) return inner;
          for (const auto& x : *inner) {
            for (const auto& t : *tails) out.push_back(std::string(head) + x + t);
          }
        }
        return out;
      }
    }
  }
  if (depth != 0) return Fail(SyntaxError());
  return std::vector<std::string>{std::string(p)};
}

std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t k = s.find('/', start);
    out.push_back(s.substr(start, k == std::string_view::npos ? std::string_view::npos : k - start));
    if (k == std::string_view::npos) return out;
    start = k + 1;
  }
}

bool MatchSegs(const std::vector<glob::Segment>& segs, size_t si, const std::vector<std::string_view>& el, size_t ei) {
  for (;;) {
    if (si == segs.size()) return ei == el.size();
    if (segs[si].IsDoubleStar()) {
      // "**" takes zero or more whole elements.
      for (size_t k = ei; k <= el.size(); ++k) {
        if (MatchSegs(segs, si + 1, el, k)) return true;
      }
      return false;
    }
    if (ei == el.size() || !segs[si].Match(el[ei])) return false;
    ++si;
    ++ei;
  }
}

bool PrefixSegs(const std::vector<glob::Segment>& segs, size_t si, const std::vector<std::string_view>& el, size_t ei) {
  for (;;) {
    if (ei == el.size()) return si < segs.size();
    if (si == segs.size()) return false;
    if (segs[si].IsDoubleStar()) return true;
    if (!segs[si].Match(el[ei])) return false;
    ++si;
    ++ei;
  }
}

}  // namespace

namespace glob {

Result<Segment> Segment::Compile(std::string_view p, bool bang_negates) {
  Segment seg;
  if (p == "**") {
    seg.double_star_ = true;
    return seg;
  }
  auto lit = [&](std::string_view bytes) {
    if (seg.tokens_.empty() || seg.tokens_.back().kind != Token::kLit) seg.tokens_.push_back({Token::kLit, {}, false, {}});
    seg.tokens_.back().lit.append(bytes);
  };
  // One class member character, escapes allowed; "-" and "]" must be escaped.
  auto member = [&](size_t& i, char32_t* r) -> bool {
    if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
    if (p[i] == '\\') {
      ++i;
      if (i >= p.size()) return false;
    }
    size_t len;
    *r = DecodeRune(p, i, &len);
    i += len;
    return true;
  };
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '*') {
      if (seg.tokens_.empty() || seg.tokens_.back().kind != Token::kStar) seg.tokens_.push_back({Token::kStar, {}, false, {}});
      ++i;
    } else if (c == '?') {
      seg.tokens_.push_back({Token::kAny, {}, false, {}});
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= p.size()) return Fail(SyntaxError());
      size_t len;
      DecodeRune(p, i + 1, &len);
      lit(p.substr(i + 1, len));
      i += 1 + len;
    } else if (c == '[') {
      Token t{Token::kClass, {}, false, {}};
      ++i;
      if (i < p.size() && (p[i] == '^' || (bang_negates && p[i] == '!'))) {
        t.negated = true;
        ++i;
      }
      for (;;) {
        if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        char32_t lo, hi;
        if (!member(i, &lo)) return Fail(SyntaxError());
        hi = lo;
        if (i < p.size() && p[i] == '-') {
          ++i;
          if (!member(i, &hi)) return Fail(SyntaxError());
        }
        t.ranges.emplace_back(lo, hi);
      }
      seg.tokens_.push_back(std::move(t));
    } else {
      size_t len;
      DecodeRune(p, i, &len);
      lit(p.substr(i, len));
      i += len;
    }
  }
  return seg;
}

bool Segment::Match(std::string_view s) const {
  if (double_star_) return true;
  const size_t T = tokens_.size();
  size_t ti = 0, si = 0;
  size_t star_t = SIZE_MAX, star_s = 0;
  auto step = [&](const Token& t, size_t& pos) -> bool {
    switch (t.kind) {
      case Token::kLit:
        if (s.compare(pos, t.lit.size(), t.lit) != 0 || s.size() - pos < t.lit.size()) return false;
        pos += t.lit.size();
        return true;
      case Token::kAny: {
        if (pos >= s.size()) return false;
        size_t len;
        DecodeRune(s, pos, &len);
        pos += len;
        return true;
      }
      case Token::kClass: {
        if (pos >= s.size()) return false;
        size_t len;
        char32_t r = DecodeRune(s, pos, &len);
        bool in = false;
        for (auto [lo, hi] : t.ranges) {
          if (lo <= r && r <= hi) {
            in = true;
            break;
          }
        }
        if (in == t.negated) return false;
        pos += len;
        return true;
      }
      case Token::kStar:
        return false;
    }
    return false;
  };
  for (;;) {
    if (ti < T && tokens_[ti].kind == Token::kStar) {
      star_t = ti++;
      star_s = si;
      continue;
    }
    if (si == s.size() && ti == T) return true;
    size_t pos = si;
    if (ti < T && step(tokens_[ti], pos)) {
      ++ti;
      si = pos;
      continue;
    }
    if (star_t == SIZE_MAX || star_s >= s.size()) return false;
    // Let the last star take one more character and retry after it.
    size_t len;
    DecodeRune(s, star_s, &len);
    star_s += len;
    si = star_s;
    ti = star_t + 1;
  }
}

Result<PathPattern> PathPattern::Compile(std::string_view pattern, bool braces) {
  std::vector<std::string> alts;
  if (braces) {
    auto e = ExpandBraces(pattern);
    if (!e) return Fail(e.error());
    alts = std::move(*e);
  } else {
    alts.emplace_back(pattern);
  }
  PathPattern pp;
  for (const auto& a : alts) {
    std::vector<Segment> segs;
    for (auto part : SplitSlash(a)) {
      auto s = Segment::Compile(part, true);
      if (!s) return Fail(s.error());
      segs.push_back(std::move(*s));
    }
    pp.alternatives_.push_back(std::move(segs));
  }
  return pp;
}

bool PathPattern::Match(std::string_view path) const {
  auto el = SplitSlash(path);
  for (const auto& segs : alternatives_) {
    if (MatchSegs(segs, 0, el, 0)) return true;
  }
  return false;
}

bool PathPattern::CouldMatchBelow(std::string_view dir) const {
  std::vector<std::string_view> el;
  if (!dir.empty()) el = SplitSlash(dir);
  for (const auto& segs : alternatives_) {
    if (PrefixSegs(segs, 0, el, 0)) return true;
  }
  return false;
}

}  // namespace glob

NamePattern::NamePattern(std::string_view pattern) {
  auto s = glob::Segment::Compile(pattern, false);
  if (s) {
    seg_ = std::move(*s);
    valid_ = true;
  }
}

bool MatchName(std::string_view pattern, std::string_view name) { return NamePattern(pattern).Match(name); }

bool IsHardExcluded(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kNames = {
      ".git", ".hg", ".svn", "node_modules", "__pycache__", ".mypy_cache", ".pytest_cache", ".venv", "venv"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

std::shared_ptr<const GitignoreChecker> NewGitignoreChecker(std::string_view root_in) {
  auto abs = path::Abs(root_in);
  std::string root = abs ? *abs : std::string(root_in);
  std::vector<GitignoreChecker::Rule> rules;
  auto content = fs::ReadFile(path::Join(root, ".gitignore"));
  bool has = static_cast<bool>(content);
  if (content) {
    std::string_view data = *content;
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
      GitignoreChecker::Rule rule;
      if (line[0] == '!') {
        rule.negate = true;
        line.remove_prefix(1);
      }
      while (line.size() > 1 && line.back() == '/') line.remove_suffix(1);  // directory rule: it and what is below
      if (line.empty() || line == "/") continue;
      std::string pat;
      if (line.find('/') == std::string_view::npos) {
        pat = "**/" + std::string(line);  // matches at any depth
      } else {
        pat = std::string(line[0] == '/' ? line.substr(1) : line);
      }
      auto compiled = glob::PathPattern::Compile(pat, false);
      if (!compiled) continue;  // a malformed line matches nothing
      rule.pattern = std::move(*compiled);
      rules.push_back(std::move(rule));
    }
  }
  return std::make_shared<GitignoreChecker>(std::move(root), std::move(rules), has);
}

bool GitignoreChecker::matches(std::string_view rel) const {
  // A rule that names a directory covers everything below it too.
  bool ignored = false;
  for (const auto& r : rules_) {
    bool hit = false;
    for (size_t k = 0; k <= rel.size() && !hit; ++k) {
      if (k == rel.size() || rel[k] == '/') hit = r.pattern.Match(rel.substr(0, k));
    }
    if (hit) ignored = !r.negate;
  }
  return ignored;
}

bool GitignoreChecker::ShouldSkip(std::string_view p, bool include_ignored) const {
  std::string_view trimmed = p;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  size_t slash = trimmed.rfind('/');
  std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (IsHardExcluded(last)) return true;
  if (include_ignored || !has_rules_ || rules_.empty()) return false;
  if (!path::IsAbs(p)) return matches(p);
  if (p.size() > root_.size() && p.compare(0, root_.size(), root_) == 0 &&
      (p[root_.size()] == '/' || root_ == "/")) {
    std::string_view rel = p.substr(root_ == "/" ? 1 : root_.size() + 1);
    while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
    if (rel.find("//") == std::string_view::npos && rel.find("./") == std::string_view::npos) return matches(rel);
  }
  auto rel = path::Rel(root_, p);
  if (!rel) return matches(last);
  return matches(*rel);
}

// The last "/" before the first unescaped meta character, or npos.
static size_t LastSlashBeforeMeta(std::string_view cleaned) {
  size_t last_slash = std::string::npos;
  for (size_t i = 0; i < cleaned.size(); ++i) {
    char c = cleaned[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '*' || c == '?' || c == '[' || c == '{') break;
    if (c == '/') last_slash = i;
  }
  return last_slash;
}

std::string GlobBaseDir(std::string_view pattern) {
  std::string cleaned = path::Clean(pattern);
  size_t last_slash = LastSlashBeforeMeta(cleaned);
  if (last_slash == std::string::npos) return ".";
  if (last_slash == 0) return "/";
  std::string base;
  for (size_t i = 0; i < last_slash; ++i) {
    if (cleaned[i] == '\\' && i + 1 < last_slash && std::string_view("*?[]{}").find(cleaned[i + 1]) != std::string_view::npos) {
      continue;
    }
    base += cleaned[i];
  }
  return base;
}

Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return Fail(SysError("open", dir, errno));
  std::vector<DirEntry> out;
  int fd = dirfd(d);
  while (struct dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry de;
    de.name = std::string(name);
    unsigned char t = e->d_type;
    if (t == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    de.is_dir = t == DT_DIR;
    de.is_link = t == DT_LNK;
    out.push_back(std::move(de));
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::vector<std::string>> GlobWalkFiltered(std::string_view pattern, const GitignoreChecker& checker,
                                                  bool include_ignored) {
  std::string cleaned = path::Clean(pattern);
  std::string base = GlobBaseDir(cleaned);
  // The rest follows the last "/" before the first meta character.
  std::string_view rest = cleaned;
  if (size_t last_slash = LastSlashBeforeMeta(cleaned); last_slash != std::string::npos) {
    rest = std::string_view(cleaned).substr(last_slash + 1);
  }
  auto pat = glob::PathPattern::Compile(rest);
  if (!pat) return Fail(pat.error());

  std::vector<std::string> out;
  auto listed = [&](const std::string& rel) {
    if (base == ".") return rel;
    if (base == "/") return "/" + rel;
    return base + "/" + rel;
  };
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                          const std::string& rel_dir) {
    auto entries = ReadDirSorted(dir);
    if (!entries) return;  // unreadable: passed over
    for (const auto& e : *entries) {
      if (e.is_dir) continue;
      std::string rel = rel_dir.empty() ? e.name : rel_dir + "/" + e.name;
      if (!pat->Match(rel)) continue;
      std::string full = listed(rel);
      if (!checker.ShouldSkip(full, include_ignored)) out.push_back(std::move(full));
    }
    for (const auto& e : *entries) {
      if (!e.is_dir) continue;
      std::string rel = rel_dir.empty() ? e.name : rel_dir + "/" + e.name;
      std::string full = listed(rel);
      if (checker.ShouldSkip(full, include_ignored)) continue;
      if (!pat->CouldMatchBelow(rel)) continue;
      walk(full, rel);
    }
  };
  walk(base, "");
  return out;
}

}  // namespace ferrow::skills
