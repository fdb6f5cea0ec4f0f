#pragma once
#include "base/log.h"
#include "skills/skill.h"

namespace ferrow::skills {

// Answers with its message; serves to test the road of a tool request.
class EchoSkill : public Skill {
 public:
  explicit EchoSkill(log::Logger logger) : logger_(std::move(logger)) {}
  std::string Description() const override { return "Simple echo skill for testing"; }
  Result<Blocks> Execute(const Context& ctx, const Args& args) override;
  std::string Name() const override { return "echo"; }
  json Schema() const override;

 private:
  log::Logger logger_;
};

std::shared_ptr<Skill> NewEchoSkill(log::Logger logger);

}  // namespace ferrow::skills
