#pragma once
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "skills/skill.h"

namespace ferrow::skills {

// Searches file contents for a regular expression and lists the matching
// lines by file. Files are selected by a glob, a path or a walk of the base
// directory through the ignore filter; `rg` searches them when it is on the
// search path (and no overlay is active), else the built-in RE2 search with
// 8 workers does.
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

// The `rg` program found on the search path at the first call, remembered
// for the rest of the run.
std::optional<std::string> ripgrepAvailable();

// The files a search covers, with what the walk already knows of each.
struct FileList {
  std::vector<std::string> paths;
  std::vector<unsigned char> types;  // DT_REG when known to be a regular file, else DT_UNKNOWN or the walk's type
  FileList() = default;
  FileList(std::vector<std::string> p) : paths(std::move(p)), types(paths.size(), 0) {}  // NOLINT: implicit
  FileList(std::initializer_list<std::string> p) : FileList(std::vector<std::string>(p)) {}
  void Add(std::string p, unsigned char type) {
    paths.push_back(std::move(p));
    types.push_back(type);
  }
  size_t size() const { return paths.size(); }
  bool empty() const { return paths.empty(); }
};

struct GrepOptions {
  std::string pattern;
  bool case_sensitive = false;
  int64_t context_before = 0;
  int64_t context_after = 0;
  int64_t line_limit = 20;
};

// The built-in search over `files`, read through `ctx`'s mission view when
// it has one; `rg_available` decides whether the install tip is added. Files are
// searched in list order by 8 workers, and none past the one that fills
// the answer.
Result<Blocks> builtinSearch(const Context& ctx, const FileList& files, const GrepOptions& o, bool rg_available);
// Hands the search to `rg` (the files as arguments, in a few runs on rg's
// own threads, started while the files are collected) and answers
// as the built-in search does, but with each line as rg printed it (the
// built-in answer cuts its indentation); nullopt when it did not handle
// it (the caller then runs the built-in search): an expression rg would
// read otherwise, an unreadable file, any other failure of rg. An answer
// past its bound is the built-in search's error, given at once.
std::optional<Result<Blocks>> searchWithRipgrep(const Context& ctx, const std::string& rg, const FileList& files,
                                        const GrepOptions& o);

}  // namespace ferrow::skills
