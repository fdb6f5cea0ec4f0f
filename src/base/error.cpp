/*
 * Builds errors from operating-system error numbers, keeping the errno. Only ENOENT becomes the
 * not-exist kind; every other number stays generic.
 */
#include "base/error.h"

#include <cerrno>

#include "base/gotext.h"

namespace ferrow {

static ErrorKind KindOfErrno(int err) {
  return err == ENOENT ? ErrorKind::kNotExist : ErrorKind::kGeneric;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string m;
  m.append(op).append(" ").append(path).append(": ").append(gotext::ErrnoText(err));
  return Error(KindOfErrno(err), std::move(m), err);
}

Error Errno(int err) { return Error(KindOfErrno(err), gotext::ErrnoText(err), err); }

}  // namespace ferrow
