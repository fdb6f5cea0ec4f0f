#pragma once
#include <memory>
#include <string>

#include "base/fs_view.h"
#include "base/log.h"
#include "skills/skill.h"

namespace ferrow::skills {

// Searches file contents for a regular expression and lists the matching
// lines by file. Files are selected by a glob, a path or a walk of the base
// directory through the ignore filter; `rg` searches them when it is on the
// search path (and no overlay is active), else the built-in RE2 search with
// 8 workers does. The search is search::Grep's; this adapter reads the
// arguments, gives it the mission's view and rg's Landlock wall, and
// answers with its text.
class GrepContentSkill : public Skill {
 public:
  explicit GrepContentSkill(log::Logger logger) : logger_(std::move(logger)) {}
  std::string Description() const override;
  Result<Blocks> Execute(const Context& ctx, const Args& args) override;
  std::string Name() const override { return "grep"; }
  json Schema() const override;

 private:
  log::Logger logger_;
};

std::shared_ptr<Skill> NewGrepContentSkill(log::Logger logger);

// The wall rg runs behind in a mission's view (search::RgWall): a Landlock
// domain that lets it read only below the view's directory and run its
// own program and libraries.
Result<fs::UniqueFd> RipgrepWall(const std::string& rg, const fs::View& view);

}  // namespace ferrow::skills
