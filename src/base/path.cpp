/*
 * Lexical path operations, with only Getwd and Abs touching the process (through getcwd). Clean is
 * the core: it splits a path on slashes into a stack of elements, and Join, Abs and Dir all end by
 * cleaning. Rel cleans both paths, walks them element by element to their first difference, and
 * climbs out of what is left of the base with "..".
 */
#include "base/path.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace ferrow::path {

// Each ".." pops the element before it. For example, "a/./b/../../.." keeps a and b, pops both,
// then keeps one ".." because the path is relative, giving "..". For "/../x" the ".." is dropped
// at the root, giving "/x".
std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view e = p.substr(i, j - i);
    i = j;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." cannot cancel a ".." that was kept, so "../.." stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  // A rooted result is at least "/", so only relative paths that cancel out completely become ".".
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  // Two empty parts give "", not the "." that Clean would give.
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s += '/';
  s.append(b);
  return Clean(s);
}

std::string Join(std::string_view a, std::string_view b, std::string_view c) { return Join(Join(a, b), c); }

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  // A base of "." matches no elements, so Rel(".", "a/b") gives "a/b".
  if (base == ".") base.clear();
  bool base_slashed = !base.empty() && base[0] == '/';
  bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) {
    return Failf("Rel: can't make {} relative to {}", targpath, basepath);
  }
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A ".." left in the base cannot be climbed back out of, because the name it leaves is unknown.
  if (std::string_view(base).substr(b0, bi - b0) == "..") {
    return Failf("Rel: can't make {} relative to {}", targpath, basepath);
  }
  // For base "a/b/c" and target "a/x", "a" matches and "b/c" remains with one separator. That
  // gives "../..", then "/x", so the result is "../../x".
  if (b0 != bl) {
    size_t seps = 0;
    for (size_t k = b0; k < bl; ++k)
      if (base[k] == '/') ++seps;
    std::string out = "..";
    for (size_t k = 0; k < seps; ++k) out += "/..";
    if (t0 != tl) {
      out += '/';
      out.append(targ, t0, std::string::npos);
    }
    return out;
  }
  // When the base is used up, the rest of the target is the answer: base "a" and target "a/b/c"
  // give "b/c".
  return targ.substr(t0);
}

Result<std::string> Getwd() {
  std::string buf(4096, '\0');
  // ERANGE means the buffer is too small, so it is doubled and the call is tried again; any other
  // errno fails.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Fail(SysError("getwd", "", errno).rewrap("getwd: " + Errno(errno).message()));
    buf.resize(buf.size() * 2);
  }
  buf.resize(buf.find('\0'));
  return buf;
}

Result<std::string> Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  auto wd = Getwd();
  if (!wd) return Fail(wd.error());
  return Join(*wd, p);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p = p.substr(i + 1);
  return std::string(p);
}

std::string Dir(std::string_view p) {
  size_t i = p.rfind('/');
  // The trailing slash is kept for Clean. "a/b" gives "a", "b" gives "." and "/b" gives "/".
  std::string_view d = i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1);
  return Clean(d);
}

std::string Ext(std::string_view p) {
  // The scan stops at a '/', so "a.b/c" has no extension, while "x.tar.gz" gives ".gz".
  for (size_t i = p.size(); i > 0; --i) {
    if (p[i - 1] == '/') break;
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

}  // namespace ferrow::path
