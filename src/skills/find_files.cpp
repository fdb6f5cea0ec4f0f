#include "skills/find_files.h"

#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>

#include "base/gotext.h"
#include "base/path.h"
#include "skills/ignore.h"
#include "skills/params.h"
#include "skills/walk.h"
#include "skills/workdir.h"

namespace ferrow::skills {

namespace {

constexpr size_t kMaxResults = 100;

struct candidate {
  std::string path;
  int64_t size = 0;
};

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
  root = ResolvePath(ctx, root);
  const auto view = ViewFromContext(ctx);
  auto checker = NewGitignoreChecker(root, view ? &*view : nullptr);
  const NamePattern matcher(pattern);

  // The walk matches names as it goes and ends at the first result past
  // the cap: a name test costs less than handing the entry to another
  // thread, and the kept results are the first ones in walk order.
  std::vector<candidate> kept;
  bool truncated = false;
  auto offer = [&](std::string_view path, std::string_view name, int dir_fd) {
    if (!matcher.Match(name)) return true;
    if (kept.size() == kMaxResults) {
      truncated = true;
      return false;
    }
    // The entry's own size: for a symbolic link the link's; 0 when unknown.
    struct stat st;
    int rc = dir_fd >= 0 ? fstatat(dir_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW)
                         : lstat(std::string(path).c_str(), &st);
    kept.push_back(candidate{std::string(path), rc == 0 ? static_cast<int64_t>(st.st_size) : 0});
    return true;
  };
  // In a mission view the root is found there: links on the way stay in
  // the view, and one that leads out is refused.
  struct stat st;
  bool found = false;
  if (view) {
    auto vs = view->Lstat(shown_root);
    if (!vs && vs.error().sys_errno() == EXDEV) return Fail(vs.error());
    if (vs) st = *vs;
    found = vs.has_value();
  } else {
    found = lstat(root.c_str(), &st) == 0;
  }
  if (matcher.valid() && found && !checker->ShouldSkip(root, include_ignored)) {
    if (S_ISDIR(st.st_mode)) {
      WalkOptions wo;
      wo.include_ignored = include_ignored;
      fs::UniqueFd start;
      if (view) {
        auto fd = view->Open(shown_root, O_RDONLY | O_DIRECTORY);
        if (!fd) return Fail(fd.error());
        start = std::move(*fd);
        wo.start_fd = start.get();
      }
      WalkTree(ctx, root, *checker, wo, [&](const WalkFile& f) { return offer(f.path, f.name, f.dir_fd); });
    } else {
      // The entry's own size, as found above.
      if (matcher.Match(path::Base(root))) kept.push_back(candidate{root, static_cast<int64_t>(st.st_size)});
    }
  }

  // Cut short by the end of the call: a partial listing would pass for the whole.
  if (ctx.done()) return Fail(ctx.err());
  std::sort(kept.begin(), kept.end(), [](const candidate& a, const candidate& b) { return a.path < b.path; });
  if (kept.empty()) {
    return TextResult(fmt::format("No files found matching {} in {}", gotext::Quote(pattern), shown_root));
  }
  std::string out =
      fmt::format("Found {} files matching {} in {}:\n\n", kept.size(), gotext::Quote(pattern), shown_root);
  for (const auto& c : kept) {
    std::string rel;
    if (c.path.size() > root.size() && c.path.compare(0, root.size(), root) == 0) {
      rel = c.path.substr(root == "/" ? 1 : root.size() + 1);
    } else {
      auto r = path::Rel(root, c.path);
      rel = r ? *r : c.path;
    }
    out += rel;
    if (c.size > 0) out += " (" + humanSize(c.size) + ")";
    out += '\n';
  }
  if (truncated) out += fmt::format("\n... results truncated at {} files\n", kMaxResults);
  return TextResult(std::move(out));
}

}  // namespace ferrow::skills
