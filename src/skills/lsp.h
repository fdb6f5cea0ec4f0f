#pragma once
// The "lsp" skill: language-server queries (definition, references, hover,
// symbols, diagnostics, rename, code actions, formatting, call hierarchy)
// through one tool. A position is a symbol name or a zero-based line and
// character. Holds no lock; all shared state is the pool's.

#include <memory>
#include <string>

#include "base/log.h"
#include "lsp/manager.h"
#include "skills/skill.h"

namespace ferrow::skills {

// The largest answer (the result as indented JSON) the skill returns.
inline constexpr size_t kMaxAnswerBytes = 8 * 1024 * 1024;

class LSPSkill : public Skill {
 public:
  LSPSkill(log::Logger logger, std::shared_ptr<lsp::Manager> manager)
      : logger_(std::move(logger)), manager_(std::move(manager)) {}
  std::string Description() const override;
  Result<Blocks> Execute(const Context& ctx, const Args& args) override;
  std::string Name() const override { return "lsp"; }
  json Schema() const override;
  void Close() { manager_->Close(); }
  lsp::Manager& manager() { return *manager_; }

 private:
  struct Position {
    std::string file;
    int64_t line = 0;
    int64_t character = 0;
  };
  Result<std::string> resolveAbsFile(const Context& ctx, const std::string& file) const;
  Result<Position> resolvePosition(const Context& ctx, const Args& args);
  Result<Position> resolveSymbolPosition(const Context& ctx, const std::string& file, const std::string& symbol);
  // The byte offset of `symbol`'s name where the symbol extractor finds it
  // defined in `content` (the first definition of that name in its
  // outline), or npos.
  size_t definitionOffset(const Context& ctx, const std::string& file, const std::string& content,
                          const std::string& symbol) const;

  log::Logger logger_;
  std::shared_ptr<lsp::Manager> manager_;
};

// The request's isolated mission (overlay or worktree) as the confinement its
// language servers and installers start in; none outside such a mission.
std::optional<lsp::Confinement> MissionConfinement(const Context& ctx);

std::shared_ptr<LSPSkill> NewLSPSkill(const std::string& root, log::Logger logger, lsp::ManagerOptions opts = {});

// The position of the first whole-word occurrence of `symbol` in `content`
// (character in UTF-16 code units).
Result<std::pair<int64_t, int64_t>> findSymbolInText(std::string_view content, const std::string& symbol);

}  // namespace ferrow::skills
