#include "base/shared_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/path.h"

namespace ferrow {
namespace {

constexpr std::string_view kLockSuffix = ".lock";

bool EndsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

// Undoes the octal escapes of mountinfo ("\040" for a space).
std::string Unescape(std::string_view s) {
  std::string out;
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

bool Below(const std::string& p, const std::string& root) {
  if (p == root) return true;
  return p.size() > root.size() && p.compare(0, root.size(), root) == 0 && (root == "/" || p[root.size()] == '/');
}

// Takes the lock of `lock_path` when no one holds it; -1 otherwise (or when
// the file is missing).
int TryLock(const std::string& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Status SecureRoot(const std::string& root) {
  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
    // A missing ancestor: make the chain, then check the root itself.
    if (auto s = fs::MkdirAll(root, 0755); !s) return s;
  }
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return Fail(SysError("lstat", root, errno));
  if (S_ISLNK(st.st_mode)) return Failf("{}: refusing a shared directory that is a symbolic link", root);
  if (!S_ISDIR(st.st_mode)) return Failf("{}: not a directory", root);
  if (st.st_uid != ::geteuid()) {
    return Failf("{}: refusing a shared directory owned by uid {} (this runner runs as uid {})", root, st.st_uid,
                 ::geteuid());
  }
  return {};
}

Result<std::unique_ptr<InstanceDir>> InstanceDir::Create(const std::string& root) {
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = fmt::format("{}-{:08x}", ::getpid(), rd());
    std::string dir = path::Join(root, name);
    std::string lock = dir + std::string(kLockSuffix);
    // The lock is taken before the file has its final name, so a sweep never
    // finds an instance's lock file unlocked.
    std::string tmp = lock + ".new";
    int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Fail(SysError("open", tmp, errno));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(tmp.c_str(), lock.c_str()) != 0) {
      // A sweep took the new file away (or the name was taken): try anew.
      ::close(fd);
      ::unlink(tmp.c_str());
      continue;
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
      int e = errno;
      ::unlink(lock.c_str());
      ::close(fd);
      if (e == EEXIST) continue;
      return Fail(SysError("mkdir", dir, e));
    }
    std::unique_ptr<InstanceDir> d(new InstanceDir());
    d->path_ = dir;
    d->lock_path_ = lock;
    d->lock_fd_ = fd;
    return d;
  }
  return Failf("{}: could not make an instance directory", root);
}

InstanceDir::~InstanceDir() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void InstanceDir::Remove() {
  if (path_.empty()) return;
  if (MountsBelow(path_).empty()) (void)fs::RemoveAll(path_);
  if (!fs::Exists(path_)) ::unlink(lock_path_.c_str());
}

int SweepStale(const std::string& root, const std::function<void(const std::string&)>& clean) {
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> dirs, locks;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      dirs.push_back(name);
    } else if (S_ISREG(st.st_mode)) {
      locks.push_back(name);
    }
  }
  ::closedir(d);
  int swept = 0;
  for (const auto& name : dirs) {
    std::string dir = path::Join(root, name);
    std::string lock = dir + std::string(kLockSuffix);
    int fd = -1;
    if (fs::Exists(lock)) {
      fd = TryLock(lock);
      if (fd < 0) continue;  // its runner is alive
    }
    // Without a lock file the directory belongs to no live runner (a live
    // one makes its lock before its directory and removes it after).
    clean(dir);
    if (MountsBelow(dir).empty()) (void)fs::RemoveAll(dir);
    if (fd >= 0) {
      if (!fs::Exists(dir)) ::unlink(lock.c_str());
      ::close(fd);
    }
    ++swept;
  }
  // Lock files whose directory has gone, and half-made ones.
  for (const auto& name : locks) {
    std::string lock = path::Join(root, name);
    if (!EndsWith(name, kLockSuffix) && !EndsWith(name, ".lock.new")) continue;
    std::string dir = lock.substr(0, lock.rfind(".lock"));
    if (fs::Exists(dir)) continue;
    int fd = TryLock(lock);
    if (fd < 0) continue;
    ::unlink(lock.c_str());
    ::close(fd);
  }
  return swept;
}

std::vector<MountEntry> MountsBelow(const std::string& p) {
  std::vector<MountEntry> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root point options [optional...] - fstype source super
    std::istringstream ls(line);
    std::string f[5];
    for (auto& x : f) ls >> x;
    std::string tok, fstype, source, super;
    while (ls >> tok) {
      if (tok == "-") {
        ls >> fstype >> source >> super;
        break;
      }
    }
    std::string point = Unescape(f[4]);
    if (Below(point, p)) out.push_back({point, fstype, Unescape(f[3]), super});
  }
  return out;
}

}  // namespace ferrow
