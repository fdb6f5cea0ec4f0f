#include "base/fs.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/fs_view.h"
#include "base/path.h"

namespace ferrow::fs {
namespace {

std::string Z(std::string_view s) { return std::string(s); }

using Fd = UniqueFd;

// Writes the concatenation of `parts` at `offset` with gathered writes.
Status WritePartsAt(int fd, const std::vector<std::string_view>& parts, off_t offset, std::string_view name) {
  constexpr size_t kBatch = 1024;  // IOV_MAX on Linux
  std::vector<struct iovec> iov;
  size_t i = 0, skip = 0;  // the next part, and how much of it is written already
  while (i < parts.size()) {
    iov.clear();
    for (size_t j = i; j < parts.size() && iov.size() < kBatch; ++j) {
      size_t from = j == i ? skip : 0;
      iov.push_back({const_cast<char*>(parts[j].data() + from), parts[j].size() - from});
    }
    ssize_t n = ::pwritev(fd, iov.data(), static_cast<int>(iov.size()), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", name, errno));
    }
    if (n == 0 && !iov.empty()) {
      size_t want = 0;
      for (auto& v : iov) want += v.iov_len;
      if (want > 0) return Fail(SysError("write", name, EIO));
    }
    offset += n;
    // Skip what was written; a partial write resumes inside a part.
    auto done = static_cast<size_t>(n);
    size_t k = 0;
    while (k < iov.size() && done >= iov[k].iov_len) {
      done -= iov[k].iov_len;
      ++k;
    }
    if (k > 0) skip = 0;
    i += k;
    skip += done;
  }
  return {};
}

// Copies the first `n` bytes of `from` over the start of `to` (file offsets
// are not used, so both descriptors may be shared).
Status CopyPrefix(int from, int to, size_t n, std::string_view name) {
  loff_t in = 0, out = 0;
  bool kernelCopy = true;
  std::vector<char> buf;
  while (static_cast<size_t>(in) < n) {
    size_t left = n - static_cast<size_t>(in);
    if (kernelCopy) {
      ssize_t c = ::copy_file_range(from, &in, to, &out, left, 0);
      if (c > 0) continue;
      if (c < 0 && errno == EINTR) continue;
      if (c < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return Fail(SysError("write", name, errno));
      }
      kernelCopy = false;  // not supported here, or the source ended early: copy by hand
      if (c == 0) return Fail(SysError("read", name, EIO));
    }
    if (buf.empty()) buf.resize(1 << 20);
    ssize_t r = ::pread(from, buf.data(), std::min(left, buf.size()), in);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(SysError("read", name, errno));
    if (r == 0) return Fail(SysError("read", name, EIO));  // the copy is shorter than it was
    if (auto st = WritePartsAt(to, {std::string_view(buf.data(), static_cast<size_t>(r))}, out, name); !st) return st;
    in += r;
    out += r;
  }
  return {};
}

struct backupFile {
  int fd = -1;
  int dir_fd = AT_FDCWD;  // where `name` is, for the unlink
  std::string name;
  std::string path;  // what error texts name
};

// A new, empty temporary file beside `name` in `dir_fd`, or in the
// temporary directory when that directory takes no new files.
Result<backupFile> MakeBackup(int dir_fd, const std::string& name, std::string_view shown) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  auto suffix = [&] {
    std::string s;
    for (int i = 0; i < 6; ++i) s += kChars[rd() % (sizeof kChars - 1)];
    return s;
  };
  const std::string stem = path::Dir(name) + "/." + path::Base(name);
  int err = 0;
  for (int round = 0; round < 64; ++round) {
    std::string here = stem + ".old-" + suffix();
    int fd = ::openat(dir_fd, here.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return backupFile{fd, dir_fd, here, path::Join(path::Dir(shown), path::Base(here))};
    err = errno;
    if (err != EEXIST) break;
  }
  if (err == EACCES || err == EPERM || err == EROFS) {
    const char* tmp = ::getenv("TMPDIR");
    std::string there = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ferrow-edit-XXXXXX";
    std::vector<char> buf(there.begin(), there.end());
    buf.push_back('\0');
    int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd >= 0) return backupFile{fd, AT_FDCWD, buf.data(), buf.data()};
    err = errno;
  }
  return Fail(SysError("write", shown, err));
}

}  // namespace

Status WriteAll(int fd, std::string_view data, std::string_view name) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", name, errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> ReadFile(std::string_view path) { return ReadFile(path, SIZE_MAX); }

Result<std::string> ReadFile(std::string_view path, size_t max) {
  std::string p = Z(path);
  // O_NONBLOCK so that opening a FIFO without a writer does not hang; the
  // type check refuses it before any read.
  int raw = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return Fail(SysError("open", path, errno));
  Fd fd(raw);
  return ReadFd(fd.get(), path, max);
}

Result<off_t> RequireRegular(int fd, std::string_view path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(SysError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error(ErrorKind::kInvalidArgument, fmt::format("read {}: not a regular file", path)));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return st.st_size;
}

Result<std::string> ReadFd(int fd, std::string_view path) { return ReadFd(fd, path, SIZE_MAX); }

Result<std::string> ReadFd(int fd, std::string_view path, size_t max) {
  auto size = RequireRegular(fd, path);
  if (!size) return Fail(size.error());
  auto tooLarge = [&] {
    return Fail(
        Error(ErrorKind::kResourceExhausted, fmt::format("read {}: file too large: more than {} bytes", path, max)));
  };
  if (static_cast<uint64_t>(*size) > max) return tooLarge();
  // One byte beyond the size, so that the read which sees the end of the file
  // needs no growth (growing copies and clears the whole buffer again); and
  // never more than one byte beyond `max`, which is enough to see a file
  // that grew past it.
  const size_t cap = max == SIZE_MAX ? max : max + 1;
  std::string out;
  out.resize(static_cast<size_t>(*size) + 1);
  size_t have = 0;
  while (true) {
    if (have == out.size()) {
      if (have >= cap) return tooLarge();
      out.resize(std::min(cap, out.size() + 64 * 1024 + out.size() / 2));
    }
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > max) return tooLarge();
  out.resize(have);
  return out;
}

Status WriteFile(std::string_view path, std::string_view data, mode_t mode) {
  std::string p = Z(path);
  int raw = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (raw < 0) return Fail(SysError("open", path, errno));
  Fd fd(raw);
  if (auto st = WriteAll(fd.get(), data, path); !st) return st;
  if (::close(fd.release()) != 0) return Fail(SysError("close", path, errno));
  return {};
}

Status WriteFileParts(std::string_view path, const std::vector<std::string_view>& parts, mode_t mode) {
  std::string p = Z(path);
  int raw = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (raw < 0) return Fail(SysError("open", path, errno));
  Fd fd(raw);
  if (auto st = WritePartsAt(fd.get(), parts, 0, path); !st) return st;
  if (::close(fd.release()) != 0) return Fail(SysError("close", path, errno));
  return {};
}

Status RewriteFile(std::string_view path, const std::vector<std::string_view>& parts, mode_t mode) {
  return RewriteFileAt(AT_FDCWD, Z(path), path, parts, mode, 0);
}

Status RewriteFileAt(int dir_fd, const std::string& p, std::string_view path,
                     const std::vector<std::string_view>& parts, mode_t mode, int open_flags) {
  int raw = -1;
  // The file may appear or vanish between the two opens; a few rounds settle it.
  for (int round = 0; round < 3 && raw < 0; ++round) {
    raw = ::openat(dir_fd, p.c_str(), O_RDWR | O_CLOEXEC | open_flags);
    if (raw >= 0) break;
    if (errno != ENOENT) return Fail(SysError("open", path, errno));
    raw = ::openat(dir_fd, p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | open_flags, mode);
    if (raw >= 0) {
      // A new file: nothing to keep, but a failed write must not leave half of it.
      Fd fd(raw);
      auto st = WritePartsAt(fd.get(), parts, 0, path);
      if (st && ::fdatasync(fd.get()) != 0) st = Fail(SysError("sync", path, errno));
      if (!st) ::unlinkat(dir_fd, p.c_str(), 0);
      return st;
    }
    if (errno != EEXIST) return Fail(SysError("open", path, errno));
  }
  if (raw < 0) return Fail(SysError("open", path, errno));
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error(ErrorKind::kInvalidArgument, fmt::format("write {}: not a regular file", path)));
  }
  const auto oldSize = static_cast<size_t>(st.st_size);

  // The safe copy of the old bytes, synced before the file is touched.
  auto backup = MakeBackup(dir_fd, p, path);
  if (!backup) return Fail(backup.error());
  Fd bfd(backup->fd);
  const std::string& bpath = backup->path;
  auto dropBackup = [&] { ::unlinkat(backup->dir_fd, backup->name.c_str(), 0); };
  if (auto c = CopyPrefix(fd.get(), bfd.get(), oldSize, path); !c) {
    dropBackup();
    return c;
  }
  if (::fdatasync(bfd.get()) != 0) {
    Error e = SysError("sync", bpath, errno);
    dropBackup();
    return Fail(e);
  }

  size_t newSize = 0;
  for (auto part : parts) newSize += part.size();
  Status w = WritePartsAt(fd.get(), parts, 0, path);
  if (w && ::ftruncate(fd.get(), static_cast<off_t>(newSize)) != 0) w = Fail(SysError("truncate", path, errno));
  if (w && ::fdatasync(fd.get()) != 0) w = Fail(SysError("sync", path, errno));
  if (w) {
    dropBackup();
    return {};
  }
  // Put the old bytes back: they fit where they stood before (the file never
  // shrank below them), so this does not need the space that just ran out.
  Status r = CopyPrefix(bfd.get(), fd.get(), oldSize, path);
  if (r && ::ftruncate(fd.get(), static_cast<off_t>(oldSize)) != 0) r = Fail(SysError("truncate", path, errno));
  if (r && ::fdatasync(fd.get()) != 0) r = Fail(SysError("sync", path, errno));
  if (r) {
    dropBackup();
    return w;
  }
  return Fail(w.error().rewrap(fmt::format("{} (restoring the old content failed too: {}; it is kept in {})",
                                           w.error().message(), r.error().message(), bpath)));
}

Status WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode) {
  std::string p = Z(path);
  struct stat st {};
  mode_t final_mode = mode;
  bool existed = ::stat(p.c_str(), &st) == 0;
  if (existed) final_mode = st.st_mode & 07777;
  std::random_device rd;
  std::string tmp = path::Dir(p) + "/." + path::Base(p) + ".tmp" + std::to_string(rd());
  // A new file gets `mode` from the kernel, which applies the umask (or the
  // directory's default ACL) itself: the process umask is never read or
  // changed here, so no other thread's file or child sees it altered.
  int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existed ? 0600 : mode);
  if (raw < 0) return Fail(SysError("open", tmp, errno));
  Fd fd(raw);
  auto fail = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto w = WriteAll(fd.get(), data, tmp); !w) return fail(w.error());
  if (existed && ::fchmod(fd.get(), final_mode) != 0) return fail(SysError("chmod", tmp, errno));
  if (::close(fd.release()) != 0) return fail(SysError("close", tmp, errno));
  if (::rename(tmp.c_str(), p.c_str()) != 0) return fail(SysError("rename", path, errno));
  return {};
}

Result<struct stat> Stat(std::string_view path) {
  struct stat st {};
  if (::stat(Z(path).c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  return st;
}

Result<struct stat> Lstat(std::string_view path) {
  struct stat st {};
  if (::lstat(Z(path).c_str(), &st) != 0) return Fail(SysError("lstat", path, errno));
  return st;
}

std::string Canonical(std::string_view p) {
  const std::string given(p);
  if (char* r = ::realpath(given.c_str(), nullptr)) {
    std::string out = r;
    std::free(r);
    return out;
  }
  auto abs = path::Abs(given);
  return abs ? *abs : path::Clean(given);
}

Status MkdirAll(std::string_view path, mode_t mode) {
  std::string p = Z(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  std::string parent = path::Dir(p);
  if (parent != p && parent != "." && parent != "/") {
    if (auto r = MkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int e = errno;
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, e));
  }
  return {};
}

Status Remove(std::string_view path) {
  std::string p = Z(path);
  if (::unlink(p.c_str()) == 0) return {};
  int e = errno;
  if (::rmdir(p.c_str()) == 0) return {};
  if (errno != ENOTDIR) e = errno == ENOENT ? e : errno;
  return Fail(SysError("remove", path, e));
}

bool Exists(std::string_view path) {
  struct stat st {};
  return ::stat(Z(path).c_str(), &st) == 0;
}

}  // namespace ferrow::fs
