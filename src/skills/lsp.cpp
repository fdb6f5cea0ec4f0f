/*
 * Wraps an lsp::Manager as a skill: NewLSPSkill fills in the mission confinement and view hooks,
 * Description and Schema present the tool, and Execute turns one call's arguments into one manager
 * request. Execute normalises the method name, resolves the file through the context, and for
 * position methods calls resolvePosition, which takes line and character as given or finds a named
 * symbol, first in the server's document symbols, then in the symbol extractor's definitions, then
 * as the first whole word of the file. The answer comes back as indented JSON text bounded by
 * kMaxAnswerBytes.
 */
#include "skills/lsp.h"

#include <re2/re2.h>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "lsp/records.h"
#include "skills/params.h"
#include "skills/shell_isolated.h"
#include "skills/workdir.h"
#include "treesitter/symbols.h"

namespace ferrow::skills {

namespace {

// The options that run `o` inside the mission's child: same binds, same
// Landlock rules, same no-new-privileges as its shell, in `o`'s directory,
// and in the mission's cage, so that STOP and eviction end the server and
// all it started as they end the mission's shell.
template <class M>
lsp::Confinement ConfineTo(std::shared_ptr<const M> m, std::shared_ptr<ProcessCage> cage,
                           ProcessOptions (*build)(const std::vector<std::string>&, const M&)) {
  // The returned function rewrites each server launch: the mission's builder sees only a shell
  // command line, so of `o` just its directory, arguments and environment changes reach the
  // result, and the cage is set last over whatever the builder put there.
  return lsp::Confinement{m->ID,
                          [m, build, cage](const ProcessOptions& o) {
                            // The shell takes the directory as $0 and the server's own argv as
                            // "$@"; "--" keeps a directory starting with "-" from reading as an
                            // option, "&&" stops the launch when the cd fails, and exec replaces
                            // the shell with the server. An empty directory becomes ".".
                            std::vector<std::string> argv = {"sh", "-c", "cd -- \"$0\" && exec \"$@\"",
                                                             o.dir.empty() ? "." : o.dir};
                            argv.insert(argv.end(), o.argv.begin(), o.argv.end());
                            ProcessOptions c = build(argv, *m);
                            c.env_add = o.env_add;
                            c.env_remove = o.env_remove;
                            c.cage = cage;
                            return c;
                          },
                          cage};
}

}  // namespace

// An overlay mission is looked for before a worktree one; a context with neither gives no
// confinement.
std::optional<lsp::Confinement> MissionConfinement(const Context& ctx) {
  auto cage = MissionScopeFromCtx(ctx).Cage;
  if (auto m = OverlayFromContext(ctx)) return ConfineTo<overlay::Mission>(m, cage, buildOverlayProgram);
  if (auto m = WorktreeFromContext(ctx)) return ConfineTo<worktree::Mission>(m, cage, buildWorktreeProgram);
  return std::nullopt;
}

// When the root cannot be made absolute the skill still starts, on the path as given, with a
// warning. Only hooks the caller left empty get the defaults.
std::shared_ptr<LSPSkill> NewLSPSkill(const std::string& root, log::Logger logger, lsp::ManagerOptions opts) {
  std::string abs = root;
  if (auto a = path::Abs(root); a) {
    abs = *a;
  } else {
    logger.warn("Failed to get absolute path, using provided path", {log::F("error", a.error())});
  }
  if (!opts.confinement) opts.confinement = MissionConfinement;
  if (!opts.view) opts.view = ViewFromContext;
  auto manager = std::make_shared<lsp::Manager>(abs, logger, std::move(opts));
  return std::make_shared<LSPSkill>(std::move(logger), std::move(manager));
}

std::string LSPSkill::Description() const {
  return "Code intelligence via Language Server Protocol. Use for: understanding types (hover), finding where symbols "
         "are defined (definition) or used (references), getting file structure (documentSymbols), checking errors "
         "after changes (diagnostics), safe multi-file rename (rename), formatting code (formatting), understanding "
         "call graphs (callHierarchy). Supports Python, Go, TypeScript/JavaScript. Language servers auto-install on "
         "first use. Position can be specified by symbol name OR line/character \u2014 prefer symbol name when "
         "possible.";
}

// Only "method" is required by the schema; each method's other arguments are checked in Execute.
// The enum lists the canonical names, while Execute also takes aliases such as gotoDefinition and
// the "textDocument/" and "workspace/" prefixes.
json LSPSkill::Schema() const {
  json method = Property(
      "string",
      "LSP method to execute: definition (jump to where a symbol is defined), references (find all usages of a "
      "symbol), hover (get type info and docs for a symbol), documentSymbols (list all symbols in a file), "
      "workspaceSymbols (search symbols across project), diagnostics (get errors/warnings for a file), rename (rename "
      "a symbol across all files), typeDefinition (jump to type definition), implementation (find interface "
      "implementations), codeAction (get suggested fixes/refactors), callHierarchy (get incoming/outgoing calls for a "
      "symbol)");
  method["enum"] = {"definition",     "references",     "hover",       "documentSymbols",
                    "workspaceSymbols", "rename",       "codeAction",  "typeDefinition",
                    "implementation", "diagnostics",    "callHierarchy", "formatting"};
  json include = Property("boolean", "Include declaration in references (default: true)");
  include["default"] = true;
  json direction = Property("string",
                            "Direction for callHierarchy: 'incoming' (who calls this) or 'outgoing' (what does this call)");
  direction["enum"] = {"incoming", "outgoing"};
  const char* position_use =
      " (0-indexed, required for definition, references, hover, rename, typeDefinition, implementation). Position on "
      "the symbol you want to query.";
  json props = {
      {"method", method},
      {"file", Property("string", "Absolute file path (required for all methods except workspaceSymbols)")},
      {"line", Property("integer", std::string("Line number") + position_use)},
      {"character", Property("integer", std::string("Character position") + position_use)},
      {"symbol",
       Property("string",
                "string (optional) - Symbol name to look up (alternative to line/character). The skill will find the "
                "symbol's position automatically. Use for definition, references, hover, rename, typeDefinition, "
                "implementation, callHierarchy.")},
      {"includeDeclaration", include},
      {"query", Property("string",
                         "Search query for workspaceSymbols (e.g., 'Manager' to find all symbols matching that name)")},
      {"language", Property("string", "Language for workspaceSymbols (e.g., 'python', 'go', 'javascript', 'typescript')")},
      {"newName", Property("string", "New name for rename operation")},
      {"startLine", Property("integer", "Start line for range (codeAction)")},
      {"startCharacter", Property("integer", "Start character for range (codeAction)")},
      {"endLine", Property("integer", "End line for range (codeAction)")},
      {"endCharacter", Property("integer", "End character for range (codeAction)")},
      {"direction", direction},
  };
  return json{{"type", "object"}, {"properties", props}, {"required", {"method"}}};
}

namespace {

// The first whole-word occurrence of `symbol` in `content` from `from` on:
// its byte offset, or npos.
size_t FindWord(std::string_view content, const std::string& symbol, size_t from = 0) {
  // QuoteMeta makes the symbol match literally, so "a.b" finds only that text and not "axb". A
  // `from` past the end finds nothing.
  RE2 re("\\b" + RE2::QuoteMeta(symbol) + "\\b");
  if (!re.ok() || from > content.size()) return std::string_view::npos;
  re2::StringPiece match;
  // Each line on its own, so that "\b" sees the line's own ends.
  for (size_t start = from; start != std::string_view::npos;) {
    lsp::LineSpan l = lsp::LineAt(content, start);
    std::string_view line = content.substr(start, l.end - start);
    if (re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED, &match, 1)) {
      return static_cast<size_t>(match.data() - content.data());
    }
    start = l.next;
  }
  return std::string_view::npos;
}

}  // namespace

// Fails when no whole-word occurrence exists; otherwise the byte offset becomes a (line,
// character) pair through lsp::PositionAt.
Result<std::pair<int64_t, int64_t>> findSymbolInText(std::string_view content, const std::string& symbol) {
  size_t at = FindWord(content, symbol);
  if (at == std::string_view::npos) return Failf("symbol '{}' not found in file", symbol);
  return lsp::PositionAt(content, at);
}

// Made absolute first, then passed through ResolvePath with the context; either failure is the
// result.
Result<std::string> LSPSkill::resolveAbsFile(const Context& ctx, const std::string& file) const {
  auto abs = path::Abs(file);
  if (!abs) return Fail(Wrap(abs.error(), "failed to resolve file path"));
  return ResolvePath(ctx, *abs);
}

namespace {
// Depth first, each entry before its children, so the first match in list order wins and a parent
// shadows a nested symbol of the same name; reads both flat lists and nested "children", and a
// non-array gives null.
const ordered_json* FindSymbol(const ordered_json& list, const std::string& name) {
  if (!list.is_array()) return nullptr;
  for (const auto& s : list) {
    if (s.contains("name") && s["name"] == name) return &s;
    if (s.contains("children")) {
      if (const ordered_json* hit = FindSymbol(s["children"], name)) return hit;
    }
  }
  return nullptr;
}
}  // namespace

// Three sources in turn: the server's document symbols, the symbol extractor's definition, then
// the first whole word of the file. A failing DocumentSymbols call is not an error; it falls
// through to reading the file.
Result<LSPSkill::Position> LSPSkill::resolveSymbolPosition(const Context& ctx, const std::string& file,
                                                           const std::string& symbol) {
  if (auto symbols = manager_->DocumentSymbols(ctx, file); symbols) {
    if (const ordered_json* hit = FindSymbol(*symbols, symbol)) {
      const auto& start = (*hit)["selectionRange"]["start"];
      Position pos{file, start["line"].get<int64_t>(), start["character"].get<int64_t>()};
      // A server answering in the flat form gives only the whole declaration's
      // range ("def helper(...)..."), whose start is the keyword, not the
      // name: place the position on the name inside that range.
      if ((*hit)["selectionRange"] == (*hit)["range"]) {
        if (auto content = manager_->FilesFor(ctx).ReadDocument(file); content) {
          // LineStart gives npos for a line past the end, and then the server's position is kept
          // as it is.
          size_t start = pos.line >= 0 ? lsp::LineStart(*content, pos.line) : std::string_view::npos;
          if (start != std::string_view::npos) {
            std::string_view first = std::string_view(*content).substr(start, lsp::LineAt(*content, start).end - start);
            // The server's character counts UTF-16 units; converted to bytes and capped at the
            // line's length, it is where the search for the name begins.
            size_t from = start + std::min(first.size(), lsp::Utf16ToByteOffset(first, pos.character));
            // That line from the position on, and the 50 lines after it.
            size_t end = lsp::LineStart(*content, pos.line + 51);
            std::string_view within = std::string_view(*content).substr(0, end);
            if (size_t at = FindWord(within, symbol, from); at != std::string_view::npos) {
              // Converted against the whole text, so the line still counts from the top of the
              // file.
              auto [line, character] = lsp::PositionAt(*content, at);
              pos.line = line;
              pos.character = character;
            }
          }
        }
      }
      return pos;
    }
  }
  // Reached when the server gave no symbols or none of that name.
  auto content = manager_->FilesFor(ctx).ReadDocument(file);
  if (!content) return Fail(Wrap(content.error(), "could not read file"));
  // The name where the file defines it, as the symbol extractor finds the
  // definition (a first whole word in a comment or a string above it
  // names no object); the first whole word only when it finds none.
  if (auto def = definitionOffset(ctx, file, *content, symbol); def != std::string_view::npos) {
    auto [line, character] = lsp::PositionAt(*content, def);
    return Position{file, line, character};
  }
  auto pos = findSymbolInText(*content, symbol);
  if (!pos) return Fail(pos.error());
  return Position{file, pos->first, pos->second};
}

size_t LSPSkill::definitionOffset(const Context& ctx, const std::string& file, const std::string& content,
                                  const std::string& symbol) const {
  auto symbols = treesitter::ExtractSymbols(ctx, file, content);
  if (!symbols) {
    logger_.debug("No definitions from the symbol extractor", {log::F("file", file), log::F("error", symbols.error())});
    return std::string_view::npos;
  }
  for (const auto& s : *symbols) {
    if (s.Name != symbol || s.Line < 1) continue;
    // The definition's first line, as the parser counts lines (at "\n").
    size_t start = 0;
    for (int64_t row = 1; row < s.Line && start != std::string::npos; ++row) {
      start = content.find('\n', start);
      if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos) return std::string_view::npos;
    return FindWord(content, symbol, start);
  }
  return std::string_view::npos;
}

// A non-empty "symbol" takes precedence over line and character, which are then not read; an empty
// one counts as absent, and then both line and character are required.
Result<LSPSkill::Position> LSPSkill::resolvePosition(const Context& ctx, const Args& args) {
  const std::string* file = jsonx::FindString(args, "file");
  if (file == nullptr) return Failf("missing or invalid 'file' parameter");
  auto resolved = resolveAbsFile(ctx, *file);
  if (!resolved) return Fail(resolved.error());
  if (const std::string* symbol = jsonx::FindString(args, "symbol"); symbol && !symbol->empty()) {
    auto pos = resolveSymbolPosition(ctx, *resolved, *symbol);
    if (!pos) return Fail(Wrap(pos.error(), fmt::format("could not find symbol '{}' in {}", *symbol, *resolved)));
    return pos;
  }
  auto line = getRequiredIntParam(args, "line");
  if (!line) return Fail(line.error());
  auto character = getRequiredIntParam(args, "character");
  if (!character) return Fail(character.error());
  auto again = resolveAbsFile(ctx, *file);
  if (!again) return Fail(Wrap(again.error(), "failed to resolve file path"));
  return Position{*again, *line, *character};
}

Result<Blocks> LSPSkill::Execute(const Context& ctx, const Args& args) {
  const std::string* given = jsonx::FindString(args, "method");
  if (given == nullptr) return Failf("missing or invalid 'method' parameter");
  std::string method = *given;
  // "textDocument/hover" becomes "hover" (13 characters cut) and "workspace/symbol" becomes
  // "symbol" (10 cut); other names pass unchanged.
  if (method.starts_with("textDocument/")) {
    method = method.substr(13);
  } else if (method.starts_with("workspace/")) {
    method = method.substr(10);
  }
  logger_.info("Executing LSP method", {log::F("method", method)});

  auto string_arg = [&](const char* key, const char* missing) -> Result<std::string> {
    const std::string* v = jsonx::FindString(args, key);
    if (v == nullptr) return Failf("{}", missing);
    return *v;
  };
  auto file_arg = [&]() -> Result<std::string> {
    const std::string* f = jsonx::FindString(args, "file");
    if (f == nullptr) return Failf("missing or invalid 'file' parameter");
    return resolveAbsFile(ctx, *f);
  };

  // Every branch below assigns a manager answer or returns, so this null value never reaches the
  // marshalling.
  Result<ordered_json> res = ordered_json();
  lsp::Manager& m = *manager_;
  // Names that need a position; resolvePosition runs before any method-specific argument, so a
  // missing position is reported ahead of a missing newName or direction.
  if (method == "definition" || method == "gotoDefinition" || method == "references" || method == "findReferences" ||
      method == "hover" || method == "rename" || method == "typeDefinition" || method == "implementation" ||
      method == "callHierarchy") {
    auto pos = resolvePosition(ctx, args);
    if (!pos) return Fail(pos.error());
    if (method == "definition" || method == "gotoDefinition") {
      res = m.GotoDefinition(ctx, pos->file, pos->line, pos->character);
    } else if (method == "references" || method == "findReferences") {
      const bool include = getBoolParam(args, "includeDeclaration", true);
      res = m.FindReferences(ctx, pos->file, pos->line, pos->character, include);
    } else if (method == "hover") {
      res = m.Hover(ctx, pos->file, pos->line, pos->character);
    } else if (method == "rename") {
      auto name = string_arg("newName", "missing or invalid 'newName' parameter for rename");
      if (!name) return Fail(name.error());
      res = m.Rename(ctx, pos->file, pos->line, pos->character, *name);
    } else if (method == "typeDefinition") {
      res = m.TypeDefinition(ctx, pos->file, pos->line, pos->character);
    } else if (method == "implementation") {
      res = m.Implementation(ctx, pos->file, pos->line, pos->character);
    } else {
      // The direction is passed on as given; only its presence as a string is checked here.
      auto dir = string_arg("direction",
                            "missing or invalid 'direction' parameter for callHierarchy (use 'incoming' or 'outgoing')");
      if (!dir) return Fail(dir.error());
      res = m.CallHierarchy(ctx, pos->file, pos->line, pos->character, *dir);
    }
  } else if (method == "documentSymbols" || method == "documentSymbol" || method == "diagnostics" ||
             method == "formatting" || method == "format" || method == "codeAction" || method == "codeActions") {
    auto file = file_arg();
    if (!file) return Fail(file.error());
    if (method == "documentSymbols" || method == "documentSymbol") {
      res = m.DocumentSymbols(ctx, *file);
    } else if (method == "diagnostics") {
      res = m.Diagnostics(ctx, *file);
    } else if (method == "formatting" || method == "format") {
      res = m.Formatting(ctx, *file);
    } else {
      // The four range ends are read in order, and the first one missing is the error.
      int64_t r[4];
      const char* keys[4] = {"startLine", "startCharacter", "endLine", "endCharacter"};
      for (int i = 0; i < 4; ++i) {
        auto v = getRequiredIntParam(args, keys[i]);
        if (!v) return Fail(v.error());
        r[i] = *v;
      }
      res = m.CodeActions(ctx, *file, r[0], r[1], r[2], r[3]);
    }
  } else if (method == "workspaceSymbols" || method == "workspaceSymbol" || method == "symbol") {
    // Both query and language are required here, though the schema marks neither.
    auto query = string_arg("query", "missing or invalid 'query' parameter for workspaceSymbols");
    if (!query) return Fail(query.error());
    auto language = string_arg("language", "missing or invalid 'language' parameter for workspaceSymbols");
    if (!language) return Fail(language.error());
    res = m.WorkspaceSymbols(ctx, *query, *language);
  } else {
    // The message names the method both as given and as normalised, so a prefixed name shows what
    // it was reduced to.
    return Failf("unsupported LSP method: {} (normalized: {})", *given, method);
  }
  if (!res) return Fail(Wrap(res.error(), fmt::format("LSP {} failed", *given)));
  // A server's answer fits the client's message limit, but its indented
  // form can be far larger (every level of nesting is indented once more).
  auto text = jsonx::MarshalIndentWithin(*res, kMaxAnswerBytes);
  // Exceeding the bound is reported as resource exhaustion, its size given in whole MiB by integer
  // division.
  if (!text) {
    return Fail(Error(ErrorKind::kResourceExhausted,
                      fmt::format("LSP {} failed: answer too large: more than the {} MiB an lsp answer may hold",
                                  *given, kMaxAnswerBytes / (1024 * 1024))));
  }
  return TextResult(std::move(*text));
}

}  // namespace ferrow::skills
