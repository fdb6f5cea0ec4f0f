// The request operations of SimpleClient: one protocol exchange each, the
// answer decoded into the records of records.h.

#include <thread>

#include "base/defer.h"
#include "lsp/client.h"
#include "lsp/records.h"

namespace ferrow::lsp {

namespace {

// The textDocument identifier sent with each request: only the file's URI, as FileURI builds it.
json TextDocument(const std::string& file) { return json{{"uri", FileURI(file)}}; }
json PositionJSON(int64_t line, int64_t character) { return json{{"line", line}, {"character", character}}; }

bool AllZero(const ordered_json& range) {
  for (const char* p : {"start", "end"}) {
    for (const char* k : {"line", "character"}) {
      if (range[p][k].get<int64_t>() != 0) return false;
    }
  }
  return true;
}

}  // namespace

// Opens the document, sends the request and closes the document again on
// every way out.
Result<json> SimpleClient::documentRequest(const Context& ctx, std::string_view method, const std::string& file,
                                           json params, const Files& files) {
  // Opens before arming the deferred close, so a document that failed to open is never closed.
  if (auto st = openDocument(file, files); !st) return Fail(st.error());
  // Runs after sendRequest has produced the answer, on success and failure alike; the close result
  // is discarded so it can never replace that answer.
  auto close = Defer([&] { (void)closeDocument(file); });
  return sendRequest(ctx, method, params);
}

// `what` only names the result kind in the parse error; the opening, closing and logging mirror
// documentRequest, done inline here.
Result<ordered_json> SimpleClient::locationRequest(const Context& ctx, std::string_view method, std::string_view what,
                                                   const std::string& file, int64_t line, int64_t character,
                                                   const Files& files) {
  if (auto st = openDocument(file, files); !st) return Fail(st.error());
  auto close = Defer([&] { (void)closeDocument(file); });
  logger_.info(fmt::format("Calling {}", method), {log::F("language", language_), log::F("file", file),
                                                     log::F("line", line), log::F("character", character)});
  auto raw = sendRequest(ctx, method, json{{"textDocument", TextDocument(file)}, {"position", PositionJSON(line, character)}});
  if (!raw) return Fail(raw.error());
  // A list is tried first; null passes through as null and is returned unchanged, since the array
  // check below skips it.
  auto list = records::List(*raw, records::Location);
  // Some servers answer with one location object rather than a list. List fails on it, and the
  // object is decoded alone and wrapped, e.g. {"uri":…,"range":…} becomes [{"uri":…,"range":…}].
  if (!list) {
    auto one = records::Location(*raw);
    // The error reported is the single-location one, so a malformed list surfaces as a failure to
    // read one location.
    if (!one) return Fail(Wrap(one.error(), fmt::format("failed to parse {} result", what)));
    list = ordered_json::array({std::move(*one)});
  }
  if (list->is_array()) {
    for (auto& loc : *list) {
      // A location with an empty uri is taken to point into the requested file and gets that
      // file's URI.
      if (loc["uri"].get_ref<const std::string&>().empty()) loc["uri"] = FileURI(file);
    }
  }
  return list;
}

Result<ordered_json> SimpleClient::GotoDefinition(const Context& ctx, const std::string& file, int64_t line,
                                                  int64_t character, const Files& files) {
  return locationRequest(ctx, "textDocument/definition", "definition", file, line, character, files);
}

Result<ordered_json> SimpleClient::TypeDefinition(const Context& ctx, const std::string& file, int64_t line,
                                                  int64_t character, const Files& files) {
  return locationRequest(ctx, "textDocument/typeDefinition", "type definition", file, line, character, files);
}

Result<ordered_json> SimpleClient::Implementation(const Context& ctx, const std::string& file, int64_t line,
                                                  int64_t character, const Files& files) {
  return locationRequest(ctx, "textDocument/implementation", "implementation", file, line, character, files);
}

Result<ordered_json> SimpleClient::FindReferences(const Context& ctx, const std::string& file, int64_t line,
                                                  int64_t character, bool include_declaration, const Files& files) {
  // Unlike locationRequest, a single location object is not accepted here; only a list or null
  // decodes.
  if (auto st = openDocument(file, files); !st) return Fail(st.error());
  auto close = Defer([&] { (void)closeDocument(file); });
  logger_.info("Calling textDocument/references", {log::F("language", language_), log::F("file", file),
                                                   log::F("line", line), log::F("character", character)});
  auto raw = sendRequest(ctx, "textDocument/references",
                         json{{"textDocument", TextDocument(file)},
                              {"position", PositionJSON(line, character)},
                              {"context", {{"includeDeclaration", include_declaration}}}});
  if (!raw) return Fail(raw.error());
  auto list = records::List(*raw, records::Location);
  if (!list) return Fail(Wrap(list.error(), "failed to parse references result"));
  return list;
}

Result<ordered_json> SimpleClient::Hover(const Context& ctx, const std::string& file, int64_t line, int64_t character,
                                         const Files& files) {
  logger_.info("Calling textDocument/hover", {log::F("language", language_), log::F("file", file),
                                              log::F("line", line), log::F("character", character)});
  auto raw = documentRequest(ctx, "textDocument/hover", file,
                             json{{"textDocument", TextDocument(file)}, {"position", PositionJSON(line, character)}}, files);
  if (!raw) return Fail(raw.error());
  // Hover decodes one record, not a list.
  auto h = records::HoverResult(*raw);
  if (!h) return Fail(Wrap(h.error(), "failed to parse hover result"));
  return h;
}

Result<ordered_json> SimpleClient::DocumentSymbols(const Context& ctx, const std::string& file, const Files& files) {
  logger_.info("Calling textDocument/documentSymbol", {log::F("language", language_), log::F("file", file)});
  json params = {{"textDocument", TextDocument(file)}};
  logger_.debug("DocumentSymbol request", {log::F("params", params.dump(2))});
  auto raw = documentRequest(ctx, "textDocument/documentSymbol", file, params, files);
  if (!raw) return Fail(raw.error());
  // The answer is marshalled only when debug logging is on; the preview is its first 500 bytes.
  if (logger_.enabled(log::Level::kDebug)) {
    std::string text = jsonx::Marshal(*raw);
    logger_.debug("DocumentSymbol raw response",
                  {log::F("response_size", text.size()), log::F("response_preview", text.substr(0, 500))});
  }
  // The hierarchical form is tried first. It is accepted only when decoding succeeds, the list is
  // non-empty, and at least one top-level symbol has a non-zero range.
  auto tree = records::List(*raw, records::DocumentSymbol);
  if (tree && tree->is_array() && !tree->empty()) {
    bool any_range = false;
    // Only top-level ranges decide the form. E.g. two symbols, both with 0:0–0:0, leave any_range
    // false and fall through to the flat decoding.
    for (const auto& s : *tree) any_range = any_range || !AllZero(s["range"]);
    if (any_range) {
      logger_.debug("Parsed as DocumentSymbol (hierarchical format)", {log::F("symbol_count", tree->size())});
      // Warn about children with empty ranges, depth first.
      auto validate = [&](auto&& self, const ordered_json& list) -> void {
        for (const auto& s : list) {
          if (AllZero(s["range"])) {
            logger_.warn("Symbol has invalid zero range",
                         {log::F("name", s["name"].get<std::string>()), log::F("kind", s["kind"].get<int64_t>())});
          }
          // Recurses into children, so the first warning comes from the shallowest symbol in list
          // order.
          if (s.contains("children")) self(self, s["children"]);
        }
      };
      validate(validate, *tree);
      return tree;
    }
    logger_.debug("Parsed as DocumentSymbol but all ranges are zero - trying SymbolInformation format");
  }
  // Also reached when the hierarchical decoding failed or gave an empty list. Its error is
  // dropped, and only the flat decoding's error is reported.
  auto flat = records::List(*raw, records::SymbolInformation);
  if (!flat) return Fail(Wrap(flat.error(), "failed to parse document symbols result"));
  ordered_json out = ordered_json::array();
  // A null answer leaves `out` as an empty array, so this method returns [] rather than null for
  // it.
  if (flat->is_array()) {
    for (const auto& si : *flat) {
      ordered_json s = ordered_json::object();
      s["name"] = si["name"];
      s["kind"] = si["kind"];
      // The flat record has one range, so it serves as both range and selectionRange; the
      // location's uri is not carried over.
      s["range"] = si["location"]["range"];
      s["selectionRange"] = si["location"]["range"];
      out.push_back(std::move(s));
    }
  }
  logger_.debug("Parsed as SymbolInformation (flat format)", {log::F("symbol_count", out.size())});
  return out;
}

Result<ordered_json> SimpleClient::WorkspaceSymbols(const Context& ctx, const std::string& query) {
  logger_.info("Calling workspace/symbol", {log::F("language", language_), log::F("query", query)});
  // Workspace-wide, so no document is opened or closed around it.
  auto raw = sendRequest(ctx, "workspace/symbol", json{{"query", query}});
  if (!raw) return Fail(raw.error());
  auto list = records::List(*raw, records::SymbolInformation);
  if (!list) return Fail(Wrap(list.error(), "failed to parse workspace symbols result"));
  return list;
}

Result<ordered_json> SimpleClient::Diagnostics(const Context& ctx, const std::string& file, const Files& files) {
  // Cleared before opening, so a notification stored by an earlier call is never mistaken for this
  // one's.
  clearDiagnostics(file);
  if (auto st = openDocument(file, files); !st) return Fail(st.error());
  auto close = Defer([&] { (void)closeDocument(file); });
  logger_.info("Requesting diagnostics", {log::F("language", language_), log::F("file", file)});
  logger_.info("Waiting for diagnostics notification",
               {log::F("language", language_), log::F("file", file), log::F("timeout", timeouts_.diagnostics)});
  // The deadline bounds the whole wait. E.g. a 5 s diagnostics timeout with a 100 ms poll gives
  // about 50 polls.
  auto deadline = SteadyClock::now() + timeouts_.diagnostics;
  while (true) {
    // A true result from wait_for ends the call with the context's error instead of waiting
    // further.
    if (ctx.wait_for(timeouts_.diagnostics_poll)) return Fail(ctx.err());
    // Checked before the deadline test, so the store is read at least once after the first poll.
    if (auto d = storedDiagnostics(file)) {
      logger_.info("Diagnostics received",
                   {log::F("file", file), log::F("count", d->is_array() ? d->size() : size_t{0})});
      return *d;
    }
    // Running out of time is not an error: the call falls through and returns whatever is stored.
    if (SteadyClock::now() >= deadline) break;
  }
  // One last read after the deadline; with nothing stored the result is null JSON.
  ordered_json d = storedDiagnostics(file).value_or(ordered_json());
  logger_.info("Diagnostics timeout, returning current results",
               {log::F("file", file), log::F("count", d.is_array() ? d.size() : size_t{0})});
  return d;
}

Result<ordered_json> SimpleClient::Rename(const Context& ctx, const std::string& file, int64_t line, int64_t character,
                                          const std::string& new_name, const Files& files) {
  logger_.info("Calling textDocument/rename", {log::F("language", language_), log::F("file", file), log::F("line", line),
                                               log::F("character", character), log::F("newName", new_name)});
  auto raw = documentRequest(ctx, "textDocument/rename", file,
                             json{{"textDocument", TextDocument(file)},
                                  {"position", PositionJSON(line, character)},
                                  {"newName", new_name}},
                             files);
  if (!raw) return Fail(raw.error());
  // Rename yields one workspace edit, not a list.
  auto e = records::WorkspaceEdit(*raw);
  if (!e) return Fail(Wrap(e.error(), "failed to parse rename result"));
  return e;
}

Result<ordered_json> SimpleClient::CodeActions(const Context& ctx, const std::string& file, int64_t start_line,
                                               int64_t start_char, int64_t end_line, int64_t end_char,
                                               const Files& files) {
  logger_.info("Calling textDocument/codeAction",
               {log::F("language", language_), log::F("file", file), log::F("startLine", start_line),
                log::F("startChar", start_char), log::F("endLine", end_line), log::F("endChar", end_char)});
  auto raw = documentRequest(
      ctx, "textDocument/codeAction", file,
      json{{"textDocument", TextDocument(file)},
           {"range", {{"start", PositionJSON(start_line, start_char)}, {"end", PositionJSON(end_line, end_char)}}},
           {"context", {{"diagnostics", json::array()}}}},
      files);
  if (!raw) return Fail(raw.error());
  auto list = records::List(*raw, records::CodeAction);
  if (!list) return Fail(Wrap(list.error(), "failed to parse code actions result"));
  return list;
}

Result<ordered_json> SimpleClient::Formatting(const Context& ctx, const std::string& file, const Files& files) {
  logger_.info("Calling textDocument/formatting", {log::F("language", language_), log::F("file", file)});
  auto raw = documentRequest(ctx, "textDocument/formatting", file,
                             json{{"textDocument", TextDocument(file)},
                                  {"options", {{"tabSize", 4}, {"insertSpaces", true}}}},
                             files);
  if (!raw) return Fail(raw.error());
  auto list = records::List(*raw, records::TextEdit);
  if (!list) return Fail(Wrap(list.error(), "failed to parse formatting result"));
  return list;
}

Result<ordered_json> SimpleClient::PrepareCallHierarchy(const Context& ctx, const std::string& file, int64_t line,
                                                        int64_t character, const Files& files) {
  logger_.info("Calling textDocument/prepareCallHierarchy", {log::F("language", language_), log::F("file", file),
                                                             log::F("line", line), log::F("character", character)});
  auto raw = documentRequest(ctx, "textDocument/prepareCallHierarchy", file,
                             json{{"textDocument", TextDocument(file)}, {"position", PositionJSON(line, character)}},
                             files);
  if (!raw) return Fail(raw.error());
  // The decoded items are what IncomingCalls and OutgoingCalls take back as `item`.
  auto list = records::List(*raw, records::CallHierarchyItem);
  if (!list) return Fail(Wrap(list.error(), "failed to parse prepareCallHierarchy result"));
  return list;
}

namespace {
// Used only for the log line. An item without a string name logs as an empty name instead of
// failing the call.
std::string ItemName(const ordered_json& item) {
  auto it = item.find("name");
  return it != item.end() && it->is_string() ? it->get<std::string>() : "";
}
}  // namespace

Result<ordered_json> SimpleClient::IncomingCalls(const Context& ctx, const ordered_json& item) {
  return callsRequest(ctx, "callHierarchy/incomingCalls", "incomingCalls", item, records::IncomingCall);
}

Result<ordered_json> SimpleClient::OutgoingCalls(const Context& ctx, const ordered_json& item) {
  return callsRequest(ctx, "callHierarchy/outgoingCalls", "outgoingCalls", item, records::OutgoingCall);
}

// Sends no document open or close, since the item already names its document.
Result<ordered_json> SimpleClient::callsRequest(const Context& ctx, std::string_view method, std::string_view what,
                                                const ordered_json& item,
                                                Result<ordered_json> (*decode)(const json&)) {
  logger_.info(fmt::format("Calling {}", method), {log::F("language", language_), log::F("item", ItemName(item))});
  // The item goes back with its members in record order.
  auto raw = sendRawRequest(ctx, method, R"({"item":)" + jsonx::Marshal(item) + "}");
  if (!raw) return Fail(raw.error());
  // `decode` selects the incoming or outgoing record. A null answer stays null, and anything that
  // is not a list fails with the `what` name attached.
  auto list = records::List(*raw, decode);
  if (!list) return Fail(Wrap(list.error(), fmt::format("failed to parse {} result", what)));
  return list;
}

}  // namespace ferrow::lsp
