/*
 * Implements find_files. Execute checks the pattern and picks a root: the path given, else the
 * overlay's base directory, else the working directory. It makes the root absolute, maps it into
 * the mission's view and passes the walk to search::FindFiles with a cap of 100. It then prints
 * each file relative to the root, with a size from humanSize, and adds a note when the walk was
 * cut short.
 */
#include "skills/find_files.h"

#include "base/gotext.h"
#include "base/path.h"
#include "search/search.h"
#include "skills/params.h"
#include "skills/workdir.h"

namespace ferrow::skills {

namespace {

constexpr size_t kMaxResults = 100;

}  // namespace

std::string humanSize(int64_t size) {
  if (size < 1024) return fmt::format("{} B", size);
  static constexpr char kUnits[] = "KMGTPE";
  int64_t div = 1024;
  int unit = 0;
  while (size / div >= 1024 && unit < 5) {
    div *= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(size) / static_cast<double>(div), kUnits[unit]);
}

std::shared_ptr<Skill> NewFindFilesSkill(log::Logger logger) {
  return std::make_shared<FindFilesSkill>(std::move(logger));
}

json FindFilesSkill::Schema() const {
  return json{
      {"type", "object"},
      {"properties",
       {{"pattern", Property("string", "Filename pattern to search for (glob). Examples: '*.py', '*migration*', "
                                       "'Dockerfile*', 'package.json'")},
        {"path", Property("string", "Directory to search in (default: current working directory). Example: "
                                    "'/work/server'")},
        {"include_ignored", Property("boolean", "Include files normally excluded by .gitignore (default: false). "
                                                "Hard excludes like node_modules and .git always apply.")}}},
      {"required", {"pattern"}}};
}

Result<Blocks> FindFilesSkill::Execute(const Context& ctx, const Args& args) {
  const std::string* pattern_p = jsonx::FindString(args, "pattern");
  if (pattern_p == nullptr || pattern_p->empty()) return Failf("missing or invalid 'pattern' parameter");
  const std::string pattern = *pattern_p;
  const std::string* path_p = jsonx::FindString(args, "path");
  const bool include_ignored = getBoolParam(args, "include_ignored");

  std::string root;
  // An empty path counts as absent.
  if (path_p != nullptr && !path_p->empty()) {
    root = *path_p;
  } else if (auto ov = OverlayFromContext(ctx)) {
    root = ov->BaseDir;
  } else {
    auto wd = path::Getwd();
    if (!wd) return Fail(Wrap(wd.error(), "failed to get working directory"));
    root = *wd;
  }
  auto abs = path::Abs(root);
  if (!abs) return Fail(Wrap(abs.error(), "failed to resolve path " + gotext::Quote(root)));
  root = *abs;
  logger_.info("Executing find_files", {log::F("pattern", pattern), log::F("path", root)});

  // The walk sees the mission's view (files the mission made or removed
  // included); names are shown relative to the root as given.
  const std::string shown_root = root;
  // From here root is the name in the view, and shown_root keeps the caller's name for messages.
  root = ResolvePath(ctx, root);
  search::FindRequest req;
  req.root = root;
  req.shown_root = shown_root;
  req.pattern = pattern;
  req.include_ignored = include_ignored;
  req.view = ViewFromContext(ctx);
  req.max_results = kMaxResults;
  auto found = search::FindFiles(ctx, req);
  if (!found) return Fail(found.error());
  const auto& kept = found->files;
  if (kept.empty()) {
    return TextResult(fmt::format("No files found matching {} in {}", gotext::Quote(pattern), shown_root));
  }
  std::string out =
      fmt::format("Found {} files matching {} in {}:\n\n", kept.size(), gotext::Quote(pattern), shown_root);
  for (const auto& c : kept) {
    std::string rel;
    // A path that begins with the root text drops the root and the following separator. For root
    // "/", only the leading slash is dropped. For example, root /a and path /a/b.c give b.c.
    // Otherwise path::Rel is tried, and the full path is shown when that fails.
    if (c.path.size() > root.size() && c.path.compare(0, root.size(), root) == 0) {
      rel = c.path.substr(root == "/" ? 1 : root.size() + 1);
    } else {
      auto r = path::Rel(root, c.path);
      rel = r ? *r : c.path;
    }
    out += rel;
    // A size of 0 is left out rather than printed as "0 B".
    if (c.size > 0) out += " (" + humanSize(c.size) + ")";
    out += '\n';
  }
  // The note gives the cap, not how many files were left out.
  if (found->truncated) out += fmt::format("\n... results truncated at {} files\n", kMaxResults);
  return TextResult(std::move(out));
}

}  // namespace ferrow::skills
