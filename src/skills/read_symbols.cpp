#include "skills/read_symbols.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/gotext.h"
#include "base/path.h"
#include "skills/ignore.h"
#include "skills/params.h"
#include "skills/workdir.h"

namespace ferrow::skills {

namespace {

constexpr size_t kMaxListedFiles = 50;
constexpr int kMaxBodies = 20;
constexpr int64_t kDefaultMaxLines = 200;

Result<std::string> homeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
    return std::string(pw->pw_dir);
  }
  return Failf("$HOME is not defined");
}

// "~" and "~rest" become the home directory joined with "rest".
Result<std::string> expandHome(const std::string& p) {
  if (p.empty() || p[0] != '~') return p;
  auto home = homeDir();
  if (!home) return Fail(Wrap(home.error(), "failed to expand home directory"));
  std::string rest = p.substr(1);
  std::string joined = *home;
  if (!rest.empty()) {
    while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += rest;
  }
  return path::Clean(joined);
}

struct Stat {
  bool exists = false;
  bool dir = false;
};
// In the mission's view when there is one; a link refused there is the error.
Result<Stat> statPath(const std::optional<fs::View>& view, const std::string& p) {
  auto st = view ? view->Stat(p) : fs::Stat(p);
  if (!st) {
    if (st.error().sys_errno() == EXDEV) return Fail(st.error());
    return Stat{};
  }
  return Stat{true, S_ISDIR(st->st_mode)};
}

// The files `pattern` matches, the ignore rules rooted at its fixed leading
// directories. A glob that matches nothing is an empty list, not an error.
Result<std::vector<std::string>> walkGlob(const Context& ctx, const std::optional<fs::View>& view,
                                          const std::string& pattern) {
  auto checker = NewGitignoreChecker(GlobBaseDir(pattern), view ? &*view : nullptr);
  return GlobWalkFiltered(pattern, *checker, false, ctx, view ? &*view : nullptr);
}

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

std::shared_ptr<Skill> NewReadSymbolsSkill(log::Logger logger) {
  return std::make_shared<ReadSymbolsSkill>(std::move(logger));
}


bool matchesPattern(std::string_view name, std::string_view pattern) {
  if (pattern == "*") return true;
  const bool lead = !pattern.empty() && pattern.front() == '*';
  const bool trail = !pattern.empty() && pattern.back() == '*';
  std::string_view core = pattern;
  while (!core.empty() && core.front() == '*') core.remove_prefix(1);
  while (!core.empty() && core.back() == '*') core.remove_suffix(1);
  if (lead && trail) return name.find(core) != std::string_view::npos;
  if (lead) return name.ends_with(core);
  if (trail) return name.starts_with(core);
  return name == pattern;
}

bool matchesAnyPattern(std::string_view name, const std::vector<std::string>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return matchesPattern(name, p); });
}

std::vector<treesitter::Symbol> findMatchingSymbols(const std::vector<treesitter::Symbol>& symbols,
                                                    const std::vector<std::string>& patterns) {
  std::vector<treesitter::Symbol> out;
  for (const auto& s : symbols) {
    if (matchesAnyPattern(s.Name, patterns)) out.push_back(s);
  }
  return out;
}

std::string ReadSymbolsSkill::Description() const {
  return "Extract code structure from files. Without symbol param: compact signatures only. With symbol param "
         "(array of strings): extract full symbol body (function, class, type definition); each entry supports "
         "wildcards (e.g., '*Manager*', 'get_*'). Fast tree-sitter based. Supports Python, Go, TypeScript, "
         "JavaScript, Rust, Java, C/C++, Ruby, C#, Bash. Prefer this over read_file with a guessed line range "
         "whenever the goal is to view or extract a specific function, class, or type body, since it locates "
         "exact symbol boundaries via tree-sitter in a single call.";
}

json ReadSymbolsSkill::Schema() const {
  json symbol = Property("array",
                         "Symbol names to extract with full body. Supports wildcards (e.g., '*Manager*', 'get_*'). "
                         "When provided, returns the complete source of matching symbols. Works with both single "
                         "files and glob paths.");
  symbol["items"] = json{{"type", "string"}};
  return json{
      {"type", "object"},
      {"properties",
       {{"path", Property("string",
                          "File path or glob pattern (e.g., '/work/server/*.py', '/work/app/src/**/*.tsx', "
                          "'/work/server/app.py')")},
        {"symbol", symbol},
        {"max_lines", Property("integer",
                               "Maximum lines to return per symbol (default: 200). Only used with symbol parameter. "
                               "If exceeded, truncates and notes remaining lines.")}}},
      {"required", {"path"}}};
}

Result<Blocks> ReadSymbolsSkill::Execute(const Context& ctx, const Args& args) {
  const std::string* path_arg = jsonx::FindString(args, "path");
  if (path_arg == nullptr || path_arg->empty()) return Failf("path parameter is required and must be a string");
  std::vector<std::string> patterns;
  if (const json* s = jsonx::Find(args, "symbol"); s && s->is_array()) {
    for (const auto& e : *s) {
      if (e.is_string() && !e.get_ref<const std::string&>().empty()) patterns.push_back(e.get<std::string>());
    }
  }
  // A numeric text counts as absent.
  const int64_t max_lines = getNumberParam(args, "max_lines", kDefaultMaxLines);
  auto path = expandHome(*path_arg);
  if (!path) return Fail(path.error());
  auto text = patterns.empty() ? listing(ctx, *path) : bodies(ctx, *path, patterns, max_lines);
  if (!text) return Fail(text.error());
  return TextResult(std::move(*text));
}

Result<std::string> ReadSymbolsSkill::listing(const Context& ctx, const std::string& path) {
  // Listing, globbing and reading all act in the mission's view, as the
  // other file skills do: a mission sees the files it made.
  const auto view = ViewFromContext(ctx);
  std::vector<std::string> files;
  if (containsGlob(path)) {
    auto walked = walkGlob(ctx, view, path);
    if (!walked) return Fail(Wrap(walked.error(), "failed to glob path"));
    files = std::move(*walked);
  }
  if (files.empty()) {
    auto st = statPath(view, path);
    if (!st) return Fail(st.error());
    if (!st->exists) return Failf("path not found: {}", path);
    if (st->dir) return Failf("path is a directory: {} (use glob pattern like '/path/**/*.py')", path);
    files.push_back(path);
  }
  std::sort(files.begin(), files.end());
  std::string note;
  if (files.size() > kMaxListedFiles) {
    note = fmt::format("\n\n[truncated: matched {} files, showing first {}]\n", files.size(), kMaxListedFiles);
    files.resize(kMaxListedFiles);
  }
  std::string out;
  for (const auto& f : files) {
    if (ctx.done()) return Fail(ctx.err());
    auto code = view ? view->ReadFile(f) : fs::ReadFile(f);
    auto syms = code ? treesitter::ExtractSymbols(ctx, f, *code) : Result<std::vector<treesitter::Symbol>>(
                                                                        Fail(Wrap(code.error(), "read file")));
    if (!syms) {
      logger_.debug("Failed to extract symbols", {log::F("file", f), log::F("error", syms.error())});
      continue;
    }
    if (syms->empty()) continue;
    out += f;
    out += ":\n";
    for (const auto& s : *syms) {
      out.append(static_cast<size_t>(s.Indent) * 2, ' ');
      out += fmt::format("{:3}: {}\n", s.Line, s.Signature);
    }
    out += "\n";
  }
  if (out.empty()) return fmt::format("No symbols found in {} files", files.size());
  return out + note;
}

Result<std::string> ReadSymbolsSkill::bodies(const Context& ctx, const std::string& path,
                                             const std::vector<std::string>& patterns, int64_t max_lines) {
  const auto view = ViewFromContext(ctx);
  std::vector<std::string> files;
  if (!containsGlob(path)) {
    auto st = statPath(view, path);
    if (!st) return Fail(st.error());
    if (!st->exists) return Failf("path not found: {}", path);
    if (st->dir) return Failf("path must be a file or glob, not a directory: {}", path);
    files.push_back(path);
  } else {
    // A walk that fails yields no file.
    if (auto walked = walkGlob(ctx, view, path)) files = std::move(*walked);
    if (files.empty()) return Failf("no files matched glob pattern: {}", path);
  }
  std::sort(files.begin(), files.end());
  std::string out;
  int written = 0;
  for (const auto& listed : files) {
    if (written >= kMaxBodies) break;
    if (ctx.done()) return Fail(ctx.err());
    // Read once, in the mission's view; the outline and each body come from that text.
    auto content = view ? view->ReadFile(listed) : fs::ReadFile(listed);
    if (!content) continue;
    auto syms = treesitter::ExtractSymbols(ctx, listed, *content);
    if (!syms) continue;
    std::vector<std::string> lines;
    for (const auto& sym : findMatchingSymbols(*syms, patterns)) {
      if (written >= kMaxBodies) break;
      auto ranges = treesitter::FindSymbolRange(ctx, listed, *content, sym.Name);
      if (!ranges || ranges->empty()) continue;
      if (lines.empty()) lines = splitLines(*content);
      const auto& r = ranges->front();
      if (written > 0) out += "\n---\n\n";
      out += fmt::format("{}:{}\n", listed, sym.Name);
      const int64_t end = std::min<int64_t>(r.EndLine + 1, static_cast<int64_t>(lines.size()));
      const int64_t shown = end - r.StartLine;
      int64_t last = end;
      if (shown > max_lines) last = r.StartLine + std::max<int64_t>(max_lines, 0);
      for (int64_t i = r.StartLine; i < last; ++i) {
        out += fmt::format("{}: {}\n", i + 1, lines[static_cast<size_t>(i)]);
      }
      if (shown > max_lines) out += fmt::format("\n... (truncated, {} more lines)", end - last);
      ++written;
    }
  }
  if (written == 0) {
    return Failf("no symbols matching patterns {} found in files matching {}", gotext::FormatList(patterns), gotext::Quote(path));
  }
  return out;
}

}  // namespace ferrow::skills
