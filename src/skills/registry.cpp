/*
 * Holds named skills behind a shared mutex and routes calls to them. Register adds a skill under
 * its own name and refuses duplicates. Resolve first tries an exact name, then looks among
 * Groupable skills for one whose group is the asked name and whose tool name matches. Execute
 * resolves, runs the skill and turns a skill's own "skill not found" error into a generic one.
 */
#include "skills/registry.h"

#include <mutex>

namespace ferrow::skills {

Error SkillNotFoundError(const std::string& skill_name) {
  Error e(ErrorKind::kSkillNotFound, fmt::format("skill {} not found", skill_name));
  e.set_detail(skill_name);
  return e;
}

std::shared_ptr<Registry> NewRegistry(log::Logger logger) { return std::make_shared<Registry>(std::move(logger)); }

Status Registry::Register(std::shared_ptr<Skill> skill) {
  // Name and Description are read before the lock, since the skill is moved into the map
  // afterwards.
  std::string name = skill->Name();
  std::string description = skill->Description();
  {
    std::unique_lock lk(mu_);
    // A duplicate name fails and the first registration stays.
    if (skills_.count(name) != 0) return Failf("skill {} already registered", name);
    skills_.emplace(name, std::move(skill));
  }
  logger_.info("Registered skill", {log::F("name", name), log::F("description", description)});
  return {};
}

Result<std::shared_ptr<Skill>> Registry::Resolve(const std::string& skill_name, const std::string& tool_name) const {
  std::shared_lock lk(mu_);
  if (auto it = skills_.find(skill_name); it != skills_.end()) return it->second;
  std::string_view short_name = tool_name;
  // For "fs__read" the short name is "read"; with no "__" it stays the whole tool name.
  if (size_t p = short_name.rfind("__"); p != std::string_view::npos) short_name = short_name.substr(p + 2);
  // The first match in the map's iteration order wins.
  for (const auto& [name, skill] : skills_) {
    auto* g = dynamic_cast<const Groupable*>(skill.get());
    if (g == nullptr || g->SkillGroup() != skill_name) continue;
    std::string tn = g->ToolName();
    if (tn == tool_name || tn == short_name) return skill;
  }
  return Fail(SkillNotFoundError(skill_name));
}

std::vector<std::shared_ptr<Skill>> Registry::List() const {
  std::shared_lock lk(mu_);
  std::vector<std::shared_ptr<Skill>> out;
  out.reserve(skills_.size());
  for (const auto& [name, s] : skills_) out.push_back(s);
  return out;
}

std::vector<std::string> Registry::listSkillNames() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [name, s] : skills_) out.push_back(name);
  return out;
}

size_t Registry::size() const {
  std::shared_lock lk(mu_);
  return skills_.size();
}

Result<Blocks> Registry::Execute(const Context& ctx, const std::string& skill_name, const std::string& tool_name,
                                 const Args& args) const {
  // The check skips building the fields, which include every argument, when debug is off.
  if (logger_.enabled(log::Level::kDebug)) {
    logger_.debug("Executing skill",
                  {log::F("skill_name", skill_name), log::F("tool_name", tool_name), log::F("params", args)});
  }
  auto skill = Resolve(skill_name, tool_name);
  if (!skill) {
    logger_.error("Skill not found", {log::F("skill_name", skill_name), log::F("available_skills", listSkillNames())});
    return Fail(skill.error());
  }
  auto result = (*skill)->Execute(ctx, args);
  // "Skill not found" is decided here alone: a skill's own error keeps its
  // text but never passes for a missing skill (it would go unanswered).
  if (!result && result.error().is(ErrorKind::kSkillNotFound)) {
    // The message and errno are kept; only the kind changes.
    return Fail(Error(ErrorKind::kGeneric, result.error().message(), result.error().sys_errno()));
  }
  return result;
}

}  // namespace ferrow::skills
