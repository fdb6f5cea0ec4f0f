/*
 * Talks to the Landlock system calls directly: probing the ABI, creating a rule set, adding
 * path-beneath rules and restricting the calling thread. Ruleset owns its descriptor; AddPath
 * opens the path with O_PATH and hands it to AddFd, and RestrictSelf is meant to come after every
 * rule is added, since rules added later no longer bind the thread. ElfInterpreter reads an
 * executable's PT_INTERP entry so callers can grant its loader as well.
 */
#include "sandbox/landlock.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs_view.h"

namespace ferrow::sandbox::landlock {
namespace {

// System call numbers (the same on every architecture since 5.13).
constexpr long kSysCreateRuleset = 444;
constexpr long kSysAddRule = 445;
constexpr long kSysRestrictSelf = 446;
constexpr uint32_t kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1;

// The kernel's rule-set attribute. Network rights stay unhandled. Without
// scopes only the leading member is passed, which kernels before ABI 6
// accept.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

// Packed to match the kernel's 12-byte layout; without it padding would place parent_fd's
// successor bytes differently and make the size 16.
struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
};

}  // namespace

uint64_t KnownRights(int abi) {
  if (abi < 1) return 0;
  // kMakeSym is bit 12, so kMakeSym * 2 - 1 is 0x1FFF: bits 0 through 12, the thirteen rights of
  // ABI 1.
  uint64_t r = kMakeSym * 2 - 1;  // ABI 1: execute .. make-symlink
  if (abi >= 2) r |= kRefer;
  if (abi >= 3) r |= kTruncate;
  if (abi >= 5) r |= kIoctlDev;
  return r;
}

uint64_t KnownScopes(int abi) { return abi >= 6 ? kScopeAbstractUnixSocket | kScopeSignal : 0; }

int AbiVersion() {
  // A null attribute of size 0 with the version flag asks for the ABI version instead of making a
  // rule set.
  long v = ::syscall(kSysCreateRuleset, nullptr, 0, kCreateRulesetVersion);
  return v < 0 ? -errno : static_cast<int>(v);
}

Result<Ruleset> Ruleset::Create(uint64_t handled, uint64_t scoped) {
  RulesetAttr attr{handled, 0, scoped};
  // Create(kRefer) passes only the 8-byte leading member; Create(0, kScopeSignal) passes all 24
  // bytes, which only ABI 6 kernels accept.
  size_t size = scoped != 0 ? sizeof attr : sizeof attr.handled_access_fs;
  long fd = ::syscall(kSysCreateRuleset, &attr, size, 0);
  if (fd < 0) return Fail(Errno(errno));
  return Ruleset(static_cast<int>(fd));
}

Ruleset::~Ruleset() {
  if (fd_ >= 0) ::close(fd_);
}

Status Ruleset::AddPath(const std::string& path, uint64_t access) {
  int pfd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  // A path that cannot be opened returns success with no rule added, so a missing directory
  // silently grants nothing.
  if (pfd < 0) return {};
  Status s = AddFd(pfd, access, path);
  ::close(pfd);
  return s;
}

Status Ruleset::AddFd(int fd, uint64_t access, const std::string& name) {
  struct stat st;
  // On a non-directory, rights such as read-dir or make-reg are dropped: kAbi3Rights on a plain
  // file becomes execute, write, read and truncate. If fstat fails, access is passed unchanged.
  if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) access &= kFileRights;
  PathBeneathAttr rule{access, fd};
  if (::syscall(kSysAddRule, fd_, kRulePathBeneath, &rule, 0) < 0) return Fail(SysError("landlock_add_rule", name, errno));
  return {};
}

Status Ruleset::RestrictSelf() {
  // no-new-privileges comes first because the kernel refuses landlock_restrict_self without it for
  // a caller lacking CAP_SYS_ADMIN.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Fail(Wrap(Errno(errno), "prctl(PR_SET_NO_NEW_PRIVS)"));
  if (::syscall(kSysRestrictSelf, fd_, 0) != 0) return Fail(Wrap(Errno(errno), "landlock_restrict_self"));
  return {};
}

namespace {

// Whole reads at `off` of the file open at `fd`.
bool ReadAt(int fd, void* buf, size_t n, off_t off) { return ::pread(fd, buf, n, off) == static_cast<ssize_t>(n); }

// The interpreter path of an ELF file of class `Ehdr`/`Phdr`.
template <class Ehdr, class Phdr>
Result<std::string> InterpreterOf(int fd, const std::string& program) {
  Ehdr eh;
  // A file too short for an ELF header is treated as having no interpreter, not as an error.
  if (!ReadAt(fd, &eh, sizeof eh, 0)) return std::string();
  // An executable has a handful of program headers; a header count beyond
  // this is no program of ours.
  constexpr unsigned kMaxHeaders = 256;
  // The entry size must equal the struct read below, or every offset computed from it would be
  // wrong.
  if (eh.e_phentsize != sizeof(Phdr) || eh.e_phnum > kMaxHeaders) return Failf("{}: malformed ELF header", program);
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Phdr ph;
    // A short read ends the scan and the result is empty, as for a program without PT_INTERP.
    if (!ReadAt(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof ph))) break;
    if (ph.p_type != PT_INTERP) continue;
    if (ph.p_filesz == 0 || ph.p_filesz > 4096) return Failf("{}: malformed program interpreter", program);
    std::string path(ph.p_filesz, '\0');
    if (!ReadAt(fd, path.data(), path.size(), static_cast<off_t>(ph.p_offset))) {
      return Failf("{}: malformed program interpreter", program);
    }
    // The segment holds the path with its terminating NUL; this trims at the first NUL byte.
    path.resize(std::strlen(path.c_str()));
    return path;
  }
  return std::string();
}

}  // namespace

Result<std::string> ElfInterpreter(const std::string& program) {
  fs::UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open", program, errno));
  unsigned char ident[EI_NIDENT];
  // A file that is not ELF (a script, say) yields an empty string, not an error; an unknown class
  // does the same.
  if (!ReadAt(fd.get(), ident, sizeof ident, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return std::string();
  if (ident[EI_CLASS] == ELFCLASS64) return InterpreterOf<Elf64_Ehdr, Elf64_Phdr>(fd.get(), program);
  if (ident[EI_CLASS] == ELFCLASS32) return InterpreterOf<Elf32_Ehdr, Elf32_Phdr>(fd.get(), program);
  return std::string();
}

}  // namespace ferrow::sandbox::landlock
