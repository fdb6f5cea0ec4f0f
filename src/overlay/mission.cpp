#include "overlay/mission.h"

#include "base/fs.h"
#include "base/path.h"

namespace ferrow::overlay {

std::string Mission::toMerged(std::string_view p) const {
  auto rel = path::Rel(BaseDir, p);
  if (!rel || path::ClimbsOut(*rel)) return std::string(p);
  return path::Join(MergedDir, *rel);
}

Result<std::string> Mission::ReadFile(std::string_view p) const { return fs::ReadFile(toMerged(p)); }

Status Mission::WriteFile(std::string_view p, std::string_view data, mode_t mode) const {
  std::string target = toMerged(p);
  if (auto st = fs::MkdirAll(path::Dir(target), 0755); !st) return st;
  return fs::WriteFile(target, data, mode);
}

Result<struct stat> Mission::Stat(std::string_view p) const { return fs::Stat(toMerged(p)); }

Status Mission::Remove(std::string_view p) const { return fs::Remove(toMerged(p)); }

Status Mission::MkdirAll(std::string_view p, mode_t mode) const { return fs::MkdirAll(toMerged(p), mode); }

}  // namespace ferrow::overlay
