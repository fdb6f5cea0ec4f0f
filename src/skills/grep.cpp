#include "skills/grep.h"

#include <fcntl.h>

#include <cerrno>

#include "base/gotext.h"
#include "base/path.h"
#include "sandbox/landlock.h"
#include "search/search.h"
#include "skills/params.h"
#include "skills/workdir.h"

namespace ferrow::skills {

// Under a mission's view rg, which opens the paths it is given and walks
// directories itself, runs in a Landlock domain that lets it read only
// below the view's directory (and run its own program): a link that leads
// out, planted or swapped in while it runs, even one that the view would
// take back into itself (an absolute path of the project), is refused by
// the kernel; rg says so and the built-in search, which resolves every
// path in the view, answers instead. Where the kernel cannot confine it,
// the built-in search answers too.
Result<fs::UniqueFd> RipgrepWall(const std::string& rg, const fs::View& view) {
  namespace ll = sandbox::landlock;
  const int abi = ll::AbiVersion();
  if (abi < 1) return Failf("no Landlock");
  auto set = ll::Ruleset::Create(ll::KnownRights(abi));
  if (!set) return Fail(set.error());
  if (auto st = set->AddPath(view.dir(), ll::kReadFile | ll::kReadDir); !st) return Fail(st.error());
  if (auto st = set->AddPath(rg, ll::kExecute | ll::kReadFile); !st) return Fail(st.error());
  // The dynamic loader and the libraries it maps.
  for (const char* lib : {"/lib", "/lib64", "/usr/lib", "/usr/lib64", "/usr/local/lib", "/etc/ld.so.cache"}) {
    if (auto st = set->AddPath(lib, ll::kExecute | ll::kReadFile); !st) return Fail(st.error());
  }
  // The rule set's own descriptor closes with it; every run of rg is
  // started in this copy.
  const int fd = ::fcntl(set->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("landlock rule set: {}", gotext::ErrnoText(errno)));
  return fs::UniqueFd(fd);
}

std::shared_ptr<Skill> NewGrepContentSkill(log::Logger logger) {
  return std::make_shared<GrepContentSkill>(std::move(logger));
}

std::string GrepContentSkill::Description() const {
  std::string d =
      "Search for text patterns within file contents using grep-like functionality. Supports absolute paths, glob "
      "patterns, directories, and context lines. Respects .gitignore rules. Uses RE2 regex syntax: use | for "
      "alternation (not \\|), use ( ) for grouping (not \\( \\)). Use small context_before/context_after values to "
      "locate matches, and prefer a single follow-up read_symbols or read_file call to view the surrounding code, "
      "rather than requesting large context windows here and separately re-reading the same lines afterward.";
  if (search::ripgrepAvailable()) {
    d += " Backed by ripgrep (rg) on this machine for faster, more robust searching.";
  } else {
    d += " ripgrep (rg) was not found on PATH; falling back to a built-in RE2 search engine."
         " Install ripgrep for faster searches on large repositories.";
  }
  return d;
}

json GrepContentSkill::Schema() const {
  return json{
      {"type", "object"},
      {"properties",
       {{"pattern", Property("string", "Text pattern or regex to search for")},
        {"file_pattern", Property("string", "File path, glob pattern, or directory to search (e.g., "
                                            "'/work/server/**/*.py', '/work/server/app.py', '*.js')")},
        {"case_sensitive", Property("boolean", "Whether search is case sensitive (default: false)")},
        {"context_before", Property("integer", "Number of lines to show before each match (default: 0)")},
        {"context_after", Property("integer", "Number of lines to show after each match (default: 0)")},
        {"line_limit", Property("integer", "Maximum number of matching lines to return (default: 20)")},
        {"include_ignored", Property("boolean", "Include files normally excluded by .gitignore (default: false). "
                                                "Hard excludes like node_modules and .git always apply.")}}},
      {"required", {"pattern"}}};
}

Result<Blocks> GrepContentSkill::Execute(const Context& ctx, const Args& args) {
  const std::string* pattern = jsonx::FindString(args, "pattern");
  if (pattern == nullptr || pattern->empty()) return Failf("missing or invalid 'pattern' parameter");
  const std::string* fp_p = jsonx::FindString(args, "file_pattern");
  search::GrepRequest r;
  search::GrepOptions& o = r.options;
  o.pattern = *pattern;
  o.case_sensitive = getBoolParam(args, "case_sensitive");
  o.context_before = getIntParam(args, "context_before", 0);
  o.context_after = getIntParam(args, "context_after", 0);
  o.line_limit = getIntParam(args, "line_limit", 20);
  r.file_pattern = fp_p != nullptr ? *fp_p : "*";
  r.include_ignored = getBoolParam(args, "include_ignored");
  logger_.info("Executing grep", {log::F("pattern", o.pattern), log::F("file_pattern", r.file_pattern),
                                  log::F("case_sensitive", o.case_sensitive),
                                  log::F("context_before", o.context_before),
                                  log::F("context_after", o.context_after), log::F("line_limit", o.line_limit)});

  auto overlay = OverlayFromContext(ctx);
  if (overlay) {
    r.base = overlay->BaseDir;
  } else if (auto wd = path::Getwd()) {
    r.base = *wd;
  } else {
    r.base = Fail(wd.error());
  }
  // Paths are found in the mission's view: links there stay in it.
  r.view = ViewFromContext(ctx);
  r.resolve = [&ctx](std::string_view p) { return ResolvePath(ctx, p); };
  r.rg = search::ripgrepAvailable();
  // In an overlay's view the built-in search answers.
  r.hand_off = !overlay;
  r.rg_wall = RipgrepWall;
  auto answer = search::Grep(ctx, r);
  if (!answer) return Fail(answer.error());
  return TextResult(std::move(*answer));
}

}  // namespace ferrow::skills
