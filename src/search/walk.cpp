/*
 * Walks a directory tree for WalkTree with one Walker per call. Run opens the start (or a copy of
 * the caller's descriptor) and lists it. Visit then offers each entry to the checker with the
 * current frame. Descend opens each kept subdirectory without following links, builds its frame
 * with Enter, and recurses. The walker shares one path string that it extends and trims around
 * each entry, and a `whole` flag that flows up to each parent. `left` reports each directory after
 * its walk.
 */
#include "search/walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <vector>

namespace ferrow::search {

namespace {

// Every getdents64 call reuses this one buffer, so a listing larger than it takes several calls.
constexpr size_t kDirBufferSize = 64 * 1024;

struct Entry {
  std::string name;
  unsigned char type;
};

// The record getdents64 fills in.
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  // A record can be longer than its name because of padding, so the loop advances by this length.
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

class Walker {
 public:
  Walker(const Context& ctx, const GitignoreChecker& checker, const WalkOptions& o,
         const std::function<bool(const WalkFile&)>& on_file)
      : ctx_(ctx), checker_(checker), o_(o), on_file_(on_file), buf_(kDirBufferSize) {}

  bool Run(const std::string& start) {
    // Trailing slashes are dropped but "/" is kept. For example, "a/b//" becomes "a/b", `path_`
    // becomes "a/b/" and `prefix_len_` is 4, so `rel` is whatever follows. With ".", the prefix is
    // empty and paths are `rel` alone.
    std::string s = start;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s == ".") {
      path_.clear();
    } else if (s == "/") {
      path_.assign(1, '/');
    } else {
      path_ = s + "/";
    }
    prefix_len_ = path_.size();
    // The descriptor is duplicated so that closing it later leaves the caller's `start_fd` open.
    int fd = o_.start_fd >= 0 ? ::fcntl(o_.start_fd, F_DUPFD_CLOEXEC, 0)
                              : ::open(s.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A start that cannot be opened yields no file and does not count as stopped.
    if (fd < 0) return true;
    bool go = true;
    bool has_gitignore = false;
    bool whole = true;
    if (ReadDir(fd, Level(0), &has_gitignore, &whole)) {
      go = Visit(fd, checker_.Start(s, o_.include_ignored), 0, &whole);
    }
    ::close(fd);
    if (go && o_.left) o_.left(s, files_, whole);
    return go;
  }

 private:
  // Something below the directory at hand is left out.
  void Gap(std::string_view name, bool dir, bool* whole) {
    *whole = false;
    if (o_.gap) o_.gap(name, dir);
  }

  // This is a deque, so growing a deeper level leaves intact the reference Visit holds to the
  // shallower level's listing.
  std::vector<Entry>& Level(size_t depth) {
    while (levels_.size() <= depth) levels_.emplace_back();
    return levels_[depth];
  }

  // False when nothing could be read; `whole` turns false when part of
  // the listing, or an entry's type, could not be.
  bool ReadDir(int fd, std::vector<Entry>& out, bool* has_gitignore, bool* whole) {
    out.clear();
    *has_gitignore = false;
    for (;;) {
      long n = ::syscall(SYS_getdents64, fd, buf_.data(), buf_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // After a failed read, the entries already read are still walked.
        Gap({}, false, whole);
        if (out.empty()) return false;
        break;  // what was read is taken, in order
      }
      if (n == 0) break;
      for (long off = 0; off < n;) {
        auto* d = reinterpret_cast<LinuxDirent64*>(buf_.data() + off);
        off += d->d_reclen;
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        unsigned char t = d->d_type;
        // Some file systems leave the type unknown, so lstat supplies it. Kinds other than
        // directory, link or regular file stay DT_UNKNOWN, and a failed lstat is a gap but the
        // entry is still listed.
        if (t == DT_UNKNOWN) {
          struct stat st;
          if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            t = S_ISDIR(st.st_mode)   ? DT_DIR
                : S_ISLNK(st.st_mode) ? DT_LNK
                : S_ISREG(st.st_mode) ? DT_REG
                                      : DT_UNKNOWN;
          } else {
            Gap({}, false, whole);
          }
        }
        out.push_back(Entry{name, t});
        if (out.back().name == ".gitignore") *has_gitignore = true;
      }
    }
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return true;
  }

  bool Visit(int fd, const GitignoreChecker::FramePtr& frame, size_t depth, bool* whole) {
    if (ctx_.done()) return false;
    const std::vector<Entry>& ents = levels_[depth];
    // In files-first order, pass 0 takes the non-directories and pass 1 the directories.
    const int passes = o_.order == WalkOrder::kFilesFirst ? 2 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      for (const Entry& e : ents) {
        // A directory of a million names is no reason to outlive the call.
        if ((++offered_ & (kPollEvery - 1)) == 0 && ctx_.done()) return false;
        const bool dir = e.type == DT_DIR;
        if (passes == 2 && dir != (pass == 1)) continue;
        if (checker_.Skip(*frame, e.name, dir, o_.include_ignored)) {
          Gap(e.name, dir, whole);
          continue;
        }
        // A separator is added only past the prefix, so top-level `rel` has no leading "/". The
        // resize below restores `path_` for the next entry.
        const size_t len = path_.size();
        if (len > prefix_len_) path_ += '/';
        path_ += e.name;
        std::string_view rel = std::string_view(path_).substr(prefix_len_);
        bool go = true;
        if (dir) {
          if (!o_.enter || o_.enter(rel)) {
            go = Descend(fd, frame, e.name, depth, whole);
          } else {
            Gap(e.name, true, whole);
          }
        } else {
          ++files_;
          // The views point into `path_` and stay valid only during the callback.
          go = on_file_(WalkFile{path_, rel, e.name, fd, e.type});
        }
        path_.resize(len);
        if (!go) return false;
      }
    }
    return true;
  }

  // `parent_whole` turns false when this directory is not whole.
  bool Descend(int fd, const GitignoreChecker::FramePtr& frame, const std::string& name, size_t depth,
               bool* parent_whole) {
    // O_NOFOLLOW makes a directory swapped for a link since listing fail to open. That failure
    // counts as a gap, not as being followed.
    int cfd = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (cfd < 0) {
      Gap({}, true, parent_whole);
      return true;  // unreadable or vanished: passed over
    }
    bool go = true;
    bool has_gitignore = false;
    bool whole = true;
    // The difference with `files_` afterwards gives the `on_file` calls made below this directory
    // alone.
    const size_t files_before = files_;
    // A listing that cannot be read at all was told of as a gap.
    if (ReadDir(cfd, Level(depth + 1), &has_gitignore, &whole)) {
      go = Visit(cfd, checker_.Enter(frame, cfd, name, has_gitignore, o_.include_ignored), depth + 1, &whole);
    }
    ::close(cfd);
    // Here `path_` still ends with this directory's name, because Visit trims it only after
    // Descend returns.
    if (go && o_.left) o_.left(path_, files_ - files_before, whole);
    if (!whole) *parent_whole = false;
    return go;
  }

  static constexpr size_t kPollEvery = 256;  // entries between two looks at ctx_
  size_t offered_ = 0;
  size_t files_ = 0;  // on_file calls so far
  const Context& ctx_;
  const GitignoreChecker& checker_;
  const WalkOptions& o_;
  const std::function<bool(const WalkFile&)>& on_file_;
  std::vector<char> buf_;
  std::deque<std::vector<Entry>> levels_;  // one listing per depth, reused
  std::string path_;
  size_t prefix_len_ = 0;
};

}  // namespace

bool WalkTree(const Context& ctx, const std::string& start, const GitignoreChecker& checker, const WalkOptions& o,
              const std::function<bool(const WalkFile&)>& on_file) {
  Walker w(ctx, checker, o, on_file);
  return w.Run(start);
}

}  // namespace ferrow::search
