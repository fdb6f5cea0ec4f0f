#include "client/modes.h"
#include "skills/echo.h"
#include "skills/find_files.h"
#include "skills/grep.h"
#include "skills/patch.h"
#include "skills/read_file.h"
#include "skills/search_replace.h"
#include "skills/shell.h"

namespace ferrow::client {

std::shared_ptr<skills::Registry> NewSkillRegistry(const log::Logger& logger, const config::Config&) {
  auto r = skills::NewRegistry(logger);
  // Registration errors (a name taken twice) are ignored here.
  (void)r->Register(skills::NewShellSkill(logger));
  (void)r->Register(skills::NewEchoSkill(logger));
  (void)r->Register(skills::NewPatchSkill(logger));
  (void)r->Register(skills::NewSearchReplaceSkill(logger));
  (void)r->Register(skills::NewReadFileSkill(logger));
  (void)r->Register(skills::NewGrepContentSkill(logger));
  (void)r->Register(skills::NewFindFilesSkill(logger));
  return r;
}

}  // namespace ferrow::client
