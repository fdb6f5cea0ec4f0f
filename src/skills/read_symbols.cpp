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
#include "base/text.h"
#include "search/search.h"
#include "skills/params.h"
#include "skills/workdir.h"

namespace ferrow::skills {

namespace {

constexpr size_t kMaxListedFiles = 50;
constexpr int kMaxBodies = 20;
constexpr int64_t kDefaultMaxLines = 200;
// An answer holds at most this many bytes, and a line of it (a signature,
// a line of a body) at most kMaxLineShown: a file may hold a line of any
// length, and a glob many files.
constexpr size_t kMaxAnswerBytes = size_t{4} << 20;
constexpr size_t kMaxLineShown = 2048;

// The limits a file too large for the extractor passes: its size bound, or
// the memory its parse may take.
std::string extractorLimits() {
  return fmt::format("it parses at most {} MiB of source, within {} GiB of memory", treesitter::kMaxSourceBytes >> 20,
                     treesitter::kMemoryCapBytes >> 30);
}
Error tooLarge(const std::string& path) {
  return Error(ErrorKind::kResourceExhausted,
               fmt::format("file too large for read_symbols: {} ({}); use grep, or read_file with start_line and "
                           "end_line",
                           path, extractorLimits()));
}
// "not read, too large for read_symbols (...): a, b", or "" for none.
std::string skippedNote(const std::vector<std::string>& paths) {
  if (paths.empty()) return "";
  return fmt::format("not read, too large for read_symbols ({}): {}", extractorLimits(), fmt::join(paths, ", "));
}

// Reads a file for the extractor, in the mission's view when there is one,
// refusing one above its bound before reading it.
Result<std::string> readSource(const std::optional<fs::View>& view, const std::string& p) {
  auto code = view ? view->ReadFile(p, treesitter::kMaxSourceBytes) : fs::ReadFile(p, treesitter::kMaxSourceBytes);
  if (!code && code.error().is(ErrorKind::kResourceExhausted)) return Fail(tooLarge(p));
  return code;
}

// `line` for the answer: cut at kMaxLineShown between characters.
std::string shownLine(std::string_view line) {
  const std::string_view shown = text::CutUTF8(line, kMaxLineShown);
  return std::string(shown) + text::CutMark(line, shown);
}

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
  auto checker = search::NewGitignoreChecker(search::GlobBaseDir(pattern), view ? &*view : nullptr);
  return search::GlobWalkFiltered(pattern, *checker, false, ctx, view ? &*view : nullptr);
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
  if (search::containsGlob(path)) {
    auto walked = walkGlob(ctx, view, path);
    if (!walked) return Fail(Wrap(walked.error(), "failed to glob path"));
    files = std::move(*walked);
  }
  const bool one = files.empty();
  if (one) {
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
  // A file too large to parse does not fail a glob's answer: the others are
  // still outlined, and the note names it, where a file that fails to parse
  // is only left out. A single file named so is refused.
  std::vector<std::string> skipped;
  std::string out;
  bool full = false;
  for (const auto& f : files) {
    if (full) break;
    if (ctx.done()) return Fail(ctx.err());
    auto code = readSource(view, f);
    auto syms = code ? treesitter::ExtractSymbols(ctx, f, *code) : Result<std::vector<treesitter::Symbol>>(
                                                                        Fail(Wrap(code.error(), "read file")));
    if (!syms) {
      if (syms.error().is(ErrorKind::kResourceExhausted)) {
        if (one) return Fail(tooLarge(f));
        skipped.push_back(f);
        continue;
      }
      logger_.debug("Failed to extract symbols", {log::F("file", f), log::F("error", syms.error())});
      continue;
    }
    if (syms->empty()) continue;
    auto add = [&](const std::string& piece) {
      if (out.size() + piece.size() > kMaxAnswerBytes) {
        out += fmt::format("\n\n[truncated: the answer is limited to {} MiB; it stops in {}]\n", kMaxAnswerBytes >> 20,
                           f);
        full = true;
        return false;
      }
      out += piece;
      return true;
    };
    if (!add(f + ":\n")) continue;
    for (const auto& sym : *syms) {
      const std::string indent(static_cast<size_t>(sym.Indent) * 2, ' ');
      if (!add(indent + fmt::format("{:3}: {}\n", sym.Line, shownLine(sym.Signature)))) break;
    }
    if (!full) add("\n");
  }
  std::string tail = note;
  if (!skipped.empty()) tail += "\n[" + skippedNote(skipped) + "]\n";
  if (out.empty()) return fmt::format("No symbols found in {} files", files.size()) + tail;
  return out + tail;
}

Result<std::string> ReadSymbolsSkill::bodies(const Context& ctx, const std::string& path,
                                             const std::vector<std::string>& patterns, int64_t max_lines) {
  const auto view = ViewFromContext(ctx);
  std::vector<std::string> files;
  const bool one = !search::containsGlob(path);
  if (one) {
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
  std::vector<std::string> skipped;
  std::string out;
  bool full = false;
  int written = 0;
  for (const auto& listed : files) {
    if (written >= kMaxBodies || full) break;
    if (ctx.done()) return Fail(ctx.err());
    // Read once, in the mission's view; the outline and each body come from that text.
    auto content = readSource(view, listed);
    auto syms = content ? treesitter::ExtractSymbols(ctx, listed, *content)
                        : Result<std::vector<treesitter::Symbol>>(Fail(content.error()));
    if (!syms) {
      if (syms.error().is(ErrorKind::kResourceExhausted)) {
        if (one) return Fail(tooLarge(listed));
        skipped.push_back(listed);
      }
      continue;
    }
    const std::string_view code = *content;
    for (const auto& sym : findMatchingSymbols(*syms, patterns)) {
      if (written >= kMaxBodies || full) break;
      auto ranges = treesitter::FindSymbolRange(ctx, listed, *content, sym.Name);
      if (!ranges || ranges->empty()) continue;
      const auto& r = ranges->front();
      if (written > 0) out += "\n---\n\n";
      out += fmt::format("{}:{}\n", listed, sym.Name);
      // The lines from the one that holds the body's first byte, read in place.
      size_t at = 0;
      if (r.StartByte > 0) {
        const size_t nl = code.rfind('\n', static_cast<size_t>(r.StartByte) - 1);
        at = nl == std::string_view::npos ? 0 : nl + 1;
      }
      const int64_t end = r.EndLine + 1;  // the body's lines lie within the file
      const int64_t shown = end - r.StartLine;
      int64_t last = end;
      if (shown > max_lines) last = r.StartLine + std::max<int64_t>(max_lines, 0);
      for (int64_t i = r.StartLine; i < last && at <= code.size(); ++i) {
        const size_t nl = std::min(code.find('\n', at), code.size());
        std::string line = fmt::format("{}: {}\n", i + 1, shownLine(code.substr(at, nl - at)));
        at = nl + 1;
        if (out.size() + line.size() > kMaxAnswerBytes) {
          out += fmt::format("\n... (truncated: the answer is limited to {} MiB)", kMaxAnswerBytes >> 20);
          full = true;
          break;
        }
        out += line;
      }
      if (!full && shown > max_lines) out += fmt::format("\n... (truncated, {} more lines)", end - last);
      ++written;
    }
  }
  if (written == 0) {
    std::string msg = fmt::format("no symbols matching patterns {} found in files matching {}",
                                  gotext::FormatList(patterns), gotext::Quote(path));
    if (!skipped.empty()) msg += "; " + skippedNote(skipped);
    return Fail(Error(msg));
  }
  if (!skipped.empty()) out += "\n\n[" + skippedNote(skipped) + "]\n";
  return out;
}

}  // namespace ferrow::skills
