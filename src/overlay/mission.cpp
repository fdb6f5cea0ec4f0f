/*
 * Forwards each file operation of a Mission to an fs::View built from its merged and base
 * directories. toMerged alone maps a path by its text, with no look at the file system.
 */
#include "overlay/mission.h"

#include "base/path.h"

namespace ferrow::overlay {

std::string Mission::toMerged(std::string_view p) const {
  auto rel = path::Rel(BaseDir, p);
  // When path::Rel fails or the relative path climbs out, the input comes back as is; BaseDir /p
  // with /p/src/a gives MergedDir joined with src/a.
  if (!rel || path::ClimbsOut(*rel)) return std::string(p);
  return path::Join(MergedDir, *rel);
}

Result<std::string> Mission::ReadFile(std::string_view p) const { return view().ReadFile(p); }

Status Mission::WriteFile(std::string_view p, std::string_view data, mode_t mode) const {
  // One buffer goes through the same rewrite as a list of parts.
  return WriteFileParts(p, {data}, mode);
}

Status Mission::WriteFileParts(std::string_view p, const std::vector<std::string_view>& parts, mode_t mode) const {
  return view().RewriteFile(p, parts, mode);
}

Result<struct stat> Mission::Stat(std::string_view p) const { return view().Stat(p); }

Status Mission::Remove(std::string_view p) const { return view().Remove(p); }

Status Mission::MkdirAll(std::string_view p, mode_t mode) const { return view().MkdirAll(p, mode); }

}  // namespace ferrow::overlay
