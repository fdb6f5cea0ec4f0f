// Tree removal by descriptor (fs::RemoveAll and its relatives): each
// directory is read and emptied through a descriptor of its own, opened
// without following a link and checked against what was examined, so what
// others rename, swap or link meanwhile never leads the walk out of the tree.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/fs.h"
#include "base/fs_view.h"

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace ferrow::fs {
namespace {

// Directories one removal holds open at once. A deeper directory is first
// moved up to the top of the tree (a rename inside the same file system)
// and emptied from there, so no depth needs more descriptors or a longer
// path.
constexpr int kOpenDepth = 32;
constexpr int kHoistNames = 1000;

// Whether `fd` is the root of a mount (a bind mount of the same file system
// included, which the device number does not tell).
bool IsMountRoot(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &stx) != 0) return false;
  return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// The directory entry `name` of `dir_fd`, opened as the directory `st`
// describes: -1 with errno set otherwise (ELOOP, ENOTDIR: it is no
// directory by now; ESTALE: another directory took its name).
int OpenSame(int dir_fd, const char* name, const struct stat& st) {
  int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat now {};
  if (::fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    ::close(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}

class Remover {
 public:
  Remover(int top, dev_t dev, std::string_view shown) : top_(top), dev_(dev), shown_(shown) {}

  // One pass over the tree. Returns whether it moved directories up to the
  // top, which then takes another pass.
  bool Pass() {
    hoisted_ = false;
    Empty(top_, 0, "");
    return hoisted_;
  }
  Status result() {
    if (first_) return Fail(std::move(*first_));
    return {};
  }

 private:
  void Note(Error e) {
    if (!first_) first_ = std::move(e);
  }
  std::string Shown(const std::string& rel, const char* name) const { return shown_ + rel + "/" + name; }

  void Unlink(int fd, const char* name, int flags, const std::string& rel) {
    if (::unlinkat(fd, name, flags) != 0 && errno != ENOENT) Note(SysError("unlinkat", Shown(rel, name), errno));
  }

  void Hoist(int fd, const char* name, const std::string& rel) {
    for (int i = 0; i < kHoistNames; ++i) {
      std::string to = ".ferrow-remove-" + std::to_string(next_++);
      if (::renameat2(fd, name, top_, to.c_str(), RENAME_NOREPLACE) == 0) {
        hoisted_ = true;
        return;
      }
      if (errno == EEXIST) continue;
      if (errno != ENOENT) Note(SysError("rename", Shown(rel, name), errno));
      return;
    }
    Note(SysError("rename", Shown(rel, name), EEXIST));
  }

  void Empty(int fd, int depth, const std::string& rel) {
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* d = dup < 0 ? nullptr : ::fdopendir(dup);
    if (d == nullptr) {
      Note(SysError("open", shown_ + rel, errno));
      if (dup >= 0) ::close(dup);
      return;
    }
    // The copy shares the offset of `fd`, which an earlier pass left at the end.
    ::rewinddir(d);
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) Note(SysError("readdir", shown_ + rel, errno));
        break;
      }
      const char* name = e->d_name;
      if (std::string_view(name) == "." || std::string_view(name) == "..") continue;
      struct stat st {};
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) Note(SysError("lstat", Shown(rel, name), errno));
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        Unlink(fd, name, 0, rel);
        continue;
      }
      if (st.st_dev != dev_) {
        Note(SysError("unlinkat", Shown(rel, name), EBUSY));
        continue;
      }
      if (depth + 1 >= kOpenDepth) {
        Hoist(fd, name, rel);
        continue;
      }
      int c = OpenSame(fd, name, st);
      if (c < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
          Unlink(fd, name, 0, rel);  // no directory any more: the entry itself goes
        } else if (errno == ESTALE) {
          Note(Error(Shown(rel, name) + ": changed while being removed"));
        } else if (errno != ENOENT) {
          Note(SysError("open", Shown(rel, name), errno));
        }
        continue;
      }
      UniqueFd child(c);
      if (IsMountRoot(c)) {
        Note(SysError("unlinkat", Shown(rel, name), EBUSY));
        continue;
      }
      Empty(c, depth + 1, rel + "/" + name);
      Unlink(fd, name, AT_REMOVEDIR, rel);
    }
    ::closedir(d);
  }

  int top_;
  dev_t dev_;
  std::string shown_;
  bool hoisted_ = false;
  unsigned long next_ = 0;
  std::optional<Error> first_;
};

}  // namespace

Status RemoveContents(int dir_fd, std::string_view shown) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return Fail(SysError("stat", shown, errno));
  Remover r(dir_fd, st.st_dev, shown);
  while (r.Pass()) {
  }
  return r.result();
}

Status RemoveAllAt(int dir_fd, const std::string& name, std::string_view shown) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(SysError("lstat", shown, errno));
  }
  auto unlink = [&](int flags) -> Status {
    if (::unlinkat(dir_fd, name.c_str(), flags) != 0 && errno != ENOENT) {
      return Fail(SysError("unlinkat", shown, errno));
    }
    return {};
  };
  if (!S_ISDIR(st.st_mode)) return unlink(0);
  int c = OpenSame(dir_fd, name.c_str(), st);
  if (c < 0) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP || errno == ENOTDIR) return unlink(0);
    if (errno == ESTALE) return Failf("{}: changed while being removed", shown);
    return Fail(SysError("open", shown, errno));
  }
  UniqueFd top(c);
  if (IsMountRoot(c)) return Fail(SysError("unlinkat", shown, EBUSY));
  Status s = RemoveContents(c, shown);
  Status gone = unlink(AT_REMOVEDIR);
  return s ? gone : s;
}

Status RemoveAll(std::string_view path) {
  std::string p(path);
  return RemoveAllAt(AT_FDCWD, p, path);
}

}  // namespace ferrow::fs
