/*
 * Routes each file operation of the edit skills to the request's view when the context carries
 * one, else to the file system directly. The constructor keeps the overlay mission, the worktree
 * mission only when there is no overlay, and the view. ReadFile, WriteFile, Stat, Remove and
 * MkdirAll choose by the view alone, while OnDisk chooses by the missions.
 */
#include "skills/edit_view.h"

#include "base/fs.h"
#include "base/path.h"
#include "skills/workdir.h"

namespace ferrow::skills {

EditView::EditView(const Context& ctx)
    : ov_(OverlayFromContext(ctx)), wt_(ov_ ? nullptr : WorktreeFromContext(ctx)), view_(ViewFromContext(ctx)) {}

Result<std::string> EditView::ReadFile(const std::string& p, size_t max) const {
  return view_ ? view_->ReadFile(p, max) : fs::ReadFile(p, max);
}

Result<std::string> EditView::ReadFile(const std::string& p) const {
  auto data = ReadFile(p, kMaxEditFileBytes);
  // Any failure other than the size bound passes through unchanged; only kResourceExhausted is
  // reworded.
  if (data || !data.error().is(ErrorKind::kResourceExhausted)) return data;
  // The size as the file shows it now (it may have grown during the read).
  auto st = Stat(p);
  // When the file now holds more than the limit, its exact size is quoted; otherwise the message
  // says "more than 33554432", since the read stopped at the bound. The limit is given as 33554432
  // >> 20 = 32 MiB.
  const std::string size = st && static_cast<uint64_t>(st->st_size) > kMaxEditFileBytes
                               ? std::to_string(st->st_size)
                               : "more than " + std::to_string(kMaxEditFileBytes);
  return Fail(data.error().rewrap(fmt::format(
      "file too large to edit: {} has {} bytes; patch and search_replace edit files of at most {} MiB", p, size,
      kMaxEditFileBytes >> 20)));
}
Status EditView::WriteFile(const std::string& p, std::string_view data, mode_t mode) const {
  return WriteFileParts(p, {data}, mode);
}
Status EditView::WriteFileParts(const std::string& p, const std::vector<std::string_view>& parts, mode_t mode) const {
  // In a view missing parents are made first, as the overlay's own writes do.
  return view_ ? view_->RewriteFile(p, parts, mode) : fs::RewriteFile(p, parts, mode);
}
Result<struct stat> EditView::Stat(const std::string& p) const { return view_ ? view_->Stat(p) : fs::Stat(p); }
Status EditView::Remove(const std::string& p) const { return view_ ? view_->Remove(p) : fs::Remove(p); }
Status EditView::MkdirAll(const std::string& p, mode_t mode) const {
  return view_ ? view_->MkdirAll(p, mode) : fs::MkdirAll(p, mode);
}
std::string EditView::OnDisk(const std::string& p) const {
  // An overlay maps every path to its merged name, a worktree maps only absolute paths, and
  // otherwise the path is its own name.
  if (ov_) return ov_->toMerged(p);
  if (wt_ && path::IsAbs(p)) return toWorktreePath(*wt_, p);
  return p;
}

Status EditView::RequireRegularOrAbsent(const std::string& p, std::string_view verb) const {
  auto st = Stat(p);
  if (!st) return {};  // missing, or unreadable: the operation itself reports
  if (S_ISREG(st->st_mode)) return {};
  if (S_ISDIR(st->st_mode)) return Fail(Errorf("refusing to {} {}: is a directory", verb, p));
  return Fail(Errorf("refusing to {} {}: not a regular file (device, FIFO or socket)", verb, p));
}

// Stops at the first bare line feed. For example, "a\r\nb\r\n" gives true, "a\r\nb\n" gives false
// at its second line feed, and text with no line feed gives false.
bool UsesCRLF(std::string_view text) {
  size_t lf = 0;
  for (size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
    if (i == 0 || text[i - 1] != '\r') return false;
    ++lf;
  }
  return lf > 0;
}

}  // namespace ferrow::skills
