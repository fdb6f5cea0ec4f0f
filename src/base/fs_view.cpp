/*
 * Resolves paths inside a mission's view one element at a time and runs file operations on what it
 * finds. Resolve keeps a stack of O_PATH directory descriptors. It reads each element with
 * readlinkat before opening it with O_NOFOLLOW, and it rebases the stack onto the view's top when
 * a directory's identity matches the view or the project directory. Every public View operation
 * goes through Resolve, directly or through OpenAs, and then acts on the returned directory
 * descriptor and name with an *at call. The runner's private places are held in an immutable
 * PrivateSet. SetRunnerPrivate swaps that set under g_private_mu, and each walk copies the pointer
 * once, so a walk keeps the set it started with.
 */
#include "base/fs_view.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/fs.h"
#include "base/path.h"
#include "base/shared_root.h"

namespace ferrow::fs {
namespace {

// As the kernel's own bound on links met in one lookup.
constexpr int kMaxLinks = 40;
// A walk that keeps meeting elements swapped under it gives up.
constexpr int kMaxRetries = 40;

// A device and inode pair. A default Identity has `known` false and matches nothing, so a stat
// that failed leaves a value that is() always rejects.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;
  bool is(const struct stat& st) const { return known && st.st_dev == dev && st.st_ino == ino; }
};

Identity IdentityOf(const struct stat& st) { return Identity{st.st_dev, st.st_ino, true}; }

// Splits `p` on '/', drops empty and "." elements, keeps "..", and puts the rest in front of `out`
// in order. A link's target is therefore walked before whatever followed the link. Example: out
// [c] and p "a//./b/" give [a, b, c]. The loop runs to i == size so the element after the last
// slash is seen.
void PushElements(std::deque<std::string>& out, std::string_view p) {
  std::deque<std::string> front;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (!e.empty() && e != ".") front.emplace_back(e);
    i = j + 1;
  }
  out.insert(out.begin(), front.begin(), front.end());
}

// EXDEV marks a walk that a link tried to take out of the view.
Error Outside(std::string_view op, std::string_view p) {
  return Error(ErrorKind::kInvalidArgument, fmt::format("{} {}: symbolic link leads outside the mission's view", op, p),
               EXDEV);
}

// EACCES marks a walk that met one of the runner's private places.
Error Private(std::string_view op, std::string_view p) {
  return Error(ErrorKind::kInvalidArgument, fmt::format("{} {}: the runner's own files are in no mission's view", op, p),
               EACCES);
}

// Published once and never changed. `dirs` matches a whole directory by its own identity; `files`
// matches an entry by its parent directory's identity plus its name.
struct PrivateSet {
  std::vector<PrivatePlace> places;
  std::vector<Identity> dirs;
  std::vector<std::pair<Identity, std::string>> files;  // the directory's identity, the name

  bool HoldsDir(const struct stat& st) const {
    for (const auto& d : dirs) {
      if (d.is(st)) return true;
    }
    return false;
  }
  // Whether the entry `name` of the directory `dir_fd` is one of them; `st`
  // is the entry itself when it exists.
  bool Holds(int dir_fd, const std::string& name, const struct stat* st) const {
    if (st != nullptr && HoldsDir(*st)) return true;
    // Skips the fstat of the parent when no single files are listed.
    if (files.empty()) return false;
    struct stat ds {};
    if (::fstat(dir_fd, &ds) != 0) return true;  // cannot tell: refused
    for (const auto& [d, n] : files) {
      if (n == name && d.is(ds)) return true;
    }
    return false;
  }
};

// Guards only the swap and copy of g_private. Readers hold their own shared_ptr, so a replacement
// never frees a set a walk is still using.
std::mutex g_private_mu;
std::shared_ptr<const PrivateSet> g_private;

std::shared_ptr<const PrivateSet> RunnerPrivateSet() {
  std::lock_guard lk(g_private_mu);
  return g_private;
}

// `target` (absolute) below `base`, or nullopt.
std::optional<std::string> Below(std::string_view base, const std::string& target) {
  // An empty base matches nothing. The target is cleaned first, and a relative result that climbs
  // out with ".." is rejected.
  if (base.empty()) return std::nullopt;
  auto rel = path::Rel(base, path::Clean(target));
  if (!rel || path::ClimbsOut(*rel)) return std::nullopt;
  return *rel;
}

}  // namespace

void SetRunnerPrivate(const std::vector<PrivatePlace>& places) {
  // The new set is built completely before being published under the lock, so a reader never sees
  // a half-filled set.
  auto set = std::make_shared<PrivateSet>();
  set->places = places;
  for (const auto& p : places) {
    struct stat st {};
    // A directory that cannot be stat'ed now is left out; a file only needs its directory to
    // exist.
    if (p.whole_dir) {
      if (::stat(p.path.c_str(), &st) == 0) set->dirs.push_back(IdentityOf(st));
    } else if (::stat(path::Dir(p.path).c_str(), &st) == 0) {
      set->files.emplace_back(IdentityOf(st), path::Base(p.path));
    }
  }
  std::lock_guard lk(g_private_mu);
  g_private = std::move(set);
}

// Returns an empty list when SetRunnerPrivate was never called.
std::vector<PrivatePlace> RunnerPrivate() {
  auto set = RunnerPrivateSet();
  return set ? set->places : std::vector<PrivatePlace>();
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // The self check keeps a self-move from closing the descriptor it is about to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Walks `given` to the directory holding its last element and returns that element's name,
// following links itself. With `follow_last` false, the last element is not read as a link (Lstat,
// Remove). `make_parents` creates missing intermediate directories with `dir_mode`. The returned
// name is "." when the walk ends standing in a directory.
Result<View::Place> View::Resolve(std::string_view given, std::string_view op, bool follow_last, bool make_parents,
                                  mode_t dir_mode) const {
  std::string p(given);
  if (!path::IsAbs(p)) {
    auto abs = path::Abs(p);
    if (!abs) return Fail(abs.error());
    p = *abs;
  }
  // The view named by its own directory is walked from the project's path,
  // never through the managers' roots above it, which no walk enters.
  auto from_project = [&](const std::string& q) {
    // The prefix must end at '/' or at the end of the text, so "/m/v2" is not taken for dir_
    // "/m/v". Example: dir_ "/m/v" and shown_ "/home/p" map "/m/v/src" to "/home/p/src".
    if (q.compare(0, dir_.size(), dir_) == 0 && (q.size() == dir_.size() || q[dir_.size()] == '/')) {
      return shown_ + q.substr(dir_.size());
    }
    return q;
  };
  p = from_project(p);
  // The view's top, and the two directories whose reaching enters it.
  UniqueFd top(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.get() < 0) return Fail(SysError(op, given, errno));
  struct stat st {};
  if (::fstat(top.get(), &st) != 0) return Fail(SysError(op, given, errno));
  const Identity view_id = IdentityOf(st);
  // Left unknown when shown_ does not exist; then only the view's own identity enters the view.
  Identity project_id;
  if (::stat(shown_.c_str(), &st) == 0) project_id = IdentityOf(st);
  const auto priv = RunnerPrivateSet();
  // Every mission's views and layers: another mission's are not this one's
  // to reach, nor are its own layers.
  Identity roots[2];
  // A root that cannot be stat'ed stays unknown and never matches.
  for (int i = 0; i < 2; ++i) {
    if (::stat(i == 0 ? kOverlayRoot : kWorktreeRoot, &st) == 0) roots[i] = IdentityOf(st);
  }
  // The entry `name` of `at` as the place the walk ends at, unless it is
  // one of the runner's own.
  auto place = [&](int at, const std::string& name, const struct stat* entry) -> Result<Place> {
    if (priv && priv->Holds(at, name, entry)) return Fail(Private(op, given));
    int d = ::fcntl(at, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return Fail(SysError(op, given, errno));
    return Place{UniqueFd(d), name};
  };

  std::vector<UniqueFd> stack;  // the directories walked through; [0] is "/" or the view's top
  // True once stack[0] is the view's top. From then on, ".." at the bottom is refused and absolute
  // link targets are mapped into the view.
  bool in_view = false;
  // Refuses private directories and both managers' roots. On the first arrival at the view or the
  // project directory, the whole stack is replaced by a duplicate of `top`, so ".." can never go
  // back above it.
  auto enter = [&](UniqueFd fd, const struct stat& s) -> Status {
    if ((priv && priv->HoldsDir(s)) || roots[0].is(s) || roots[1].is(s)) return Fail(Private(op, given));
    if (!in_view && (view_id.is(s) || project_id.is(s))) {
      stack.clear();
      int d = ::fcntl(top.get(), F_DUPFD_CLOEXEC, 0);
      if (d < 0) return Fail(SysError(op, given, errno));
      stack.emplace_back(d);
      in_view = true;
      return {};
    }
    stack.push_back(std::move(fd));
    return {};
  };
  // Used at the start and whenever an absolute link target outside the view must be walked from
  // "/".
  auto restart_at_root = [&]() -> Status {
    stack.clear();
    in_view = false;
    UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat rs {};
    if (root.get() < 0 || ::fstat(root.get(), &rs) != 0) return Fail(SysError(op, given, errno));
    return enter(std::move(root), rs);
  };
  if (auto s = restart_at_root(); !s) return Fail(s.error());

  std::deque<std::string> rest;
  PushElements(rest, p);
  // `links` counts every link followed in this walk; `retries` counts elements that changed under
  // the walk.
  int links = 0, retries = 0;
  std::string real_shown;  // the project directory without links, when an absolute target needs it
  while (!rest.empty()) {
    std::string e = std::move(rest.front());
    rest.pop_front();
    const int at = stack.back().get();
    // Outside the view, ".." at "/" stays at "/" as the kernel does.
    if (e == "..") {
      if (stack.size() > 1) {
        stack.pop_back();
      } else if (in_view) {
        return Fail(Outside(op, given));
      }
      continue;
    }
    const bool last = rest.empty();
    // Example: Lstat of the project path itself returns the view's top with name ".", so the
    // view's directory is what gets examined.
    if (last && !follow_last) {
      // The element itself; the project directory is the view's top.
      const bool exists = ::fstatat(at, e.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (exists && !in_view && (view_id.is(st) || project_id.is(st))) {
        int d = ::fcntl(top.get(), F_DUPFD_CLOEXEC, 0);
        if (d < 0) return Fail(SysError(op, given, errno));
        return Place{UniqueFd(d), "."};
      }
      return place(at, e, exists ? &st : nullptr);
    }
    char buf[PATH_MAX];
    // A success means the element is a link. EINVAL means it is not one, and ENOENT means it is
    // missing. The length `n` is used, so no terminating NUL is needed.
    ssize_t n = ::readlinkat(at, e.c_str(), buf, sizeof buf);
    if (n >= 0) {
      if (++links > kMaxLinks) return Fail(SysError(op, given, ELOOP));
      std::string target(buf, static_cast<size_t>(n));
      if (target.empty()) return Fail(SysError(op, given, ENOENT));
      // A relative target continues from the link's own directory, which is still on top of the
      // stack.
      if (target[0] != '/') {
        PushElements(rest, target);
        continue;
      }
      // Outside the view, the target is first mapped through from_project. A link pointing at the
      // project therefore enters the view.
      if (!in_view) {
        PushElements(rest, from_project(target));
        if (auto s = restart_at_root(); !s) return Fail(s.error());
        continue;
      }
      // An absolute target inside the view names a project path (as the
      // mission's shell sees it) or the view's own directory.
      auto rel = Below(shown_, target);
      // A target spelled through the resolved project path is tried last. realpath runs at most
      // once per walk, and a failed realpath leaves a fixed text so the field is non-empty and not
      // retried.
      if (!rel) rel = Below(dir_, target);
      if (!rel) {
        if (real_shown.empty()) {
          char* r = ::realpath(shown_.c_str(), nullptr);
          real_shown = r != nullptr ? r : "/nonexistent";
          std::free(r);
        }
        rel = Below(real_shown, target);
      }
      if (!rel) return Fail(Outside(op, given));
      // Goes back to stack[0], the view's top, and walks the relative remainder from there.
      stack.resize(1);
      PushElements(rest, *rel);
      continue;
    }
    if (errno != EINVAL && errno != ENOENT) return Fail(SysError(op, given, errno));
    const bool missing = errno == ENOENT;
    // A missing last element is returned with no stat so the caller can create it.
    if (last && missing) return place(at, e, nullptr);
    if (missing && make_parents) {
      // EEXIST is tolerated because another process may have made the directory meanwhile; it is
      // opened just below either way.
      if (::mkdirat(at, e.c_str(), dir_mode) != 0 && errno != EEXIST) return Fail(SysError("mkdir", given, errno));
    }
    // Not a link a moment ago: a directory (entered) or, last, a file.
    UniqueFd fd(::openat(at, e.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      // The element was there when readlinkat looked. Without make_parents, a missing element
      // falls through to the ENOENT failure below.
      if (errno == ENOENT && !missing && ++retries <= kMaxRetries) {
        rest.push_front(std::move(e));  // vanished meanwhile: look again
        continue;
      }
      return Fail(SysError(op, given, errno));
    }
    if (::fstat(fd.get(), &st) != 0) return Fail(SysError(op, given, errno));
    if (S_ISLNK(st.st_mode)) {
      if (++retries > kMaxRetries) return Fail(SysError(op, given, ELOOP));
      // Pushed back so the next pass reads it with readlinkat.
      rest.push_front(std::move(e));  // swapped for a link meanwhile: follow it
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      // A file in the middle of the path fails with ENOTDIR. At the end, its stat lets Holds match
      // it by identity.
      if (!last) return Fail(SysError(op, given, ENOTDIR));
      return place(at, e, &st);
    }
    if (auto s = enter(std::move(fd), st); !s) return Fail(s.error());
  }
  // The path names a directory the walk stands in.
  int d = ::fcntl(stack.back().get(), F_DUPFD_CLOEXEC, 0);
  if (d < 0) return Fail(SysError(op, given, errno));
  return Place{UniqueFd(d), "."};
}

// Example: with dir_ "/m/v" and shown_ "/home/p", "/m/v" gives "/home/p" and "/m/v/a" gives
// "/home/p/a", while "/m/vx" is left unchanged. When dir_ ends in '/', any continuation counts.
// The two lines before the append join the parts with exactly one slash.
std::string View::Shown(std::string_view p) const {
  if (dir_.empty() || p.compare(0, dir_.size(), dir_) != 0) return std::string(p);
  if (p.size() == dir_.size()) return shown_;
  if (p[dir_.size()] != '/' && dir_.back() != '/') return std::string(p);
  std::string out = shown_;
  std::string_view rest = p.substr(dir_.size());
  if (dir_.back() == '/' && (out.empty() || out.back() != '/')) out += '/';
  if (!out.empty() && out.back() == '/' && !rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  out.append(rest);
  return out;
}

Result<UniqueFd> View::Open(std::string_view p, int flags, mode_t mode, bool make_parents) const {
  return OpenAs("open", p, flags, mode, make_parents);
}

Result<UniqueFd> View::OpenAs(std::string_view op, std::string_view p, int flags, mode_t mode,
                              bool make_parents) const {
  // Resolve has already followed a link at the end of the path. A retry happens only when the
  // element changed after the walk, up to kMaxRetries rounds.
  for (int round = 0;; ++round) {
    auto place = Resolve(p, op, true, make_parents, 0755);
    if (!place) return Fail(place.error());
    UniqueFd fd(::openat(place->dir.get(), place->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) {
      // ELOOP: a link swapped in after the walk looked; walk again.
      if (errno == ELOOP && round < kMaxRetries) continue;
      return Fail(SysError(op, p, errno));
    }
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing with ELOOP, so the fstat is
    // what detects a link swapped in.
    if ((flags & O_PATH) != 0) {
      struct stat st {};
      if (::fstat(fd.get(), &st) == 0 && S_ISLNK(st.st_mode) && round < kMaxRetries) continue;
    }
    return fd;
  }
}

Result<struct stat> View::Stat(std::string_view p) const {
  // Opening with O_PATH follows links through the walk, so the stat is of what the path names.
  auto fd = OpenAs("stat", p, O_PATH, 0, false);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(SysError("stat", p, errno));
  return st;
}

Result<struct stat> View::Lstat(std::string_view p) const {
  // The last element is not followed; for a "." name, fstatat examines the directory itself.
  auto place = Resolve(p, "lstat", false, false, 0);
  if (!place) return Fail(place.error());
  struct stat st {};
  if (::fstatat(place->dir.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(SysError("lstat", p, errno));
  }
  return st;
}

Result<std::string> View::ReadFile(std::string_view p, size_t max) const {
  // O_NONBLOCK: a FIFO without a writer does not hang the open.
  auto fd = Open(p, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(fd.error());
  // ReadFd stops after `max` bytes.
  return ReadFd(fd->get(), p, max);
}

Status View::RewriteFile(std::string_view p, const std::vector<std::string_view>& parts, mode_t mode) const {
  auto place = Resolve(p, "open", true, true, 0755);
  if (!place) return Fail(place.error());
  // O_NOFOLLOW keeps the final file from being replaced by a link between the walk and the write.
  return RewriteFileAt(place->dir.get(), place->name, p, parts, mode, O_NOFOLLOW);
}

Status View::MkdirAll(std::string_view p, mode_t mode) const {
  // The walk creates every missing parent with `mode`. A "." result means the path already names a
  // directory.
  auto place = Resolve(p, "mkdir", true, true, mode);
  if (!place) return Fail(place.error());
  if (place->name == ".") return {};
  if (::mkdirat(place->dir.get(), place->name.c_str(), mode) == 0) return {};
  int e = errno;
  struct stat st {};
  // An existing entry counts only if it is a directory; anything else is reported as ENOTDIR.
  if (e == EEXIST && ::fstatat(place->dir.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode)) {
    return {};
  }
  return Fail(SysError("mkdir", p, e == EEXIST ? ENOTDIR : e));
}

Status View::Remove(std::string_view p) const {
  auto place = Resolve(p, "remove", false, false, 0);
  if (!place) return Fail(place.error());
  // "." names the directory the walk stands in, such as the view's top, which has no name in its
  // parent here.
  if (place->name == ".") return Fail(SysError("remove", p, EBUSY));
  // Tries unlink first and then rmdir. The error keeps unlink's errno when rmdir says ENOTDIR or
  // ENOENT. Example: a non-empty directory gives EISDIR from unlink, then ENOTEMPTY from rmdir,
  // and ENOTEMPTY is reported.
  if (::unlinkat(place->dir.get(), place->name.c_str(), 0) == 0) return {};
  int e = errno;
  if (::unlinkat(place->dir.get(), place->name.c_str(), AT_REMOVEDIR) == 0) return {};
  if (errno != ENOTDIR) e = errno == ENOENT ? e : errno;
  return Fail(SysError("remove", p, e));
}

}  // namespace ferrow::fs
