#pragma once
#include "base/log.h"
#include "skills/skill.h"

namespace ferrow::skills {

// Applies a unified diff that may create, delete and modify several files.
// Hunks are placed tolerantly (already-applied hunks skipped, a hunk whose
// declared line is off looked for within 20 lines, context compared tier by
// tier) but never by guessing between candidate places. A file is written
// only when every one of its hunks applied.
class PatchSkill : public Skill {
 public:
  explicit PatchSkill(log::Logger logger) : logger_(std::move(logger)) {}
  std::string Description() const override;
  Result<Blocks> Execute(const Context& ctx, const Args& args) override;
  std::string Name() const override { return "patch"; }
  json Schema() const override;

 private:
  log::Logger logger_;
};

std::shared_ptr<Skill> NewPatchSkill(log::Logger logger);

}  // namespace ferrow::skills
