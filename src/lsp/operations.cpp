// The operations of the pool that the lsp skill calls: find the file's
// language and server, ask it, hand the answer back.

#include <algorithm>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "lsp/manager.h"
#include "lsp/records.h"
#include "base/edit_lock.h"

namespace ferrow::lsp {

Result<ordered_json> Manager::run(const Context& ctx, std::string_view op, const std::string& file,
                                  std::initializer_list<log::Field> fields, DetectFailure how, bool log_detected,
                                  bool count_on_success,
                                  const std::function<Result<ordered_json>(SimpleClient&, const Files&)>& call) {
  logger_.info(fmt::format("{} called", op), fields);
  auto language = DetectLanguage(file);
  if (!language) {
    logger_.error(how == DetectFailure::kPlain ? "Failed to detect language" : "Could not detect language",
                  {log::F("file", file), log::F("error", language.error())});
    if (how != DetectFailure::kWrapped) return Fail(language.error());
    return Fail(Wrap(language.error(), fmt::format("could not detect language for file: {}", file)));
  }
  if (log_detected) logger_.info("Language detected", {log::F("language", *language)});
  auto client = GetOrCreateClient(ctx, *language, file);
  if (!client) {
    logger_.error("Failed to get/create client", {log::F("language", *language), log::F("error", client.error())});
    return Fail(client.error());
  }
  logger_.info(fmt::format("Calling client.{}", op), {log::F("language", *language)});
  auto res = call(**client, FilesFor(ctx));
  if (!res) {
    logger_.error(fmt::format("{} failed", op), {log::F("error", res.error())});
    return Fail(res.error());
  }
  if (count_on_success) {
    logger_.info(fmt::format("{} succeeded", op), {log::F("count", res->is_array() ? res->size() : size_t{0})});
  } else {
    logger_.info(fmt::format("{} succeeded", op));
  }
  return res;
}

using log::F;

Result<ordered_json> Manager::GotoDefinition(const Context& ctx, const std::string& file, int64_t line,
                                             int64_t character) {
  return run(ctx, "GotoDefinition", file, {F("file", file), F("line", line), F("character", character)},
             DetectFailure::kPlain, true, false,
             [&](SimpleClient& c, const Files& f) { return c.GotoDefinition(ctx, file, line, character, f); });
}

Result<ordered_json> Manager::FindReferences(const Context& ctx, const std::string& file, int64_t line,
                                             int64_t character, bool include_declaration) {
  return run(ctx, "FindReferences", file,
             {F("file", file), F("line", line), F("character", character), F("includeDeclaration", include_declaration)},
             DetectFailure::kPlain, true, false,
             [&](SimpleClient& c, const Files& f) {
               return c.FindReferences(ctx, file, line, character, include_declaration, f);
             });
}

Result<ordered_json> Manager::Hover(const Context& ctx, const std::string& file, int64_t line, int64_t character) {
  return run(ctx, "Hover", file, {F("file", file), F("line", line), F("character", character)}, DetectFailure::kPlain,
             true, false, [&](SimpleClient& c, const Files& f) { return c.Hover(ctx, file, line, character, f); });
}

Result<ordered_json> Manager::DocumentSymbols(const Context& ctx, const std::string& file) {
  return run(ctx, "DocumentSymbols", file, {F("file", file)}, DetectFailure::kWrapped, true, false,
             [&](SimpleClient& c, const Files& f) { return c.DocumentSymbols(ctx, file, f); });
}

Result<ordered_json> Manager::Diagnostics(const Context& ctx, const std::string& file) {
  return run(ctx, "Diagnostics", file, {F("file", file)}, DetectFailure::kPlainCould, false, true,
             [&](SimpleClient& c, const Files& f) { return c.Diagnostics(ctx, file, f); });
}

Result<ordered_json> Manager::WorkspaceSymbols(const Context& ctx, const std::string& query,
                                               const std::string& language) {
  logger_.info("WorkspaceSymbols called", {F("query", query), F("language", language)});
  // As for a file directly inside the project root.
  auto client = GetOrCreateClient(ctx, language, path::Join(root_, "__workspace__"));
  if (!client) {
    logger_.error("Failed to get/create client", {F("language", language), F("error", client.error())});
    return Fail(client.error());
  }
  logger_.info("Calling client.WorkspaceSymbols", {F("language", language)});
  auto res = (*client)->WorkspaceSymbols(ctx, query);
  if (!res) {
    logger_.error("WorkspaceSymbols failed", {F("error", res.error())});
    return Fail(res.error());
  }
  logger_.info("WorkspaceSymbols succeeded", {F("count", res->is_array() ? res->size() : size_t{0})});
  return res;
}

Result<ordered_json> Manager::Rename(const Context& ctx, const std::string& file, int64_t line, int64_t character,
                                     const std::string& new_name) {
  return run(ctx, "Rename", file,
             {F("file", file), F("line", line), F("character", character), F("newName", new_name)},
             DetectFailure::kWrapped, true, false,
             [&](SimpleClient& c, const Files& f) { return c.Rename(ctx, file, line, character, new_name, f); });
}

Result<ordered_json> Manager::CodeActions(const Context& ctx, const std::string& file, int64_t start_line,
                                          int64_t start_char, int64_t end_line, int64_t end_char) {
  return run(ctx, "CodeActions", file,
             {F("file", file), F("startLine", start_line), F("startChar", start_char), F("endLine", end_line),
              F("endChar", end_char)},
             DetectFailure::kWrapped, true, true,
             [&](SimpleClient& c, const Files& f) {
               return c.CodeActions(ctx, file, start_line, start_char, end_line, end_char, f);
             });
}

Result<ordered_json> Manager::TypeDefinition(const Context& ctx, const std::string& file, int64_t line,
                                             int64_t character) {
  return run(ctx, "TypeDefinition", file, {F("file", file), F("line", line), F("character", character)},
             DetectFailure::kWrapped, true, false,
             [&](SimpleClient& c, const Files& f) { return c.TypeDefinition(ctx, file, line, character, f); });
}

Result<ordered_json> Manager::Implementation(const Context& ctx, const std::string& file, int64_t line,
                                             int64_t character) {
  return run(ctx, "Implementation", file, {F("file", file), F("line", line), F("character", character)},
             DetectFailure::kWrapped, true, false,
             [&](SimpleClient& c, const Files& f) { return c.Implementation(ctx, file, line, character, f); });
}

namespace {

int64_t Num(const ordered_json& edit, const char* end, const char* key) {
  return edit["range"][end][key].get<int64_t>();
}

}  // namespace

std::string ApplyTextEdits(std::string_view content, const ordered_json& edits, const log::Logger& logger) {
  std::vector<std::string> lines;
  for (std::string_view l : text::Split(content, '\n')) lines.emplace_back(l);
  std::vector<const ordered_json*> order;
  if (edits.is_array()) {
    for (const auto& e : edits) order.push_back(&e);
  }
  std::stable_sort(order.begin(), order.end(), [](const ordered_json* a, const ordered_json* b) {
    int64_t al = Num(*a, "end", "line"), bl = Num(*b, "end", "line");
    if (al != bl) return al > bl;
    return Num(*a, "end", "character") > Num(*b, "end", "character");
  });
  for (const ordered_json* e : order) {
    int64_t sl = Num(*e, "start", "line"), el = Num(*e, "end", "line");
    int64_t total = static_cast<int64_t>(lines.size());
    if (sl >= total || el >= total || sl < 0 || el < 0) {
      logger.warn("Edit range out of bounds", {F("startLine", sl), F("endLine", el), F("total_lines", total)});
      continue;
    }
    const std::string& new_text = (*e)["newText"].get_ref<const std::string&>();
    size_t sc = Utf16ToByteOffset(lines[sl], Num(*e, "start", "character"));
    size_t ec = Utf16ToByteOffset(lines[el], Num(*e, "end", "character"));
    if (sl == el) {
      // A start after the end cuts nothing: the text goes in at the start.
      ec = std::max(ec, sc);
      std::string& l = lines[sl];
      l = l.substr(0, sc) + new_text + l.substr(ec);
      continue;
    }
    if (sl > el) {
      // A reversed range spanning lines: insert at the start, cut nothing.
      std::string& l = lines[sl];
      l = l.substr(0, sc) + new_text + l.substr(sc);
      continue;
    }
    std::string joined = lines[sl].substr(0, sc) + new_text + lines[el].substr(ec);
    std::vector<std::string> pieces;
    for (std::string_view p : text::Split(joined, '\n')) pieces.emplace_back(p);
    lines.erase(lines.begin() + sl, lines.begin() + el + 1);
    lines.insert(lines.begin() + sl, pieces.begin(), pieces.end());
  }
  return text::Join(lines, "\n");
}

Result<ordered_json> Manager::Formatting(const Context& ctx, const std::string& file) {
  logger_.info("Formatting called", {F("file", file)});
  auto language = DetectLanguage(file);
  if (!language) {
    logger_.error("Could not detect language", {F("file", file), F("error", language.error())});
    return Fail(Wrap(language.error(), fmt::format("could not detect language for file: {}", file)));
  }
  logger_.info("Language detected", {F("language", *language)});
  auto client = GetOrCreateClient(ctx, *language, file);
  if (!client) {
    logger_.error("Failed to get/create client", {F("language", *language), F("error", client.error())});
    return Fail(client.error());
  }
  // What the server formats: the edits are applied only to this very text.
  // Read and written in the request's mission view, as the file skills do.
  const Files files = FilesFor(ctx);
  auto before = files.ReadDocument(file);
  if (!before) {
    logger_.error("Failed to read file for formatting", {F("file", file), F("error", before.error())});
    return Fail(Wrap(before.error(), "failed to read file"));
  }
  // No lock across the server's answer: a slow or hung server must not
  // stall every other edit.
  logger_.info("Calling client.Formatting", {F("language", *language)});
  auto edits = (*client)->Formatting(ctx, file, files);
  if (!edits) {
    logger_.error("Formatting failed", {F("error", edits.error())});
    return Fail(edits.error());
  }
  size_t count = edits->is_array() ? edits->size() : 0;
  logger_.info("Formatting succeeded", {F("edit_count", count)});
  if (count == 0) {
    ordered_json out = ordered_json::object();
    out["edits"] = 0;
    out["file"] = file;
    out["formatted"] = false;
    out["message"] = "File already formatted";
    return out;
  }
  {
    // Only the read-modify-write holds the edit lock that patch and
    // search_replace take, so none of them interleaves with it.
    std::lock_guard edit_lock(fileEditMutex);
    auto content = files.ReadDocument(file);
    if (!content) {
      logger_.error("Failed to read file for formatting", {F("file", file), F("error", content.error())});
      return Fail(Wrap(content.error(), "failed to read file"));
    }
    if (*content != *before) {
      logger_.warn("File changed while it was being formatted", {F("file", file)});
      return Failf("file changed while it was being formatted, nothing written: {}", file);
    }
    std::string formatted = ApplyTextEdits(*content, *edits, logger_);
    // In place, as the other edits write: a link stays a link to the file
    // it names, hard links stay one file, the mode and owner stay, and a
    // failed write leaves the old content.
    if (auto st = files.Rewrite(file, {formatted}, 0644); !st) {
      logger_.error("Failed to write formatted file", {F("file", file), F("error", st.error())});
      return Fail(Wrap(st.error(), "failed to write file"));
    }
  }
  logger_.info("File formatted and written", {F("file", file), F("edits", count)});
  ordered_json out = ordered_json::object();
  out["edits"] = count;
  out["file"] = file;
  out["formatted"] = true;
  return out;
}

Result<ordered_json> Manager::CallHierarchy(const Context& ctx, const std::string& file, int64_t line,
                                            int64_t character, const std::string& direction) {
  logger_.info("CallHierarchy called",
               {F("file", file), F("line", line), F("character", character), F("direction", direction)});
  if (direction != "incoming" && direction != "outgoing") {
    return Failf("invalid direction: {} (must be 'incoming' or 'outgoing')", direction);
  }
  auto language = DetectLanguage(file);
  if (!language) return Fail(language.error());
  auto client = GetOrCreateClient(ctx, *language, file);
  if (!client) return Fail(client.error());
  auto items = (*client)->PrepareCallHierarchy(ctx, file, line, character);
  if (!items) return Fail(Wrap(items.error(), "failed to prepare call hierarchy"));
  if (!items->is_array() || items->empty()) return ordered_json::array();
  const ordered_json& item = (*items)[0];
  if (direction == "incoming") {
    auto calls = (*client)->IncomingCalls(ctx, item);
    if (!calls) return Fail(Wrap(calls.error(), "failed to get incoming calls"));
    return calls;
  }
  auto calls = (*client)->OutgoingCalls(ctx, item);
  if (!calls) return Fail(Wrap(calls.error(), "failed to get outgoing calls"));
  return calls;
}

}  // namespace ferrow::lsp
