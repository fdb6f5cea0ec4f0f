/*
 * Turns nlohmann values into JSON text with its own escaping, optional indentation and an optional
 * byte cap, and parses text after a depth prescan and UTF-8 repair. AppendValue recurses through a
 * value and sends every key and string through AppendString; the Marshal, MarshalIndent and
 * MarshalIndentWithin entry points differ only in the indent and limit they pass. Parse and
 * ParseOrdered share ParseImpl, which runs DepthWithin first, then sanitizes, then lets the
 * library parse and turns its exceptions into kInvalidArgument errors. Find and FindString look up
 * members without throwing.
 */
#include "base/json.h"

#include "base/gotext.h"
#include "base/text.h"

namespace ferrow::jsonx {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Breaks the line before an element and indents it `level` steps; nothing
// for compact output (`indent` null).
void NewLine(std::string& out, const std::string_view* indent, size_t level) {
  // A null indent means compact output, so no line breaks or indentation are written at all.
  if (indent == nullptr) return;
  out.push_back('\n');
  for (size_t i = 0; i < level; ++i) out.append(*indent);
}

// Writes `v`; false (and the writing stops) once `out` holds more than
// `limit` bytes.
template <class J>
bool AppendValue(std::string& out, const J& v, const std::string_view* indent = nullptr, size_t level = 0,
                 size_t limit = SIZE_MAX) {
  using T = nlohmann::detail::value_t;
  // The limit is checked after each scalar and after each closing bracket, so the text overshoots
  // by at most one piece. With limit 5, compact [1,2,3] gives "[1" (2 bytes), then ",2" (4), then
  // ",3" (6 > 5), and the call returns false.
  switch (v.type()) {
    case T::null:
    // A discarded value (the library's marker for a rejected parse) is written as null, like a
    // real null.
    case T::discarded:
      out += "null";
      return out.size() <= limit;
    case T::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return out.size() <= limit;
    case T::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return out.size() <= limit;
    case T::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return out.size() <= limit;
    case T::number_float:
      gotext::AppendJSONFloat(out, v.template get<double>());
      return out.size() <= limit;
    case T::string:
      AppendString(out, v.template get_ref<const std::string&>());
      return out.size() <= limit;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        NewLine(out, indent, level + 1);
        // A false result propagates up at once without closing any bracket; the half-written text
        // is only useful to callers that drop it, as MarshalIndentWithin does.
        if (!AppendValue(out, e, indent, level + 1, limit)) return false;
      }
      // An empty container gets no line break, so it stays "[]" or "{}" even when indented.
      if (!first) NewLine(out, indent, level);
      out.push_back(']');
      return out.size() <= limit;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        NewLine(out, indent, level + 1);
        // Keys go through the same escaping as string values.
        AppendString(out, it.key());
        out.push_back(':');
        if (indent != nullptr) out.push_back(' ');
        if (!AppendValue(out, it.value(), indent, level + 1, limit)) return false;
      }
      if (!first) NewLine(out, indent, level);
      out.push_back('}');
      return out.size() <= limit;
    }
    // Binary values have no JSON form and are written as null.
    case T::binary:
      out += "null";
      return out.size() <= limit;
  }
  return out.size() <= limit;
}

// Depth of the deepest nesting, scanning outside string literals only.
bool DepthWithin(std::string_view s, size_t max_depth) {
  size_t depth = 0;
  bool in_str = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_str) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_str = false;
      }
      continue;
    }
    if (c == '"') {
      in_str = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return true;
}

std::string ParseErrorText(std::string_view text, const nlohmann::json::parse_error& e) {
  // byte is 1-based position of the offending character.
  size_t pos = e.byte == 0 ? 0 : e.byte - 1;
  bool at_end = pos >= text.size();
  if (!at_end) {
    // Trailing white space before the end also means the input stopped early.
    at_end = text::TrimSpace(text.substr(pos)).empty();
  }
  if (at_end) return "unexpected end of JSON input";
  std::string ch;
  char32_t r;
  // The whole UTF-8 character at the offset is quoted; when it does not decode (n is 0), a single
  // byte is shown.
  size_t n = text::DecodeRune(text, pos, &r);
  ch = std::string(text.substr(pos, n == 0 ? 1 : n));
  std::string q = "'" + ch + "'";
  // A single quote is escaped inside its own quotes, giving '\''.
  if (ch == "'") q = "'\\''";
  return fmt::format("invalid character {} at offset {}", q, pos);
}

template <class J>
Result<J> ParseImpl(std::string_view text, size_t max_depth) {
  // Depth is checked before the library's parser runs, which bounds the nesting it has to handle.
  if (!DepthWithin(text, max_depth)) {
    return Failf("exceeded max depth");
  }
  std::string repaired;
  if (!text::ValidUTF8(text)) {
    // `repaired` owns the sanitized bytes and `text` now views them, so it must live until parsing
    // ends; offsets in error texts refer to the repaired text.
    repaired = text::SanitizeUTF8(text);
    text = repaired;
  }
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(Error(ErrorKind::kInvalidArgument, ParseErrorText(text, e)));
  } catch (const std::exception& e) {
    return Fail(Error(ErrorKind::kInvalidArgument, e.what()));
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  size_t start = 0;
  auto flush = [&](size_t upto) {
    if (upto > start) out.append(s.data() + start, upto - start);
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Printable ASCII passes unchanged except the quote, backslash and the three HTML-sensitive
      // characters.
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      start = ++i;
      continue;
    }
    char32_t r;
    size_t n = text::DecodeRune(s, i, &r);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    // Any other valid multi-byte character stays in the current run and is copied as raw UTF-8.
    i += n;
  }
  flush(i);
  out.push_back('"');
}

// These overloads discard AppendValue's result; with the default SIZE_MAX limit it cannot report
// an overflow.
void Append(std::string& out, const json& v) { AppendValue(out, v); }
void Append(std::string& out, const ordered_json& v) { AppendValue(out, v); }

std::string Marshal(const json& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

std::string Marshal(const ordered_json& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

std::string MarshalIndent(const json& v, std::string_view indent) {
  std::string out;
  AppendValue(out, v, &indent);
  return out;
}

std::string MarshalIndent(const ordered_json& v, std::string_view indent) {
  std::string out;
  AppendValue(out, v, &indent);
  return out;
}

std::optional<std::string> MarshalIndentWithin(const ordered_json& v, size_t max_bytes, std::string_view indent) {
  std::string out;
  // When the cap is passed, the partly written text is dropped and no value is returned.
  if (!AppendValue(out, v, &indent, 0, max_bytes)) return std::nullopt;
  return out;
}

Result<json> Parse(std::string_view text, size_t max_depth) { return ParseImpl<json>(text, max_depth); }
Result<ordered_json> ParseOrdered(std::string_view text, size_t max_depth) {
  return ParseImpl<ordered_json>(text, max_depth);
}

// Signed, unsigned and floating numbers all map to "number"; binary and discarded values fall back
// to "value".
std::string KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "value";
  }
}

// A non-object returns null instead of throwing; the returned pointer points into `obj` and is
// valid only while `obj` is unchanged.
const json* Find(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* FindString(const json& obj, std::string_view key) {
  const json* v = Find(obj, key);
  if (v == nullptr || !v->is_string()) return nullptr;
  // Points at the string held inside `obj`; no copy is made.
  return &v->get_ref<const std::string&>();
}

}  // namespace ferrow::jsonx
