#pragma once
// The runner-wide table of skills by name. Skills are registered while tool
// calls run, so every operation is safe against every other; a skill's
// Execute runs without any registry lock held.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "skills/skill.h"

namespace ferrow::skills {

// "skill %s not found"; recognisable by kind ErrorKind::kSkillNotFound, with
// the skill name as the error's detail.
Error SkillNotFoundError(const std::string& skill_name);

class Registry {
 public:
  explicit Registry(log::Logger logger) : logger_(std::move(logger)) {}

  // Fails with "skill %s already registered" and keeps the first skill.
  Status Register(std::shared_ptr<Skill> skill);
  // Exact name, else a groupable skill of group `skill_name` whose tool name
  // is `tool_name` whole or the part after its last "__".
  Result<std::shared_ptr<Skill>> Resolve(const std::string& skill_name, const std::string& tool_name) const;
  std::vector<std::shared_ptr<Skill>> List() const;
  Result<Blocks> Execute(const Context& ctx, const std::string& skill_name, const std::string& tool_name,
                         const Args& args) const;
  size_t size() const;

 private:
  std::vector<std::string> listSkillNames() const;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Skill>> skills_;
  log::Logger logger_;
};

std::shared_ptr<Registry> NewRegistry(log::Logger logger);

}  // namespace ferrow::skills
