#pragma once
#include <cstdint>

#include "base/log.h"
#include "skills/skill.h"

namespace ferrow::skills {

// Lists the files below a directory whose names match a shell file-name
// pattern, through the workspace ignore filter, cut at 100 files. The walk
// tests the names itself and stops at the first match past the cap.
class FindFilesSkill : public Skill {
 public:
  explicit FindFilesSkill(log::Logger logger) : logger_(std::move(logger)) {}
  std::string Description() const override {
    return "Search for files by name pattern (glob). Gitignore-aware. Supports wildcards: *, ?, [...]. Results are "
           "sorted alphabetically, capped at 100.";
  }
  Result<Blocks> Execute(const Context& ctx, const Args& args) override;
  std::string Name() const override { return "find_files"; }
  json Schema() const override;

 private:
  log::Logger logger_;
};

std::shared_ptr<Skill> NewFindFilesSkill(log::Logger logger);

// "512 B", "1.5 KB", "1024.0 KB", "1.0 MB".
std::string humanSize(int64_t size);

}  // namespace ferrow::skills
