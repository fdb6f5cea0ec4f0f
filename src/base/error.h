#pragma once
// Errors are values. An `Error` carries the message chain ("context: cause")
// and a kind that callers can test without parsing the text.
//
// --- Interface ---
//   Error(kind?, message)       a new error
//   Wrap(cause, "context")      "context: <cause>", keeping the cause's kind and errno
//                               (the registry alone decides "skill not found": a
//                               skill's error of that kind reaches callers as generic)
//   cause.rewrap(text)          a new text (built by the caller around the cause's
//                               message) that stays recognisable as the cause
//   Result<T> / Status          tl::expected<T, Error> / tl::expected<void, Error>

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace ferrow {

enum class ErrorKind {
  kGeneric,
  kCanceled,          // the context was cancelled
  kDeadlineExceeded,  // the context's deadline passed
  kNotExist,          // a file or directory does not exist
  kSkillNotFound,     // no registered skill answers to the request
  kTokenRefused,      // the platform refused the credentials (HTTP 403)
  kInvalidArgument,
  kClosed,            // a connection or stream is closed
  kEndOfStream,
  kTimeout,
  kResourceExhausted,  // a bound was reached: a pool or queue is full, a pattern expands too far
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message, int sys_errno = 0)
      : kind_(kind), message_(std::move(message)), errno_(sys_errno) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }
  // The operating-system error number somewhere in the chain, 0 when none.
  int sys_errno() const { return errno_; }
  // Extra datum of typed errors (the skill name of a "skill not found").
  const std::string& detail() const { return detail_; }
  Error& set_detail(std::string d) {
    detail_ = std::move(d);
    return *this;
  }

  // Same kind, errno and detail, new text.
  Error rewrap(std::string message) const {
    Error e = *this;
    e.message_ = std::move(message);
    return e;
  }

 private:
  ErrorKind kind_ = ErrorKind::kGeneric;
  std::string message_;
  int errno_ = 0;
  std::string detail_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

template <class... Args>
tl::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Error(fmt::format(f, std::forward<Args>(args)...)));
}

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

inline Error Wrap(const Error& cause, std::string_view context) {
  std::string m;
  m.reserve(context.size() + 2 + cause.message().size());
  m.append(context).append(": ").append(cause.message());
  return cause.rewrap(std::move(m));
}

// An operating-system failure in Go's path-error form: "open /x: no such file or directory".
Error SysError(std::string_view op, std::string_view path, int err);
// The errno alone, in the lower-case form of Go's syscall errors.
Error Errno(int err);

}  // namespace ferrow
