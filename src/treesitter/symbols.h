#pragma once
// The symbol extractor host: runs the extractor module (tree-sitter and its
// grammars, compiled to WebAssembly) on one file and reads its answer.
//
// --- Interface ---
//   ExtractSymbols(ctx, path)           the file's outline, flattened in
//                                       pre-order with each symbol's depth
//   FindSymbolRange(ctx, path, name)    where the body the module finds for
//                                       `name` lies in the file
//   FindSyntaxErrors(ctx, path, code)   where the parse of `code` failed
//   SetBuiltinModule(m)                 the embedded module and the engine
//                                       that runs it; set once at start-up,
//                                       before the first extraction
//
// The module is found once per process, and a failure is kept: the
// embedded bytes (decompressed on first use), else the file named by
// FERROW_TREE_SITTER_WASM, else tree-sitter-symbols.wasm beside the program
// or under internal/treesitter/wasm/ of the working directory. Embedded
// bytes run through the built-in engine (the module translated ahead of
// time); a module file runs through the plug-in interpreter.
//
// Thread-safety: any number of calls at once; each gets its own instance.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugins/engine.h"

namespace ferrow::treesitter {

// The most source one call of the extractor takes: its parse needs up to a
// few hundred times the source in memory, within kMemoryCapBytes. Larger
// code is refused (ErrorKind::kResourceExhausted), and so is code whose
// parse would need more memory than that.
inline constexpr size_t kMaxSourceBytes = size_t{4} << 20;
inline constexpr uint64_t kMemoryCapBytes = uint64_t{1} << 30;

struct Symbol {
  std::string Name;
  std::string Kind;
  int64_t Line = 0;  // 1-based
  std::string Signature;
  int Indent = 0;  // depth in the module's symbol tree

  bool operator==(const Symbol&) const = default;
};

struct SymbolRange {
  std::string Name;
  std::string Kind;  // never filled
  int64_t StartLine = 0;  // 0-based
  int64_t EndLine = 0;    // 0-based, the line of the body's last character
  int64_t StartByte = 0;
  int64_t EndByte = 0;  // exclusive
};

Result<std::vector<Symbol>> ExtractSymbols(const Context& ctx, const std::string& path);

// Where the parser of `path`'s language found `code` malformed: its error
// nodes and the tokens it had to assume (`missing`: the token's kind), in
// document order, the first few of them, and how many there are in all.
struct SyntaxError {
  int64_t line = 0;    // 1-based
  int64_t column = 0;  // 1-based, in bytes
  int64_t byte = 0;    // 0-based offset in `code`
  std::string missing;  // empty for an error node
};
struct SyntaxCheck {
  std::vector<SyntaxError> errors;
  int64_t count = 0;
};
Result<SyntaxCheck> FindSyntaxErrors(const Context& ctx, const std::string& path, const std::string& code);
Result<std::vector<SymbolRange>> FindSymbolRange(const Context& ctx, const std::string& path,
                                                 const std::string& name);
// The same over `code` already read (`path` names the file and its language).
Result<std::vector<Symbol>> ExtractSymbols(const Context& ctx, const std::string& path, const std::string& code);
Result<std::vector<SymbolRange>> FindSymbolRange(const Context& ctx, const std::string& path,
                                                 const std::string& code, const std::string& name);

// The module built into the program.
struct BuiltinModule {
  std::string_view gz;  // the gzip stream, alive for the whole process
  // Makes the engine module for the decompressed bytes (which stay alive).
  std::function<Result<std::shared_ptr<const plugins::Module>>(std::string_view bytes)> compile;
};
void SetBuiltinModule(BuiltinModule m);

// --- parts, for tests ---

// The decompressed embedded module; the error of the first attempt is kept.
Result<std::shared_ptr<const std::string>> getWasmBytes();

// The module the extractor runs: embedded bytes or a file path.
struct ModuleSource {
  std::string name;  // "tree-sitter-symbols" for the embedded bytes
  std::shared_ptr<const std::string> bytes;
  std::string path;
};
Result<ModuleSource> getWasmManifest();

struct pluginSymbol {
  std::string name, kind, signature;
  int64_t line = 0;
  std::vector<pluginSymbol> children;
};
std::vector<Symbol> flattenSymbols(const std::vector<pluginSymbol>& symbols);

struct pluginOutput {
  std::vector<pluginSymbol> symbols;
  std::optional<std::string> body;
  std::optional<bool> truncated;
};
// One call of the module's "execute" on a fresh instance.
Result<pluginOutput> callPlugin(const Context& ctx, const std::string& path, const std::string& code,
                                const std::optional<std::string>& symbol, std::optional<int64_t> max_lines);

}  // namespace ferrow::treesitter
