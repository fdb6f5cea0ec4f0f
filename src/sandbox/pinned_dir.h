#pragma once
// A directory that an isolated child must use exactly as its manager made
// it. The manager records the directory's identity (device and inode) when
// it makes the view; the child opens the path once, without following a
// final link, checks owner and identity on the descriptor, and from then on
// mounts and grants through that descriptor only. A path swapped after the
// check (a link to "/", another directory) changes nothing.
//
// --- Interface ---
//   IdentifyDir(path)            the identity of a directory (the manager)
//   DirIdentity::Text/Parse      its command-line form "<dev>:<ino>"
//   PinnedDir::Open(path, want)  the directory, if it is `want` and ours
//   PinnedDir::OpenDir(path)     a directory without the identity check (a
//                                mount target, the repository's git dir)
//   dir.ProcPath()               "/proc/self/fd/N": the exact directory for
//                                mount(2), whatever its path now names

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace ferrow::sandbox {

struct DirIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;

  bool operator==(const DirIdentity&) const = default;
  std::string Text() const { return fmt::format("{}:{}", dev, ino); }
  static Result<DirIdentity> Parse(std::string_view text);
};

Result<DirIdentity> IdentifyDir(const std::string& path);

class PinnedDir {
 public:
  // `path` must be a directory (not a link to one) owned by this process's
  // user, with the identity `want`.
  static Result<PinnedDir> Open(const std::string& path, const DirIdentity& want);
  // `path` must be a directory; links before it are followed, a final one
  // only when `follow` is set.
  static Result<PinnedDir> OpenDir(const std::string& path, bool follow);

  PinnedDir(PinnedDir&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), id_(o.id_) { o.fd_ = -1; }
  PinnedDir& operator=(PinnedDir&&) = delete;
  ~PinnedDir();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }  // as opened, for messages
  const DirIdentity& identity() const { return id_; }
  std::string ProcPath() const { return fmt::format("/proc/self/fd/{}", fd_); }

 private:
  PinnedDir(int fd, std::string path, DirIdentity id) : fd_(fd), path_(std::move(path)), id_(id) {}
  int fd_ = -1;
  std::string path_;
  DirIdentity id_;
};

}  // namespace ferrow::sandbox
