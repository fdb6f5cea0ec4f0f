/*
 * Decodes the JSON a language server returns into record objects whose members come out in a fixed
 * order, and converts between protocol positions (line, UTF-16 unit) and byte offsets in text. The
 * decoders nest: Range builds on Position, Location and Diagnostic on Range, WorkspaceEdit and
 * CodeAction on TextEdit, and List runs any decoder over an array. A null or missing value decodes
 * as the empty record, an empty string or zero. A value of the wrong kind fails the whole decode
 * with a mismatch error. Optional members are written only when their decoded value is not empty.
 */
#include "lsp/records.h"

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace ferrow::lsp::records {

namespace {

// The error names the JSON kind found and the expected type, e.g. a string where "uint32" is
// wanted.
Error Mismatch(const json& v, std::string_view type) {
  return Errorf("json: cannot unmarshal {} into Go value of type {}", jsonx::KindName(v), type);
}

// Every record decodes from an object; null gives the empty record.
Status ExpectObject(const json& v, std::string_view type) {
  if (v.is_object() || v.is_null()) return {};
  return Fail(Mismatch(v, type));
}

// Non-objects and missing keys both give the shared null, so lookups can be chained without checks
// and an absent member decodes as null does.
const json& Member(const json& v, std::string_view key) {
  static const json kNull;
  if (!v.is_object()) return kNull;
  const json* m = jsonx::Find(v, key);
  return m ? *m : kNull;
}

// Null gives the empty string; numbers, arrays and objects are refused rather than converted.
Result<std::string> Text(const json& v, std::string_view type) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return Fail(Mismatch(v, type));
  return v.get<std::string>();
}

// Null gives 0. Integers must lie in [lo, hi], and floats are taken only when whole and in range:
// 3.0 gives 3, while 3.5 or -1 for a "uint32" fails.
Result<int64_t> Integer(const json& v, std::string_view type, int64_t lo, int64_t hi) {
  if (v.is_null()) return 0;
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // An unsigned value above `hi` is refused here, before being read as int64_t, where a value
    // past the int64_t range could not keep its value.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(hi)) return Fail(Mismatch(v, type));
    int64_t n = v.get<int64_t>();
    if (n < lo || n > hi) return Fail(Mismatch(v, type));
    return n;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d >= static_cast<double>(lo) &&
        d <= static_cast<double>(hi)) {
      return static_cast<int64_t>(d);
    }
  }
  return Fail(Mismatch(v, type));
}

constexpr int64_t kU32 = std::numeric_limits<uint32_t>::max();
constexpr int64_t kIntMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kIntMin = std::numeric_limits<int64_t>::min();

// Evaluates a decoder once, returns its error from the enclosing function, or stores the value
// under `key`.
#define TRY_SET(out, key, expr)            \
  do {                                     \
    auto r_ = (expr);                      \
    if (!r_) return Fail(r_.error());      \
    (out)[key] = std::move(*r_);           \
  } while (0)

// What an optional member drops: null, "", [], {} and integer 0, so a severity of 0 is left out
// just like a missing one.
bool Empty(const ordered_json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         ((v.is_array() || v.is_object()) && v.empty()) ||
         (v.is_number_integer() && v.get<int64_t>() == 0);
}

// Sets `key` only when the decoded value is not empty.
#define TRY_SET_OPT(out, key, expr)                  \
  do {                                               \
    auto r_ = (expr);                                \
    if (!r_) return Fail(r_.error());                \
    if (!Empty(*r_)) (out)[key] = std::move(*r_);    \
  } while (0)

// Copies any value as it stands, for command arguments of unknown shape.
Result<ordered_json> Any(const json& v) { return ordered_json(v); }

Result<ordered_json> IntList(const json& v) {
  if (v.is_null()) return ordered_json();
  if (!v.is_array()) return Fail(Mismatch(v, "[]int"));
  ordered_json out = ordered_json::array();
  for (const json& e : v) {
    auto n = Integer(e, "int", kIntMin, kIntMax);
    if (!n) return Fail(n.error());
    out.push_back(*n);
  }
  return out;
}

// Any int64 is accepted as a kind; the value is not checked against a set of known kinds.
Result<ordered_json> Kind(const json& v) { return Integer(v, "lsp.SymbolKind", kIntMin, kIntMax).map([](int64_t n) { return ordered_json(n); }); }

}  // namespace

// Null stays null rather than becoming [], so an absent optional list is dropped by TRY_SET_OPT.
// The first element that fails fails the whole list.
Result<ordered_json> List(const json& v, Result<ordered_json> (*decode)(const json&)) {
  if (v.is_null()) return ordered_json();
  if (!v.is_array()) return Fail(Mismatch(v, "[]T"));
  ordered_json out = ordered_json::array();
  for (const json& e : v) {
    auto d = decode(e);
    if (!d) return Fail(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

// A null or missing uri leaves `out.uri` at its default; any other non-string is refused.
Result<PublishedDiagnostics> PublishDiagnosticsParams(const json& v) {
  if (auto st = ExpectObject(v, "publishDiagnosticsParams"); !st) return Fail(st.error());
  PublishedDiagnostics out;
  const json& uri = Member(v, "uri");
  if (!uri.is_string() && !uri.is_null()) return Failf("json: cannot unmarshal into Go struct field .uri of type string");
  if (uri.is_string()) out.uri = uri.get<std::string>();
  auto list = List(Member(v, "diagnostics"), Diagnostic);
  if (!list) return Fail(list.error());
  out.diagnostics = std::move(*list);
  return out;
}

// Both members are bounded to the uint32 range, and a missing one becomes 0: {"line":3} gives
// {"line":3,"character":0}.
Result<ordered_json> Position(const json& v) {
  if (auto st = ExpectObject(v, "lsp.Position"); !st) return Fail(st.error());
  ordered_json out = ordered_json::object();
  for (const char* k : {"line", "character"}) {
    auto n = Integer(Member(v, k), "uint32", 0, kU32);
    if (!n) return Fail(n.error());
    out[k] = *n;
  }
  return out;
}

Result<ordered_json> Range(const json& v) {
  if (auto st = ExpectObject(v, "lsp.Range"); !st) return Fail(st.error());
  ordered_json out = ordered_json::object();
  TRY_SET(out, "start", Position(Member(v, "start")));
  TRY_SET(out, "end", Position(Member(v, "end")));
  return out;
}

Result<ordered_json> Location(const json& v) {
  if (auto st = ExpectObject(v, "lsp.Location"); !st) return Fail(st.error());
  ordered_json out = ordered_json::object();
  // Treated as a location link only when "uri" is absent and "targetUri" is present; an object
  // with both is read as a plain location.
  if (Member(v, "uri").is_null() && !Member(v, "targetUri").is_null()) {
    // A location link: where it points, at the name's range when given.
    TRY_SET(out, "uri", Text(Member(v, "targetUri"), "string"));
    const json& sel = Member(v, "targetSelectionRange");
    TRY_SET(out, "range", Range(sel.is_null() ? Member(v, "targetRange") : sel));
    return out;
  }
  TRY_SET(out, "uri", Text(Member(v, "uri"), "string"));
  TRY_SET(out, "range", Range(Member(v, "range")));
  return out;
}

Result<ordered_json> Diagnostic(const json& v) {
  if (auto st = ExpectObject(v, "lsp.Diagnostic"); !st) return Fail(st.error());
  ordered_json out = ordered_json::object();
  TRY_SET(out, "range", Range(Member(v, "range")));
  TRY_SET_OPT(out, "severity", Integer(Member(v, "severity"), "lsp.DiagnosticSeverity", kIntMin, kIntMax)
                                   .map([](int64_t n) { return ordered_json(n); }));
  // The code is kept verbatim, whether the server sent a number or a string.
  if (!Member(v, "code").is_null()) out["code"] = ordered_json(Member(v, "code"));
  TRY_SET_OPT(out, "source", Text(Member(v, "source"), "string"));
  TRY_SET(out, "message", Text(Member(v, "message"), "string"));
  TRY_SET_OPT(out, "tags", IntList(Member(v, "tags")));
  return out;
}

Result<ordered_json> TextEdit(const json& v) {
  if (auto st = ExpectObject(v, "lsp.TextEdit"); !st) return Fail(st.error());
  ordered_json out = ordered_json::object();
  TRY_SET(out, "range", Range(Member(v, "range")));
  TRY_SET(out, "newText", Text(Member(v, "newText"), "string"));
  return out;
}

Result<ordered_json> WorkspaceEdit(const json& v) {
  if (auto st = ExpectObject(v, "lsp.WorkspaceEdit"); !st) return Fail(st.error());
  // Document URIs in sorted order, as a table of names is written.
  json changes = json::object();
  const json& ch = Member(v, "changes");
  if (!ch.is_null()) {
    // Each document's edits are validated here; a bad edit anywhere fails the whole WorkspaceEdit.
    if (!ch.is_object()) return Fail(Mismatch(ch, "map[string][]lsp.TextEdit"));
    for (auto it = ch.begin(); it != ch.end(); ++it) {
      auto edits = List(it.value(), TextEdit);
      if (!edits) return Fail(edits.error());
      changes[it.key()] = json(*edits);
    }
  }
  // Versioned document edits; file creations, renames and deletions carry no
  // text edits and are left out.
  const json& dc = Member(v, "documentChanges");
  if (!dc.is_null()) {
    if (!dc.is_array()) return Fail(Mismatch(dc, "[]lsp.TextDocumentEdit"));
    for (const json& e : dc) {
      if (!e.is_object() || Member(e, "textDocument").is_null()) continue;
      auto uri = Text(Member(Member(e, "textDocument"), "uri"), "string");
      if (!uri) return Fail(uri.error());
      auto edits = List(Member(e, "edits"), TextEdit);
      if (!edits) return Fail(edits.error());
      // A URI found in both "changes" and "documentChanges" gets its edits appended in that order,
      // after the ones already there.
      json& list = changes[*uri];
      if (!list.is_array()) list = json::array();
      // With "edits" missing, List gives null: nothing is appended, but the URI still ends up with
      // an empty list.
      if (edits->is_array()) {
        for (auto& ed : *edits) list.push_back(json(ed));
      }
    }
  }
  ordered_json out = ordered_json::object();
  // With no edits found, the result is {} with no "changes" member at all.
  if (!changes.empty()) {
    ordered_json c = ordered_json::object();
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      // Back to record order inside each edit.
      auto edits = List(it.value(), TextEdit);
      if (!edits) return Fail(edits.error());
      c[it.key()] = std::move(*edits);
    }
    out["changes"] = std::move(c);
  }
  return out;
}

Result<ordered_json> HoverResult(const json& v) {
  if (auto st = ExpectObject(v, "lsp.HoverResult"); !st) return Fail(st.error());
  ordered_json out = ordered_json::object();
  out["contents"] = ordered_json(Member(v, "contents"));
  // A range is written only when the server sent one; a hover without one has just "contents".
  if (!Member(v, "range").is_null()) TRY_SET(out, "range", Range(Member(v, "range")));
  return out;
}

namespace {
Result<ordered_json> Command(const json& v) {
  if (auto st = ExpectObject(v, "lsp.Command"); !st) return Fail(st.error());
  ordered_json out = ordered_json::object();
  TRY_SET(out, "title", Text(Member(v, "title"), "string"));
  TRY_SET(out, "command", Text(Member(v, "command"), "string"));
  TRY_SET_OPT(out, "arguments", List(Member(v, "arguments"), Any));
  return out;
}
}  // namespace

Result<ordered_json> CodeAction(const json& v) {
  if (auto st = ExpectObject(v, "lsp.CodeAction"); !st) return Fail(st.error());
  ordered_json out = ordered_json::object();
  TRY_SET(out, "title", Text(Member(v, "title"), "string"));
  TRY_SET_OPT(out, "kind", Text(Member(v, "kind"), "string"));
  TRY_SET_OPT(out, "diagnostics", List(Member(v, "diagnostics"), Diagnostic));
  // The edit and the command are decoded only when present, so an action may carry either, both or
  // neither.
  if (!Member(v, "edit").is_null()) TRY_SET(out, "edit", WorkspaceEdit(Member(v, "edit")));
  if (!Member(v, "command").is_null()) TRY_SET(out, "command", Command(Member(v, "command")));
  return out;
}

Result<ordered_json> SymbolInformation(const json& v) {
  if (auto st = ExpectObject(v, "lsp.SymbolInformation"); !st) return Fail(st.error());
  ordered_json out = ordered_json::object();
  TRY_SET(out, "name", Text(Member(v, "name"), "string"));
  TRY_SET(out, "kind", Kind(Member(v, "kind")));
  TRY_SET(out, "location", Location(Member(v, "location")));
  TRY_SET_OPT(out, "containerName", Text(Member(v, "containerName"), "string"));
  return out;
}

Result<ordered_json> DocumentSymbol(const json& v) {
  if (auto st = ExpectObject(v, "lsp.DocumentSymbol"); !st) return Fail(st.error());
  ordered_json out = ordered_json::object();
  TRY_SET(out, "name", Text(Member(v, "name"), "string"));
  TRY_SET_OPT(out, "detail", Text(Member(v, "detail"), "string"));
  TRY_SET(out, "kind", Kind(Member(v, "kind")));
  TRY_SET(out, "range", Range(Member(v, "range")));
  TRY_SET(out, "selectionRange", Range(Member(v, "selectionRange")));
  // Children decode through this same function, so nesting depth follows the server's tree.
  TRY_SET_OPT(out, "children", List(Member(v, "children"), DocumentSymbol));
  return out;
}

Result<ordered_json> CallHierarchyItem(const json& v) {
  if (auto st = ExpectObject(v, "lsp.CallHierarchyItem"); !st) return Fail(st.error());
  ordered_json out = ordered_json::object();
  TRY_SET(out, "name", Text(Member(v, "name"), "string"));
  TRY_SET(out, "kind", Kind(Member(v, "kind")));
  TRY_SET_OPT(out, "detail", Text(Member(v, "detail"), "string"));
  TRY_SET(out, "uri", Text(Member(v, "uri"), "string"));
  TRY_SET(out, "range", Range(Member(v, "range")));
  TRY_SET(out, "selectionRange", Range(Member(v, "selectionRange")));
  return out;
}

Result<ordered_json> IncomingCall(const json& v) {
  if (auto st = ExpectObject(v, "lsp.CallHierarchyIncomingCall"); !st) return Fail(st.error());
  ordered_json out = ordered_json::object();
  TRY_SET(out, "from", CallHierarchyItem(Member(v, "from")));
  TRY_SET(out, "fromRanges", List(Member(v, "fromRanges"), Range));
  return out;
}

Result<ordered_json> OutgoingCall(const json& v) {
  if (auto st = ExpectObject(v, "lsp.CallHierarchyOutgoingCall"); !st) return Fail(st.error());
  ordered_json out = ordered_json::object();
  TRY_SET(out, "to", CallHierarchyItem(Member(v, "to")));
  TRY_SET(out, "fromRanges", List(Member(v, "fromRanges"), Range));
  return out;
}

}  // namespace ferrow::lsp::records

namespace ferrow::lsp {

// Stops before the first character that would pass `units`, so a position inside a surrogate pair
// lands before that character. For "a😀b", 2 units give byte 1 and 3 units give byte 5. A
// zero-length decode still advances one byte, so the loop always ends, and a count past the line
// gives the line's length.
size_t Utf16ToByteOffset(std::string_view line, int64_t units) {
  size_t i = 0;
  for (int64_t seen = 0; i < line.size();) {
    char32_t r = 0;
    size_t n = text::DecodeRune(line, i, &r);
    int64_t w = r >= 0x10000 ? 2 : 1;
    if (seen + w > units) break;
    seen += w;
    i += n == 0 ? 1 : n;
  }
  return i;
}

// Counts two units for each code point at or above 0x10000 and one for every other, e.g. "a😀b" is
// 4 units.
int64_t Utf16Length(std::string_view s) {
  int64_t units = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = text::DecodeRune(s, i, &r);
    units += r >= 0x10000 ? 2 : 1;
    i += n == 0 ? 1 : n;
  }
  return units;
}

// A line ends at the first '\r' or '\n', and "\r\n" counts as one terminator. For "a\r\nb" from 0:
// end 1, next 3. The last line has next npos.
LineSpan LineAt(std::string_view content, size_t start) {
  size_t end = std::min(content.find_first_of("\r\n", start), content.size());
  if (end == content.size()) return {end, std::string_view::npos};
  size_t next = end + 1;
  if (content[end] == '\r' && next < content.size() && content[next] == '\n') ++next;
  return {end, next};
}

// Empty content is one line; a trailing terminator starts one more, so "a\n" has 2 lines.
int64_t LineCount(std::string_view content) {
  int64_t n = 1;
  for (size_t at = 0; (at = LineAt(content, at).next) != std::string_view::npos;) ++n;
  return n;
}

// An index past the last line gives npos.
size_t LineStart(std::string_view content, int64_t index) {
  size_t at = 0;
  for (int64_t i = 0; i < index && at != std::string_view::npos; ++i) at = LineAt(content, at).next;
  return at;
}

std::pair<int64_t, int64_t> PositionAt(std::string_view content, size_t offset) {
  offset = std::min(offset, content.size());
  int64_t line = 0;
  size_t start = 0;
  // A line is passed only when its terminator ends at or before `offset`, so an offset on a
  // terminator byte stays on that line: in "ab\ncd", offset 2 gives (0, 2) and offset 4 gives (1,
  // 1).
  for (LineSpan l = LineAt(content, 0); l.next != std::string_view::npos && l.next <= offset; l = LineAt(content, start)) {
    start = l.next;
    ++line;
  }
  return {line, Utf16Length(content.substr(start, offset - start))};
}

}  // namespace ferrow::lsp
