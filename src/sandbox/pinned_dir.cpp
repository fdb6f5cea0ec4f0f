/*
 * Pins a directory by an O_PATH descriptor and its device and inode, so later steps act on the
 * opened directory and not on whatever its path names by then. IdentifyDir records an identity
 * with lstat, Parse reads the "<dev>:<ino>" text form back, and Open reopens the path without
 * following a final link, then checks owner and identity against that record.
 */
#include "sandbox/pinned_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace ferrow::sandbox {
namespace {

DirIdentity IdentityOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// The whole string must be decimal digits: "42" parses, "", "-1", " 42" and "4x" fail.
bool ParseU64(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Result<DirIdentity> DirIdentity::Parse(std::string_view text) {
  // Splits at the first colon: "12:34" gives dev 12, ino 34; "12:3:4" fails because "3:4" is not a
  // number, and "12:" fails on the empty part.
  size_t colon = text.find(':');
  DirIdentity id;
  if (colon == std::string_view::npos || !ParseU64(text.substr(0, colon), &id.dev) ||
      !ParseU64(text.substr(colon + 1), &id.ino)) {
    return Failf("malformed directory identity {:?}", std::string(text));
  }
  return id;
}

Result<DirIdentity> IdentifyDir(const std::string& path) {
  struct stat st;
  // lstat, so a symbolic link at the path is reported as not a directory rather than followed.
  if (::lstat(path.c_str(), &st) != 0) return Fail(SysError("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return Failf("{}: not a directory", path);
  return IdentityOf(st);
}

Result<PinnedDir> PinnedDir::OpenDir(const std::string& path, bool follow) {
  int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    // O_NOFOLLOW|O_PATH opens a final link itself, and O_DIRECTORY then
    // refuses it as ENOTDIR: say what it is.
    int e = errno;
    struct stat st;
    if (!follow && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Failf("{}: is a symbolic link", path);
    return Fail(SysError("open", path, e));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(SysError("fstat", path, e));
  }
  return PinnedDir(fd, path, IdentityOf(st));
}

Result<PinnedDir> PinnedDir::Open(const std::string& path, const DirIdentity& want) {
  auto d = OpenDir(path, false);
  if (!d) return d;
  struct stat st;
  if (::fstat(d->fd(), &st) != 0) return Fail(SysError("fstat", path, errno));
  // The directory must belong to the effective uid, so one made by another user is refused even if
  // its identity matched.
  if (st.st_uid != ::geteuid()) {
    return Failf("{}: owned by uid {}, not by this runner (uid {})", path, st.st_uid, ::geteuid());
  }
  // Compares both device and inode; a directory put in place later at the same path has another
  // inode and fails here.
  if (d->identity() != want) {
    return Failf("{}: not the directory the runner made (found {}, want {})", path, d->identity().Text(), want.Text());
  }
  return d;
}

PinnedDir::~PinnedDir() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace ferrow::sandbox
