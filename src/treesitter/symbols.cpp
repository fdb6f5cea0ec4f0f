/*
 * Hosts the symbol extractor. It finds and compiles the extractor module once per process, then
 * runs each request on a fresh instance: path and code go in as JSON, and a JSON object comes
 * back. Module lookup is a chain of cached one-shot steps. getWasmBytes decompresses the gzip
 * stream given to SetBuiltinModule, getWasmManifest chooses the embedded bytes or a file, and
 * engineModule compiles that choice; each keeps its first result, errors included. The public
 * calls check the source size, build the request, and turn the answer into flattened outlines,
 * byte and line ranges, or syntax error lists.
 */
#include "treesitter/symbols.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"

namespace ferrow::treesitter {

namespace {

// Bound on the decompressed module.
constexpr size_t kMaxModuleBytes = size_t{256} << 20;
// The fixed fallback in a developer's source tree.
constexpr const char* kSourceTreeModule = FERROW_SOURCE_TREE_MODULE;

// Function-local, so a static initializer elsewhere may set it.
struct BuiltinSlot {
  // Guards module, since SetBuiltinModule may write it while an extraction reads it through
  // builtin().
  std::mutex mu;
  BuiltinModule module;
};
BuiltinSlot& builtinSlot() {
  static BuiltinSlot slot;
  return slot;
}

// Returns a copy taken under the lock, so callers use gz and compile without holding the mutex.
BuiltinModule builtin() {
  std::lock_guard lock(builtinSlot().mu);
  return builtinSlot().module;
}

Result<std::shared_ptr<const std::string>> decompress(std::string_view gz) {
  z_stream zs{};
  // Adding 16 to MAX_WBITS makes zlib expect a gzip header and trailer rather than a raw zlib
  // stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return Fail(Error(std::string("failed to create gzip reader: ") + (zs.msg ? zs.msg : "zlib init failed")));
  }
  // A gzip stream has at least a 10-byte header and an 8-byte trailer, so shorter input fails as a
  // reader error. That includes the empty gz of a BuiltinModule that was never set.
  if (gz.size() < 18) {
    inflateEnd(&zs);
    return Fail(Error("failed to create gzip reader: unexpected EOF"));
  }
  auto out = std::make_shared<std::string>();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  char chunk[1 << 16];
  // Output is drained in 64 KiB chunks until the stream ends, and each pass offers the whole chunk
  // buffer again.
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string msg = zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected EOF" : "invalid gzip data");
      inflateEnd(&zs);
      // A data error before any output means the header itself was bad, so it is reported as
      // failing to open the reader, like the short-input case; later errors are decompression
      // failures.
      if (rc == Z_DATA_ERROR && zs.total_out == 0 && out->empty()) {
        return Fail(Error("failed to create gzip reader: " + msg));
      }
      return Fail(Error("failed to decompress WASM: " + msg));
    }
    out->append(chunk, sizeof chunk - zs.avail_out);
    // The cap is checked after each chunk is appended, so the string can pass 256 MiB by less than
    // one chunk before the call fails.
    if (out->size() > kMaxModuleBytes) {
      inflateEnd(&zs);
      return Fail(Error("failed to decompress WASM: module larger than 256 MiB"));
    }
    // Input used up, output space left and no stream end means the gzip data stops early.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return Fail(Error("failed to decompress WASM: unexpected EOF"));
    }
  }
  inflateEnd(&zs);
  return std::shared_ptr<const std::string>(std::move(out));
}

// Resolves the running executable through /proc/self/exe and keeps its directory with the trailing
// slash: /opt/x/bin/tool gives /opt/x/bin/. On failure, or with no slash (rfind gives npos, plus
// one is 0), it returns empty, and the caller's first candidate becomes a name relative to the
// working directory.
std::string programDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/') + 1);
}

Result<ModuleSource> resolveManifest() {
  // Embedded bytes win only when they decompressed to something. A decompression failure is not
  // reported here; it drops through to the environment variable and the file candidates.
  auto bytes = getWasmBytes();
  if (bytes && !(*bytes)->empty()) return ModuleSource{"tree-sitter-symbols", *bytes, ""};
  // An unset or empty variable is ignored; a set one is taken as it is, without checking that the
  // file exists, so a bad path fails only when it is compiled.
  if (const char* env = std::getenv("FERROW_TREE_SITTER_WASM"); env != nullptr && *env != '\0') {
    return ModuleSource{"", nullptr, env};
  }
  // Candidates in order: beside the executable, under the working directory, then the build-time
  // source-tree path. The first one that exists wins, and empty entries are skipped.
  for (std::string p : {programDir() + "tree-sitter-symbols.wasm",
                        std::string("internal/treesitter/wasm/tree-sitter-symbols.wasm"), std::string(kSourceTreeModule)}) {
    if (!p.empty() && ::access(p.c_str(), F_OK) == 0) return ModuleSource{"", nullptr, p};
  }
  return Fail(Error("tree-sitter-symbols.wasm not found; set FERROW_TREE_SITTER_WASM env var or build with embedded WASM"));
}

// The engine module for the source, made once; its error is kept too.
Result<std::shared_ptr<const plugins::Module>> engineModule() {
  static std::once_flag once;
  static Result<std::shared_ptr<const plugins::Module>> module = Fail(Error("unset"));
  // call_once runs the lookup and compile once, even with concurrent callers. Later callers get
  // the stored result, so a failure lasts for the whole process and SetBuiltinModule must run
  // before the first extraction.
  std::call_once(once, [] {
    auto src = getWasmManifest();
    if (!src) {
      module = Fail(src.error());
      return;
    }
    if (src->bytes) {
      BuiltinModule b = builtin();
      // Embedded bytes go through the engine supplied with them when there is one, otherwise
      // through the generic compiler under the name chosen in resolveManifest.
      if (b.compile) {
        module = b.compile(*src->bytes);
      } else {
        module = plugins::CompileModule(*src->bytes, src->name);
      }
    } else {
      module = plugins::CompileModuleFile(src->path);
    }
  });
  return module;
}

// Missing or mistyped fields keep their defaults. Children deeper than 64 levels are dropped, so a
// deeply nested answer cannot make the recursion run without bound.
pluginSymbol readSymbol(const json& j, int depth) {
  pluginSymbol s;
  if (const auto* v = jsonx::FindString(j, "name")) s.name = *v;
  if (const auto* v = jsonx::FindString(j, "kind")) s.kind = *v;
  if (const auto* v = jsonx::FindString(j, "signature")) s.signature = *v;
  if (const json* v = jsonx::Find(j, "line"); v && v->is_number_integer()) s.line = v->get<int64_t>();
  if (const json* v = jsonx::Find(j, "children"); v && v->is_array() && depth < 64) {
    for (const auto& c : *v) s.children.push_back(readSymbol(c, depth + 1));
  }
  return s;
}

// Pre-order, with indent as the depth: a class at indent 0 is followed by its methods at indent 1
// before the next top-level symbol.
void flattenInto(const std::vector<pluginSymbol>& symbols, int indent, std::vector<Symbol>& out) {
  for (const auto& s : symbols) {
    out.push_back(Symbol{s.name, s.kind, s.line, s.signature, indent});
    flattenInto(s.children, indent + 1, out);
  }
}

}  // namespace

void SetBuiltinModule(BuiltinModule m) {
  std::lock_guard lock(builtinSlot().mu);
  builtinSlot().module = std::move(m);
}

Result<std::shared_ptr<const std::string>> getWasmBytes() {
  static std::once_flag once;
  static Result<std::shared_ptr<const std::string>> bytes = Fail(Error("unset"));
  // Only the gzip stream in the slot at the moment of this first call is ever read; its bytes or
  // its error are kept.
  std::call_once(once, [] { bytes = decompress(builtin().gz); });
  return bytes;
}

Result<ModuleSource> getWasmManifest() {
  static std::once_flag once;
  static Result<ModuleSource> src = Fail(Error("unset"));
  std::call_once(once, [] { src = resolveManifest(); });
  return src;
}

std::vector<Symbol> flattenSymbols(const std::vector<pluginSymbol>& symbols) {
  std::vector<Symbol> out;
  flattenInto(symbols, 0, out);
  return out;
}

namespace {

// One call of the module's "execute" on a fresh instance: its answer, an
// object.
// Checked before the code is copied into the module's input.
Status sourceFits(const std::string& code) {
  if (code.size() <= kMaxSourceBytes) return {};
  return Fail(Error(ErrorKind::kResourceExhausted,
                    fmt::format("source too large for the symbol extractor: {} bytes, more than its limit of {} MiB",
                                code.size(), kMaxSourceBytes >> 20)));
}

Result<json> executeModule(const Context& ctx, const ordered_json& in) {
  auto module = engineModule();
  if (!module) {
    // When the source lookup itself failed, its not-found error is returned unwrapped; only
    // compile failures get the instance prefix.
    if (!getWasmManifest()) return Fail(module.error());
    return Fail(Wrap(module.error(), "create plugin instance"));
  }
  // Each call gets a new instance with WASI and a 1 GiB memory cap, so nothing from an earlier
  // file carries over, and concurrent calls share only the compiled module.
  plugins::InstanceOptions options;
  options.wasi = true;
  options.memory_cap_bytes = kMemoryCapBytes;
  auto inst = (*module)->Instantiate(options);
  if (!inst) return Fail(Wrap(inst.error(), "create plugin instance"));
  auto out = (*inst)->Call(ctx, "execute", jsonx::Marshal(in));
  inst->reset();  // the instance is closed on every path
  if (!out) return Fail(Wrap(out.error(), "plugin execute"));
  auto parsed = jsonx::Parse(*out);
  if (!parsed) return Fail(Wrap(parsed.error(), "unmarshal output"));
  // The host needs an object; an array or a string answer is rejected, and the error names its
  // JSON kind.
  if (!parsed->is_object()) return Failf("unmarshal output: cannot unmarshal {} into pluginOutput", jsonx::KindName(*parsed));
  return std::move(*parsed);
}

}  // namespace

Result<SyntaxCheck> FindSyntaxErrors(const Context& ctx, const std::string& path, const std::string& code) {
  if (auto fits = sourceFits(code); !fits) return Fail(fits.error());
  auto parsed = executeModule(ctx, ordered_json{{"path", path}, {"code", code}, {"syntax_errors", true}});
  if (!parsed) return Fail(parsed.error());
  const json* list = jsonx::Find(*parsed, "syntax_errors");
  const json* count = jsonx::Find(*parsed, "syntax_error_count");
  // A module built before it could check (one named by a path) answers
  // with an outline instead.
  if (list == nullptr || !list->is_array() || count == nullptr || !count->is_number_integer()) {
    return Failf("the extractor module does not report syntax errors");
  }
  SyntaxCheck check;
  // count can be larger than errors.size(), since the module lists only the first few errors but
  // counts them all.
  check.count = count->get<int64_t>();
  for (const auto& e : *list) {
    SyntaxError se;
    // Missing or non-integer positions read as 0.
    auto num = [&](const char* key) -> int64_t {
      const json* v = jsonx::Find(e, key);
      return v != nullptr && v->is_number_integer() ? v->get<int64_t>() : 0;
    };
    se.line = num("line");
    se.column = num("column");
    se.byte = num("byte");
    if (const auto* m = jsonx::FindString(e, "missing")) se.missing = *m;
    check.errors.push_back(std::move(se));
  }
  return check;
}

Result<pluginOutput> callPlugin(const Context& ctx, const std::string& path, const std::string& code,
                                const std::optional<std::string>& symbol, std::optional<int64_t> max_lines) {
  if (auto fits = sourceFits(code); !fits) return Fail(fits.error());
  ordered_json in = {{"path", path}, {"code", code}};
  // Optional keys are sent only when set, so the presence of symbol is what makes this a body
  // request instead of an outline.
  if (symbol) in["symbol"] = *symbol;
  if (max_lines) in["max_lines"] = *max_lines;
  auto parsed = executeModule(ctx, in);
  if (!parsed) return Fail(parsed.error());
  pluginOutput po;
  if (const json* s = jsonx::Find(*parsed, "symbols"); s && s->is_array()) {
    for (const auto& j : *s) po.symbols.push_back(readSymbol(j, 0));
  }
  if (const auto* b = jsonx::FindString(*parsed, "body")) po.body = *b;
  // truncated stays unset unless the answer carries a boolean, which the module writes only when
  // it cut the body.
  if (const json* t = jsonx::Find(*parsed, "truncated"); t && t->is_boolean()) po.truncated = t->get<bool>();
  return po;
}

Result<std::vector<Symbol>> ExtractSymbols(const Context& ctx, const std::string& path) {
  // The read is bounded by the same limit that sourceFits checks.
  auto code = fs::ReadFile(path, kMaxSourceBytes);
  if (!code) return Fail(Wrap(code.error(), "read file"));
  return ExtractSymbols(ctx, path, *code);
}

Result<std::vector<Symbol>> ExtractSymbols(const Context& ctx, const std::string& path, const std::string& code) {
  auto out = callPlugin(ctx, path, code, std::nullopt, std::nullopt);
  if (!out) return Fail(out.error());
  return flattenSymbols(out->symbols);
}

Result<std::vector<SymbolRange>> FindSymbolRange(const Context& ctx, const std::string& path,
                                                 const std::string& name) {
  auto code = fs::ReadFile(path, kMaxSourceBytes);
  if (!code) return Fail(Wrap(code.error(), "read file"));
  return FindSymbolRange(ctx, path, *code, name);
}

Result<std::vector<SymbolRange>> FindSymbolRange(const Context& ctx, const std::string& path,
                                                 const std::string& code, const std::string& name) {
  auto out = callPlugin(ctx, path, code, name, std::nullopt);
  if (!out) return Fail(out.error());
  // The module reports a miss as a body holding that exact sentence, so it is matched as text and
  // turned into an error.
  if (!out->body || out->body->empty() || *out->body == "symbol not found: " + name) {
    return Failf("symbol not found: {}", name);
  }
  const std::string& body = *out->body;
  SymbolRange r;
  r.Name = name;
  // The first occurrence wins, so identical text earlier in the file is reported instead. For code
  // "a\nfoo() {\n}\n" and body "foo() {\n}", i is 2: bytes 2 to 11, StartLine 1, EndLine 2.
  size_t i = code.find(body);
  if (i == std::string::npos) {
    // The module's text is not in the file (its invalid-range answer, a
    // body it rejoined or repaired): no position to give.
    return std::vector<SymbolRange>{r};
  }
  r.StartByte = static_cast<int64_t>(i);
  r.EndByte = static_cast<int64_t>(i + body.size());
  r.StartLine = std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(i), '\n');
  r.EndLine = r.StartLine + std::count(body.begin(), body.end(), '\n');
  return std::vector<SymbolRange>{r};
}

}  // namespace ferrow::treesitter
