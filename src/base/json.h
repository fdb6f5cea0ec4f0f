#pragma once
// JSON as peers read it. `json` (sorted keys) for maps, `ordered_json` for
// records whose fields keep their declaration order.
//
// The writer escapes '<', '>', '&', U+2028 and U+2029 as \u003c, \u003e,
// \u0026, \u2028, \u2029, replaces invalid UTF-8 with U+FFFD and never throws.
// The reader repairs invalid UTF-8 the same way and refuses nesting deeper
// than `kMaxDepth` before parsing, so a hostile payload cannot exhaust the stack.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace ferrow {
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
}  // namespace ferrow

namespace ferrow::jsonx {

inline constexpr size_t kMaxDepth = 10000;

void Append(std::string& out, const json& v);
void Append(std::string& out, const ordered_json& v);
std::string Marshal(const json& v);
std::string Marshal(const ordered_json& v);
// The same with each element on a line of its own, indented by `indent` per
// level, and a space after each key's colon; empty lists and objects stay
// "[]" and "{}".
std::string MarshalIndent(const json& v, std::string_view indent = "  ");
std::string MarshalIndent(const ordered_json& v, std::string_view indent = "  ");
// MarshalIndent for an answer that must stay within `max_bytes`: none once
// the text would hold more (the writing stops there, so a value whose
// indentation multiplies its size costs no more than the bound).
std::optional<std::string> MarshalIndentWithin(const ordered_json& v, size_t max_bytes,
                                               std::string_view indent = "  ");
// A JSON string literal for `s`, with the escapes above.
void AppendString(std::string& out, std::string_view s);

Result<json> Parse(std::string_view text, size_t max_depth = kMaxDepth);
Result<ordered_json> ParseOrdered(std::string_view text, size_t max_depth = kMaxDepth);

// The name of a value's kind in the decoder's words ("string", "number", "object"...).
std::string KindName(const json& v);

// Lookups that never throw.
const json* Find(const json& obj, std::string_view key);
// The text under `key`, or null when absent or not a text.
const std::string* FindString(const json& obj, std::string_view key);

}  // namespace ferrow::jsonx
