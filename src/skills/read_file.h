#pragma once
#include "base/log.h"
#include "skills/skill.h"

namespace ferrow::skills {

// A window of numbered lines of one file, read through the mission's overlay
// when one is attached to the request.
class ReadFileSkill : public Skill {
 public:
  explicit ReadFileSkill(log::Logger logger) : logger_(std::move(logger)) {}
  std::string Description() const override;
  Result<Blocks> Execute(const Context& ctx, const Args& args) override;
  std::string Name() const override { return "read_file"; }
  json Schema() const override;

 private:
  log::Logger logger_;
};

std::shared_ptr<Skill> NewReadFileSkill(log::Logger logger);

}  // namespace ferrow::skills
