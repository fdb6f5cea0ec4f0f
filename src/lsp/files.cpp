#include "lsp/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace ferrow::lsp {
namespace {

std::string Size(size_t bytes) {
  constexpr size_t kMiB = 1024 * 1024;
  return bytes % kMiB == 0 ? fmt::format("{} MiB", bytes / kMiB) : fmt::format("{} bytes", bytes);
}

Error TooLarge(const std::string& path, std::optional<off_t> size, size_t max_bytes) {
  std::string has = size ? fmt::format("has {} bytes, more than", *size) : "has more than";
  return Error(ErrorKind::kResourceExhausted,
               fmt::format("file too large: {} {} the {} the lsp skill reads", path, has, Size(max_bytes)));
}

}  // namespace

Result<std::string> Files::ReadDocument(const std::string& path, size_t max_bytes) const {
  // O_NONBLOCK: a FIFO without a writer does not hang the open; anything
  // but a regular file is refused before any read.
  fs::UniqueFd fd;
  if (view_) {
    auto opened = view_->Open(path, O_RDONLY | O_NONBLOCK);
    if (!opened) return Fail(opened.error());
    fd = std::move(*opened);
  } else {
    fd = fs::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return Fail(SysError("open", path, errno));
  }
  auto size = fs::RequireRegular(fd.get(), path);
  if (!size) return Fail(size.error());
  if (*size < 0 || static_cast<uint64_t>(*size) > max_bytes) return Fail(TooLarge(path, *size, max_bytes));
  // The size is only a hint (the file may grow meanwhile): never more than
  // one byte beyond the bound is read.
  std::string out(static_cast<size_t>(*size) + 1, '\0');
  size_t have = 0;
  while (true) {
    if (have == out.size()) {
      if (out.size() > max_bytes) return Fail(TooLarge(path, std::nullopt, max_bytes));
      out.resize(std::min(max_bytes + 1, out.size() + 64 * 1024 + out.size() / 2));
    }
    ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > max_bytes) return Fail(TooLarge(path, std::nullopt, max_bytes));
  out.resize(have);
  return out;
}

Status Files::Rewrite(const std::string& path, const std::vector<std::string_view>& parts, mode_t mode) const {
  return view_ ? view_->RewriteFile(path, parts, mode) : fs::RewriteFile(path, parts, mode);
}

Result<struct stat> Files::Stat(const std::string& path) const { return view_ ? view_->Stat(path) : fs::Stat(path); }

}  // namespace ferrow::lsp
