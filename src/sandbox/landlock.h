#pragma once
// Our own small layer over the Linux Landlock system calls, written from the
// kernel's documented interface (the installed headers may predate the
// rights we use). Restrictions hold for the calling thread and everything it
// starts or becomes afterwards; they cannot be lifted.
//
// --- Interface ---
//   AbiVersion()                       the kernel's Landlock ABI, or -errno
//   Ruleset::Create(handled, scoped)   a rule set that denies `handled` except
//                                      where a rule grants it, and cuts the
//                                      domain off from what `scoped` names
//   set.fd()                           for ProcessOptions::landlock_ruleset_fd
//   set.AddPath(path, access)          one path-beneath rule (O_PATH open)
//   set.AddFd(fd, access, name)        the same for an opened file
//   set.RestrictSelf()                 no-new-privileges, then enforce on the
//                                      calling thread

#include <cstdint>
#include <string>

#include "base/error.h"

namespace ferrow::sandbox::landlock {

// File-system access rights (bit values of the kernel interface).
inline constexpr uint64_t kExecute = 1u << 0;
inline constexpr uint64_t kWriteFile = 1u << 1;
inline constexpr uint64_t kReadFile = 1u << 2;
inline constexpr uint64_t kReadDir = 1u << 3;
inline constexpr uint64_t kRemoveDir = 1u << 4;
inline constexpr uint64_t kRemoveFile = 1u << 5;
inline constexpr uint64_t kMakeChar = 1u << 6;
inline constexpr uint64_t kMakeDir = 1u << 7;
inline constexpr uint64_t kMakeReg = 1u << 8;
inline constexpr uint64_t kMakeSock = 1u << 9;
inline constexpr uint64_t kMakeFifo = 1u << 10;
inline constexpr uint64_t kMakeBlock = 1u << 11;
inline constexpr uint64_t kMakeSym = 1u << 12;
inline constexpr uint64_t kRefer = 1u << 13;     // ABI 2
inline constexpr uint64_t kTruncate = 1u << 14;  // ABI 3
inline constexpr uint64_t kIoctlDev = 1u << 15;  // ABI 5

// The fifteen rights of ABI 3, execute .. truncate: what a writable place
// grants. IOCTL_DEV is not among them: it is for devices alone.
inline constexpr uint64_t kAbi3Rights = (kTruncate << 1) - 1;

// Rights that mean something on a file that is not a directory; the kernel
// refuses a rule that grants any other right on such a file.
inline constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

// The rights a kernel of ABI `abi` knows (0 for none).
uint64_t KnownRights(int abi);

// Scopes (ABI 6): a process of the domain cannot connect to an abstract
// unix socket, or send a signal, to a process outside the domain (its own
// domain and those nested in it stay reachable).
inline constexpr uint64_t kScopeAbstractUnixSocket = 1u << 0;
inline constexpr uint64_t kScopeSignal = 1u << 1;
// The scopes a kernel of ABI `abi` knows (0 for none).
uint64_t KnownScopes(int abi);

// The ABI version, or -errno (ENOSYS: no Landlock; EOPNOTSUPP: switched off).
int AbiVersion();

// The program interpreter an ELF executable names (its dynamic loader, as
// "/lib64/ld-linux-x86-64.so.2"), which the kernel opens for execution with
// it: a rule set that lets a program run must let that run too. Empty for a
// static program or a file that is not ELF.
Result<std::string> ElfInterpreter(const std::string& program);

class Ruleset {
 public:
  // Fails with the errno of landlock_create_ruleset (the error keeps it).
  static Result<Ruleset> Create(uint64_t handled, uint64_t scoped = 0);
  Ruleset(Ruleset&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Ruleset& operator=(Ruleset&&) = delete;
  ~Ruleset();

  // Adds a path-beneath rule for `path`. A path that cannot be opened is
  // passed over (nothing added, no error). A file that is not a directory
  // gets only the file rights of `access`.
  Status AddPath(const std::string& path, uint64_t access);
  // The same for the file that `fd` (an O_PATH descriptor will do) is open
  // on; `name` is for the error only.
  Status AddFd(int fd, uint64_t access, const std::string& name);
  // Sets no-new-privileges and restricts the calling thread.
  Status RestrictSelf();
  // The rule set's descriptor (close-on-exec), owned by this object.
  int fd() const { return fd_; }

 private:
  explicit Ruleset(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace ferrow::sandbox::landlock
