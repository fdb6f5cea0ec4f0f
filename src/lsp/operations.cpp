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

// One edit as applied: its range in UTF-16 positions (a reversed range
// becomes an insertion at its start), then in byte offsets of the content.
struct PlannedEdit {
  int64_t start_line = 0, start_char = 0, end_line = 0, end_char = 0;
  std::string_view text;
  size_t start = 0, end = 0;
};

std::optional<int64_t> Num(const ordered_json& edit, const char* end, const char* key) {
  auto r = edit.find("range");
  if (r == edit.end() || !r->is_object()) return std::nullopt;
  auto p = r->find(end);
  if (p == r->end() || !p->is_object()) return std::nullopt;
  auto v = p->find(key);
  if (v == p->end() || !v->is_number_integer()) return std::nullopt;
  return v->get<int64_t>();
}

// Byte offsets for the positions of `plan`, all found in one walk over the
// content: positions are visited in file order and each line is walked at
// most once, so the work is linear in the content and the edits however
// the edits are spread (thousands on one long line included). A position's
// character is clamped to its line's text, before the line's terminator
// whichever it is, and never falls inside a character, exactly as
// Utf16ToByteOffset places it.
void PlaceEdits(std::string_view content, std::vector<PlannedEdit>& plan) {
  struct Point {
    int64_t line, units;
    size_t* out;
  };
  std::vector<Point> points;
  points.reserve(plan.size() * 2);
  for (auto& e : plan) {
    points.push_back({e.start_line, e.start_char, &e.start});
    points.push_back({e.end_line, e.end_char, &e.end});
  }
  std::sort(points.begin(), points.end(),
            [](const Point& a, const Point& b) { return std::tie(a.line, a.units) < std::tie(b.line, b.units); });
  int64_t line = 0;
  size_t line_start = 0;
  LineSpan span = LineAt(content, 0);
  size_t at = 0;       // bytes into the line
  int64_t units = 0;   // UTF-16 units before `at`
  for (const Point& p : points) {
    while (line < p.line) {  // every line asked for exists
      line_start = span.next;
      span = LineAt(content, line_start);
      ++line;
      at = 0;
      units = 0;
    }
    const size_t line_end = span.end;
    std::string_view l = content.substr(line_start, line_end - line_start);
    while (at < l.size()) {
      char32_t r = 0;
      size_t n = text::DecodeRune(l, at, &r);
      int64_t w = r >= 0x10000 ? 2 : 1;
      if (units + w > p.units) break;
      units += w;
      at += n == 0 ? 1 : n;
    }
    *p.out = line_start + at;
  }
}

}  // namespace

Result<std::vector<std::string_view>> TextEditParts(std::string_view content, const ordered_json& edits,
                                                    const log::Logger& logger) {
  const int64_t total = LineCount(content);
  static const ordered_json kNone = ordered_json::array();
  const ordered_json& list = edits.is_array() ? edits : kNone;
  std::vector<PlannedEdit> plan;
  plan.reserve(list.size());
  for (const auto& e : list) {
    auto sl = Num(e, "start", "line"), sc = Num(e, "start", "character");
    auto el = Num(e, "end", "line"), ec = Num(e, "end", "character");
    auto text = e.is_object() ? e.find("newText") : e.end();
    if (!sl || !sc || !el || !ec || text == e.end() || !text->is_string()) {
      logger.warn("Malformed edit skipped", {F("edit", jsonx::Marshal(e).substr(0, 256))});
      continue;
    }
    if (*sl >= total || *el >= total || *sl < 0 || *el < 0) {
      logger.warn("Edit range out of bounds", {F("startLine", *sl), F("endLine", *el), F("total_lines", total)});
      continue;
    }
    PlannedEdit p{*sl, *sc, *el, *ec, text->get_ref<const std::string&>()};
    // A start after the end cuts nothing: the text goes in at the start.
    if (std::tie(p.start_line, p.start_char) > std::tie(p.end_line, p.end_char)) {
      p.end_line = p.start_line;
      p.end_char = p.start_char;
    }
    plan.push_back(p);
  }
  PlaceEdits(content, plan);
  for (auto& p : plan) p.end = std::max(p.end, p.start);
  // Every range is a range of the content as it stands; insertions at one
  // place go in in the order given (the sort is stable).
  std::stable_sort(plan.begin(), plan.end(), [](const PlannedEdit& a, const PlannedEdit& b) {
    return std::tie(a.start, a.end) < std::tie(b.start, b.end);
  });
  std::vector<std::string_view> parts;
  parts.reserve(plan.size() * 2 + 1);
  size_t done = 0;
  for (const PlannedEdit& p : plan) {
    if (p.start < done) {
      return Failf("the edits overlap: line {} character {} lies inside the edit before it", p.start_line,
                   p.start_char);
    }
    parts.push_back(content.substr(done, p.start - done));
    parts.push_back(p.text);
    done = p.end;
  }
  parts.push_back(content.substr(done));
  return parts;
}

Result<std::string> ApplyTextEdits(std::string_view content, const ordered_json& edits, const log::Logger& logger) {
  auto parts = TextEditParts(content, edits, logger);
  if (!parts) return Fail(parts.error());
  std::string out;
  size_t size = 0;
  for (auto p : *parts) size += p.size();
  out.reserve(size);
  for (auto p : *parts) out.append(p);
  return out;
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
    // Only the read-modify-write holds the file's edit lock, the one that
    // patch and search_replace take for it, so none of them interleaves
    // with it; edits of other files go on.
    FileEditLock edit_lock(EditLockKeys(file, files.Stat(file)));
    auto content = files.ReadDocument(file);
    if (!content) {
      logger_.error("Failed to read file for formatting", {F("file", file), F("error", content.error())});
      return Fail(Wrap(content.error(), "failed to read file"));
    }
    if (*content != *before) {
      logger_.warn("File changed while it was being formatted", {F("file", file)});
      return Failf("file changed while it was being formatted, nothing written: {}", file);
    }
    if (opts_.while_applying) opts_.while_applying(file);
    // The edits applied in one pass: the pieces of the old text and the
    // new texts, written out as they stand.
    auto formatted = TextEditParts(*content, *edits, logger_);
    if (!formatted) {
      logger_.error("Formatting edits refused, nothing written", {F("file", file), F("error", formatted.error())});
      return Fail(formatted.error());
    }
    // In place, as the other edits write: a link stays a link to the file
    // it names, hard links stay one file, the mode and owner stay, and a
    // failed write leaves the old content.
    if (auto st = files.Rewrite(file, *formatted, 0644); !st) {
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
  auto items = (*client)->PrepareCallHierarchy(ctx, file, line, character, FilesFor(ctx));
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
