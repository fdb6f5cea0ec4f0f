#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "base/path.h"

namespace ferrow::fs {
namespace {

std::string Z(std::string_view s) { return std::string(s); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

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

}  // namespace

Result<std::string> ReadFile(std::string_view path) {
  std::string p = Z(path);
  // O_NONBLOCK so that opening a FIFO without a writer does not hang; the
  // type check below refuses it before any read.
  int raw = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) return Fail(SysError("open", path, errno));
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(SysError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error(ErrorKind::kInvalidArgument, fmt::format("read {}: not a regular file", path)));
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  std::string out;
  // One byte beyond the size, so that the read which sees the end of the file
  // needs no growth (growing copies and clears the whole buffer again).
  out.resize(static_cast<size_t>(st.st_size) + 1);
  size_t have = 0;
  while (true) {
    if (have == out.size()) out.resize(out.size() + 64 * 1024 + out.size() / 2);
    ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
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
  constexpr size_t kBatch = 1024;  // IOV_MAX on Linux
  std::vector<struct iovec> iov;
  size_t i = 0;
  while (i < parts.size()) {
    iov.clear();
    for (size_t j = i; j < parts.size() && iov.size() < kBatch; ++j) {
      iov.push_back({const_cast<char*>(parts[j].data()), parts[j].size()});
    }
    ssize_t n = ::writev(fd.get(), iov.data(), static_cast<int>(iov.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    // Skip what was written; a partial write resumes inside a part.
    size_t done = static_cast<size_t>(n);
    size_t k = 0;
    while (k < iov.size() && done >= iov[k].iov_len) {
      done -= iov[k].iov_len;
      ++k;
    }
    i += k;
    if (k < iov.size() && done > 0) {
      if (auto st = WriteAll(fd.get(), parts[i].substr(done), path); !st) return st;
      ++i;
    }
  }
  if (::close(fd.release()) != 0) return Fail(SysError("close", path, errno));
  return {};
}

Status WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode) {
  std::string p = Z(path);
  struct stat st {};
  mode_t final_mode = mode;
  bool existed = ::stat(p.c_str(), &st) == 0;
  if (existed) final_mode = st.st_mode & 07777;
  std::random_device rd;
  std::string tmp = path::Dir(p) + "/." + path::Base(p) + ".tmp" + std::to_string(rd());
  int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (raw < 0) return Fail(SysError("open", tmp, errno));
  Fd fd(raw);
  auto fail = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto w = WriteAll(fd.get(), data, tmp); !w) return fail(w.error());
  if (existed) {
    if (::fchmod(fd.get(), final_mode) != 0) return fail(SysError("chmod", tmp, errno));
  } else {
    mode_t um = ::umask(0);
    ::umask(um);
    if (::fchmod(fd.get(), final_mode & ~um) != 0) return fail(SysError("chmod", tmp, errno));
  }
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

Status RemoveAll(std::string_view path) {
  std::string p = Z(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(SysError("lstat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* d = ::opendir(p.c_str());
    if (d != nullptr) {
      while (struct dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        auto r = RemoveAll(p + "/" + std::string(name));
        if (!r) {
          ::closedir(d);
          return r;
        }
      }
      ::closedir(d);
    }
    if (::rmdir(p.c_str()) != 0 && errno != ENOENT) return Fail(SysError("unlinkat", path, errno));
    return {};
  }
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Fail(SysError("unlinkat", path, errno));
  return {};
}

bool Exists(std::string_view path) {
  struct stat st {};
  return ::stat(Z(path).c_str(), &st) == 0;
}

}  // namespace ferrow::fs
