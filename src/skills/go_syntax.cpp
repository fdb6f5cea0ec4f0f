#include "skills/go_syntax.h"

#include <algorithm>
#include <array>
#include <utility>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "treesitter/symbols.h"

namespace ferrow::skills {
namespace {

// A literal named in a message is cut to this many bytes.
constexpr size_t kMaxLiteralShown = 64;

constexpr std::array<std::string_view, 25> kKeywords = {
    "break",  "case",   "chan",   "const", "continue", "default", "defer",  "else",      "fallthrough",
    "for",    "func",   "go",     "goto",  "if",       "import",  "interface", "map",    "package",
    "range",  "return", "select", "struct", "switch",  "type",    "var",
};

// Longest first, so the first that fits is the token.
constexpr std::array<std::string_view, 47> kOperators = {
    "<<=", ">>=", "&^=", "...", "&&", "||", "<-", "++", "--", "==", "!=", "<=", ">=", ":=", "+=", "-=",
    "*=",  "/=",  "%=",  "&=",  "|=", "^=", "<<", ">>", "&^", "+",  "-",  "*",  "/",  "%",  "&",  "|",
    "^",   "<",   ">",   "=",   "!",  "~",  "(",  ")",  "[",  "]",  "{",  "}",  ",",  ";",  ":",
};

bool IsIdentByte(unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c >= 0x80; }

// Whether a line feed at `i` ends a statement, as Go's scanner decides:
// the token before it on its line is an identifier, a literal, a keyword
// that ends a statement or a closing bracket.
bool SemicolonAt(std::string_view code, size_t i) {
  size_t j = i;
  while (j > 0 && (code[j - 1] == ' ' || code[j - 1] == '\t' || code[j - 1] == '\r')) --j;
  if (j == 0) return false;
  const unsigned char c = static_cast<unsigned char>(code[j - 1]);
  if (c == '\n') return false;
  if (IsIdentByte(c) || c == ')' || c == ']' || c == '}' || c == '"' || c == '\'' || c == '`') return true;
  return j >= 2 && ((c == '+' && code[j - 2] == '+') || (c == '-' && code[j - 2] == '-'));
}

std::string Shown(std::string_view lit) {
  if (lit.size() <= kMaxLiteralShown) return std::string(lit);
  return std::string(text::CutUTF8(lit, kMaxLiteralShown)) + "...";
}

// The end of the quoted literal that opens at `i` (`q` its quote), or the
// end of its line when it is not closed there (raw strings may span lines).
size_t LiteralEnd(std::string_view code, size_t i, char q) {
  size_t k = i + 1;
  while (k < code.size() && code[k] != q && (q == '`' || code[k] != '\n')) k += (q != '`' && code[k] == '\\') ? 2 : 1;
  return std::min(k + 1, code.size());
}

// How the parser names a token it had to assume.
std::string MissingName(const std::string& type) {
  static constexpr std::string_view kIdents[] = {"identifier", "field_identifier", "type_identifier",
                                                 "package_identifier", "label_name"};
  if (std::find(std::begin(kIdents), std::end(kIdents), type) != std::end(kIdents)) return "'IDENT'";
  if (type == "\n" || type == ";") return "';'";
  return "'" + type + "'";
}

// The line and column of byte `offset`, as Go's parser gives them (the
// position is the found token's): byte column, both from 1; a line begins
// after each line feed but the last byte of the file, so the end of a file
// that ends in a line feed lies on its last line, one past that line feed.
std::pair<size_t, size_t> Position(std::string_view code, size_t offset) {
  std::string_view before = code.substr(0, offset);
  if (offset == code.size() && !before.empty() && before.back() == '\n') before.remove_suffix(1);
  const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t last_nl = before.rfind('\n');
  return {line, offset - (last_nl == std::string_view::npos ? 0 : last_nl + 1) + 1};
}

}  // namespace

GoToken DescribeGoToken(std::string_view code, size_t at) {
  size_t i = std::min(at, code.size());
  for (;;) {
    while (i < code.size() && (code[i] == ' ' || code[i] == '\t' || code[i] == '\r')) ++i;
    if (i >= code.size()) return {"'EOF'", code.size()};
    const char c = code[i];
    if (c == '\n') {
      if (SemicolonAt(code, i)) return {"newline", i};
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < code.size() && code[i + 1] == '/') {
      // A line comment where a line feed would end the statement stands
      // for that line feed.
      if (SemicolonAt(code, i)) return {"newline", i};
      i = std::min(code.find('\n', i), code.size());
      if (i < code.size()) ++i;
      continue;
    }
    if (c == '/' && i + 1 < code.size() && code[i + 1] == '*') {
      size_t end = code.find("*/", i + 2);
      i = end == std::string_view::npos ? code.size() : end + 2;
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    if (std::isdigit(u) != 0 || (c == '.' && i + 1 < code.size() && std::isdigit(static_cast<unsigned char>(code[i + 1])))) {
      size_t k = i + 1;
      while (k < code.size() && (IsIdentByte(static_cast<unsigned char>(code[k])) || code[k] == '.' ||
                                 ((code[k] == '+' || code[k] == '-') && std::strchr("eEpP", code[k - 1]) != nullptr))) {
        ++k;
      }
      return {Shown(code.substr(i, k - i)), i};
    }
    if (IsIdentByte(u)) {
      size_t k = i + 1;
      while (k < code.size() && IsIdentByte(static_cast<unsigned char>(code[k]))) ++k;
      std::string_view word = code.substr(i, k - i);
      if (std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end()) {
        return {"'" + std::string(word) + "'", i};
      }
      return {Shown(word), i};
    }
    if (c == '"' || c == '\'' || c == '`') return {Shown(code.substr(i, LiteralEnd(code, i, c) - i)), i};
    for (std::string_view op : kOperators) {
      if (code.substr(i, op.size()) == op) return {"'" + std::string(op) + "'", i};
    }
    return {"'" + std::string(1, c) + "'", i};
  }
}

Result<std::optional<std::string>> GoSyntaxError(const Context& ctx, const std::string& code, std::string_view shown) {
  // A Go file begins with its package clause (the grammar would take a
  // file without one).
  if (const GoToken first = DescribeGoToken(code, 0); first.text != "'package'") {
    return std::optional<std::string>(fmt::format("{}:{}:{}: expected 'package', found {}", shown,
                                                  Position(code, first.offset).first,
                                                  Position(code, first.offset).second, first.text));
  }
  auto check = treesitter::FindSyntaxErrors(ctx, "source.go", code);
  if (!check) return Fail(check.error());
  if (check->count == 0 || check->errors.empty()) return std::optional<std::string>();
  const treesitter::SyntaxError& first = check->errors.front();
  const GoToken found = DescribeGoToken(code, static_cast<size_t>(std::max<int64_t>(first.byte, 0)));
  const auto [line, column] = Position(code, found.offset);
  std::string what = first.missing.empty() ? "unexpected " + found.text
                                           : "expected " + MissingName(first.missing) + ", found " + found.text;
  std::string msg = fmt::format("{}:{}:{}: {}", shown, line, column, what);
  if (check->count > 1) msg += fmt::format(" (and {} more errors)", check->count - 1);
  return std::optional<std::string>(std::move(msg));
}

}  // namespace ferrow::skills
