#pragma once
#include "base/log.h"
#include "skills/skill.h"

namespace ferrow::skills {

// Replaces quoted text in one file: one edit, or a batch applied in order and
// written only when every edit succeeded. A search text must be unique unless
// every occurrence is asked for; a text not found byte for byte falls back to
// tolerant line matching, which accepts a single place only.
class SearchReplaceSkill : public Skill {
 public:
  explicit SearchReplaceSkill(log::Logger logger) : logger_(std::move(logger)) {}
  std::string Description() const override;
  Result<Blocks> Execute(const Context& ctx, const Args& args) override;
  std::string Name() const override { return "search_replace"; }
  json Schema() const override;

 private:
  log::Logger logger_;
};

std::shared_ptr<Skill> NewSearchReplaceSkill(log::Logger logger);

}  // namespace ferrow::skills
