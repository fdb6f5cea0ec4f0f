#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "skills/skill.h"
#include "treesitter/symbols.h"

namespace ferrow::skills {

// Outlines of one file or of the files a glob matches, or the full source
// of the symbols whose names match given patterns, from the tree-sitter
// symbol extractor.
class ReadSymbolsSkill : public Skill {
 public:
  explicit ReadSymbolsSkill(log::Logger logger) : logger_(std::move(logger)) {}
  std::string Description() const override;
  Result<Blocks> Execute(const Context& ctx, const Args& args) override;
  std::string Name() const override { return "read_symbols"; }
  json Schema() const override;

 private:
  Result<std::string> listing(const Context& ctx, const std::string& path);
  Result<std::string> bodies(const Context& ctx, const std::string& path, const std::vector<std::string>& patterns,
                             int64_t max_lines);
  log::Logger logger_;
};

std::shared_ptr<Skill> NewReadSymbolsSkill(log::Logger logger);

// Case-sensitive: "*" all; "*x*" contains x; "*x" ends with x; "x*" begins
// with x; anything else the exact name.
bool matchesPattern(std::string_view name, std::string_view pattern);
bool matchesAnyPattern(std::string_view name, const std::vector<std::string>& patterns);
std::vector<treesitter::Symbol> findMatchingSymbols(const std::vector<treesitter::Symbol>& symbols,
                                                    const std::vector<std::string>& patterns);

}  // namespace ferrow::skills
