#pragma once
// Decoding of the protocol's records from a server's answers into the
// members this client keeps, in their declaration order (the lsp skill
// encodes them for the platform as they stand).
//
// Members that are not kept are dropped; a kept member of the wrong JSON
// kind fails the decoding with an error naming it. Optional members are left
// out when empty. Location links (targetUri/targetSelectionRange) decode as
// locations, and workspace edits given as `documentChanges` decode into
// `changes`, so that servers answering in either form are read.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace ferrow::lsp::records {

Result<ordered_json> Position(const json& v);
Result<ordered_json> Range(const json& v);
Result<ordered_json> Location(const json& v);
Result<ordered_json> Diagnostic(const json& v);
Result<ordered_json> TextEdit(const json& v);
Result<ordered_json> WorkspaceEdit(const json& v);
Result<ordered_json> HoverResult(const json& v);
Result<ordered_json> CodeAction(const json& v);
Result<ordered_json> SymbolInformation(const json& v);
Result<ordered_json> DocumentSymbol(const json& v);
Result<ordered_json> CallHierarchyItem(const json& v);
Result<ordered_json> IncomingCall(const json& v);
Result<ordered_json> OutgoingCall(const json& v);

// A list of `decode`d elements; null stays null (an absent list); anything
// that is not a list fails.
Result<ordered_json> List(const json& v, Result<ordered_json> (*decode)(const json&));

// The parameters of a "textDocument/publishDiagnostics" notification.
struct PublishedDiagnostics {
  std::string uri;
  ordered_json diagnostics;  // a list of `Diagnostic`s; null when absent
};
Result<PublishedDiagnostics> PublishDiagnosticsParams(const json& v);

}  // namespace ferrow::lsp::records

namespace ferrow::lsp {

// Positions count characters in UTF-16 code units (the protocol's default,
// and the only encoding this client offers).
// The byte offset of `units` code units into `line`, clamped to its end and
// never inside a character.
size_t Utf16ToByteOffset(std::string_view line, int64_t units);
// The number of code units in `text`.
int64_t Utf16Length(std::string_view text);

// Lines as the protocol counts them: a line ends before its terminator,
// "\n", "\r\n" or a lone "\r", so a position past its end is clamped to
// the end of its text, never between a "\r" and its "\n".
struct LineSpan {
  size_t end;   // where the line's text ends (its terminator begins)
  size_t next;  // where the next line begins; npos after the last line
};
LineSpan LineAt(std::string_view content, size_t start);
// The number of lines: one more than the number of terminators.
int64_t LineCount(std::string_view content);
// Where line `index` (zero-based) begins, or npos past the last line.
size_t LineStart(std::string_view content, int64_t index);
// The line and character (UTF-16 units) of byte `offset`.
std::pair<int64_t, int64_t> PositionAt(std::string_view content, size_t offset);

}  // namespace ferrow::lsp
