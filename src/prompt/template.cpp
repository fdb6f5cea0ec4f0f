#include "prompt/template.h"

#include <fmt/format.h>

#include <cctype>

#include "base/gotext.h"
#include "base/text.h"

namespace ferrow::prompt {

namespace {

// An operand: the dot with a chain of fields, or a literal.
struct Expr {
  // When set, value holds the parsed literal and fields is unused; otherwise fields is the chain
  // walked from the dot, e.g. ".A.B" gives {"A","B"}.
  bool literal = false;
  Value value;                      // literal
  std::vector<std::string> fields;  // empty: the dot itself
  std::string source;               // for error texts
};

enum class Kind { kText, kAction, kIf, kRange, kWith };

}  // namespace

struct Template::Node {
  Kind kind = Kind::kText;
  std::string text;
  Expr expr;
  // Position of the action's opening braces, used in execution errors; text nodes keep the
  // defaults.
  int line = 1;
  int col = 1;
  // body runs when the condition holds or once per range element; alt runs otherwise, and for an
  // else-if it holds the single nested control node.
  std::vector<std::shared_ptr<Node>> body;
  std::vector<std::shared_ptr<Node>> alt;  // else branch
};

namespace {

using NodeList = std::vector<std::shared_ptr<Template::Node>>;

bool IsTrimSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One lexed piece of the template: a text or an action's inner words.
struct Item {
  bool action = false;
  std::string text;                // text piece
  std::vector<std::string> words;  // action words (string literals kept quoted)
  // Text items carry line and column 0; only actions record the 1-based position of their opening
  // "{{".
  int line = 1;
  int col = 1;
};

class Lexer {
 public:
  Lexer(std::string_view name, std::string_view src) : name_(name), src_(src) {}

  // Alternates between the text up to the next "{{" and the action after it. trim_next carries a "
  // -}}" from the previous action, so the following text loses its leading blanks, tabs and line
  // ends.
  Result<std::vector<Item>> Run() {
    std::vector<Item> items;
    size_t pos = 0;
    bool trim_next = false;
    while (pos < src_.size()) {
      size_t open = src_.find("{{", pos);
      std::string_view text = src_.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
      if (trim_next) {
        while (!text.empty() && IsTrimSpace(text.front())) text.remove_prefix(1);
      }
      if (open == std::string_view::npos) {
        if (!text.empty()) items.push_back(Item{false, std::string(text), {}, 0, 0});
        break;
      }
      size_t p = open + 2;
      // A left trim needs the dash followed by whitespace, so "{{-3}}" stays an action whose word
      // is "-3".
      bool trim_left = p + 1 < src_.size() && src_[p] == '-' && IsTrimSpace(src_[p + 1]);
      if (trim_left) {
        while (!text.empty() && IsTrimSpace(text.back())) text.remove_suffix(1);
        p += 2;
      }
      if (!text.empty()) items.push_back(Item{false, std::string(text), {}, 0, 0});
      int line = LineOf(open);
      // The column is counted from the last line end before the action. In "ab\n  {{" the braces
      // at offset 5 follow the line end at 2, giving column 3; on the first line the column is the
      // offset plus one.
      size_t nl = open == 0 ? std::string_view::npos : src_.rfind('\n', open - 1);
      int col = static_cast<int>(nl == std::string_view::npos ? open + 1 : open - nl);
      Item it{true, {}, {}, line, col};
      bool trim_right = false;
      auto end = LexAction(p, &it.words, &trim_right, line);
      if (!end) return Fail(end.error());
      // Actions without words, such as comments or "{{ }}", add no item, though their trim flags
      // still apply.
      if (!it.words.empty()) items.push_back(std::move(it));
      pos = *end;
      trim_next = trim_right;
    }
    return items;
  }

 private:
  // Counts the line ends before the offset by scanning from the start each time, so lines are
  // 1-based.
  int LineOf(size_t off) const {
    int n = 1;
    for (size_t i = 0; i < off && i < src_.size(); ++i) n += src_[i] == '\n';
    return n;
  }
  Error Err(int line, std::string_view msg) const { return Errorf("template: {}:{}: {}", name_, line, msg); }

  // Is there a closing "}}" (or " -}}") at `p`? Returns its length.
  size_t CloseAt(size_t p, bool* trim) const {
    if (src_.compare(p, 2, "}}") == 0) {
      *trim = false;
      return 2;
    }
    // The right trim needs whitespace before the dash; the bound check keeps all four characters
    // inside the source.
    if (p + 3 < src_.size() && IsTrimSpace(src_[p]) && src_.compare(p + 1, 3, "-}}") == 0) {
      *trim = true;
      return 4;
    }
    return 0;
  }

  // Returns the offset just past the closing delimiter and sets *trim when that delimiter was "
  // -}}". Each bare word or quoted string is appended to words, with quotes kept.
  Result<size_t> LexAction(size_t p, std::vector<std::string>* words, bool* trim, int line) const {
    // Comments: "{{/* ... */}}", closed right after the "*/".
    size_t q = p;
    while (q < src_.size() && IsTrimSpace(src_[q])) ++q;
    if (src_.compare(q, 2, "/*") == 0) {
      size_t end = src_.find("*/", q + 2);
      if (end == std::string_view::npos) return Fail(Err(line, "unclosed comment"));
      size_t after = end + 2;
      size_t n = CloseAt(after, trim);
      if (n == 0) return Fail(Err(line, "comment ends before closing delimiter"));
      return after + n;
    }
    while (p < src_.size()) {
      if (size_t n = CloseAt(p, trim); n != 0) return p + n;
      char c = src_[p];
      if (IsTrimSpace(c)) {
        ++p;
        continue;
      }
      size_t start = p;
      if (c == '"' || c == '`') {
        ++p;
        while (p < src_.size() && src_[p] != c) {
          // Inside double quotes a backslash skips the next character, so an escaped quote does
          // not end the word. Back-quoted strings may span lines; double-quoted ones may not.
          if (c == '"' && src_[p] == '\\') ++p;
          if (c == '"' && p < src_.size() && src_[p] == '\n') return Fail(Err(line, "unterminated quoted string"));
          ++p;
        }
        if (p >= src_.size()) return Fail(Err(line, "unterminated quoted string"));
        ++p;
      } else {
        while (p < src_.size() && !IsTrimSpace(src_[p]) && src_.compare(p, 2, "}}") != 0) ++p;
      }
      words->emplace_back(src_.substr(start, p - start));
    }
    // The source ended before any closing delimiter.
    return Fail(Err(line, "unclosed action"));
  }

  std::string_view name_;
  std::string_view src_;
};

Result<std::string> Unquote(std::string_view w) {
  if (w.front() == '`') return std::string(w.substr(1, w.size() - 2));
  std::string out;
  for (size_t i = 1; i + 1 < w.size(); ++i) {
    char c = w[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i + 1 >= w.size()) return Failf("invalid syntax");
    switch (w[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      default: return Failf("invalid syntax");
    }
  }
  return out;
}

class Parser {
 public:
  Parser(std::string_view name, std::vector<Item> items) : name_(name), items_(std::move(items)) {}

  Result<NodeList> Run() {
    NodeList root;
    std::string stop;
    if (auto s = ParseList(&root, &stop); !s) return Fail(s.error());
    // A stop that reaches the top level has no opening control, as with a stray "{{end}}". The
    // doubled braces in the format produce the literal braces.
    if (!stop.empty()) return Fail(Err(stop_line_, fmt::format("unexpected {{{{{}}}}}", stop)));
    return root;
  }

 private:
  Error Err(int line, std::string_view msg) const { return Errorf("template: {}:{}: {}", name_, line, msg); }

  // Accepts exactly one word starting at from: the dot, a field chain, true, false, a quoted
  // string or an integer. The identifier test runs first, so a bare name is reported as an
  // undefined function before any trailing words are looked at.
  Result<Expr> ParseOperand(const std::vector<std::string>& words, size_t from, std::string_view context, int line) {
    if (from >= words.size()) return Fail(Err(line, fmt::format("missing value for {}", context)));
    if (const std::string& w = words[from];
        (std::isalpha(static_cast<unsigned char>(w[0])) || w[0] == '_') && w != "true" && w != "false" && w != "nil") {
      return Fail(Err(line, fmt::format("function {} not defined", gotext::Quote(w))));
    }
    if (from + 1 < words.size()) {
      return Fail(Err(line, fmt::format("unexpected {} in {}: pipelines and arguments are not supported",
                                        gotext::Quote(words[from + 1]), context)));
    }
    const std::string& w = words[from];
    Expr e;
    e.source = w;
    if (w == ".") return e;
    if (w[0] == '.') {
      // Splits after the leading dot; an empty part, as in ".A..B" or ".A.", is rejected.
      for (auto part : text::Split(std::string_view(w).substr(1), '.')) {
        if (part.empty()) return Fail(Err(line, fmt::format("bad field {}", gotext::Quote(w))));
        e.fields.emplace_back(part);
      }
      return e;
    }
    e.literal = true;
    if (w == "true" || w == "false") {
      e.value = Value(w == "true");
      return e;
    }
    if (w[0] == '"' || w[0] == '`') {
      auto s = Unquote(w);
      if (!s) return Fail(Err(line, fmt::format("bad string {}", w)));
      e.value = Value(*s);
      return e;
    }
    long long n = 0;
    if (text::ParseInt64(w, &n)) {
      e.value = Value(static_cast<int64_t>(n));
      return e;
    }
    if (w[0] == '$') return Fail(Err(line, fmt::format("undefined variable {}", gotext::Quote(w))));
    // nil passes the identifier test above but is still refused as an operand.
    if (w == "nil") return Fail(Err(line, "nil is not a command"));
    return Fail(Err(line, fmt::format("function {} not defined", gotext::Quote(w))));
  }

  // Parses nodes until an "else" or "end" (returned in `stop`) or the end.
  Status ParseList(NodeList* out, std::string* stop) {
    // Text items become text nodes directly. An "end" or "else" ends this list and records its
    // line and item index for the caller; words after an else are checked by ParseControl.
    while (pos_ < items_.size()) {
      Item& it = items_[pos_++];
      if (!it.action) {
        auto n = std::make_shared<Template::Node>();
        n->text = std::move(it.text);
        out->push_back(std::move(n));
        continue;
      }
      const std::string& kw = it.words[0];
      if (kw == "end" || kw == "else") {
        if (kw == "end" && it.words.size() > 1) return Fail(Err(it.line, "unexpected words after end"));
        *stop = kw;
        stop_line_ = it.line;
        stop_item_ = pos_ - 1;
        return {};
      }
      if (kw == "if" || kw == "range" || kw == "with") {
        auto n = ParseControl(it, kw, 1);
        if (!n) return Fail(n.error());
        out->push_back(std::move(*n));
        continue;
      }
      if (kw == "define" || kw == "template" || kw == "block" || kw == "break" || kw == "continue") {
        return Fail(Err(it.line, fmt::format("{{{{{}}}}} is not supported", kw)));
      }
      auto e = ParseOperand(it.words, 0, "command", it.line);
      if (!e) return Fail(e.error());
      auto n = std::make_shared<Template::Node>();
      n->kind = Kind::kAction;
      n->expr = std::move(*e);
      n->line = it.line;
      n->col = it.col;
      out->push_back(std::move(n));
    }
    return {};
  }

  // "if"/"range"/"with" whose operand starts at word `from` of `it`.
  Result<std::shared_ptr<Template::Node>> ParseControl(const Item& it, const std::string& kw, size_t from) {
    // Nesting is parsed by recursion: each nested control consumes its own end before the
    // enclosing list goes on.
    auto n = std::make_shared<Template::Node>();
    n->kind = kw == "if" ? Kind::kIf : kw == "range" ? Kind::kRange : Kind::kWith;
    n->line = it.line;
    n->col = it.col;
    auto e = ParseOperand(it.words, from, kw, it.line);
    if (!e) return Fail(e.error());
    n->expr = std::move(*e);
    std::string stop;
    if (auto s = ParseList(&n->body, &stop); !s) return Fail(s.error());
    // Running out of items before an else or end reports the line of the last action.
    if (stop.empty()) return Fail(Err(items_.empty() ? 1 : LastLine(), "unexpected EOF"));
    if (stop == "else") {
      const Item& el = items_[stop_item_];
      if (el.words.size() > 1) {
        // "else if ..." / "else with ...": a nested control that shares our end.
        if (el.words[1] != "if" && el.words[1] != "with") {
          return Fail(Err(el.line, fmt::format("unexpected {} in else", gotext::Quote(el.words[1]))));
        }
        // The nested node is parsed from the else item's third word and becomes the only alt
        // entry. Its end closes both controls, so this node returns without looking for another.
        auto nested = ParseControl(el, el.words[1], 2);
        if (!nested) return Fail(nested.error());
        n->alt.push_back(std::move(*nested));
        return n;
      }
      stop.clear();
      if (auto s = ParseList(&n->alt, &stop); !s) return Fail(s.error());
      if (stop.empty()) return Fail(Err(LastLine(), "unexpected EOF"));
      // A second plain else in the same control is rejected; only end may close the alt list.
      if (stop != "end") return Fail(Err(stop_line_, "expected end; found {{else}}"));
    }
    return n;
  }

  // Line of the last action item, or 1 when there is none, since text items carry no line.
  int LastLine() const {
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
      if (it->action) return it->line;
    }
    return 1;
  }

  std::string_view name_;
  std::vector<Item> items_;
  size_t pos_ = 0;
  int stop_line_ = 1;
  size_t stop_item_ = 0;
};

// --- Execution ---

bool Truth(const Value& v) {
  // Nil, an empty string, a zero int and false are false; the other alternatives are true when not
  // empty.
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return false;
        else if constexpr (std::is_same_v<T, std::string>) return !x.empty();
        else if constexpr (std::is_same_v<T, int64_t>) return x != 0;
        else if constexpr (std::is_same_v<T, bool>) return x;
        else return !x.empty();
      },
      v.v);
}

void Print(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // A missing value prints "<no value>".
        if constexpr (std::is_same_v<T, std::monostate>) out += "<no value>";
        else if constexpr (std::is_same_v<T, std::string>) out += x;
        else if constexpr (std::is_same_v<T, int64_t>) out += std::to_string(x);
        else if constexpr (std::is_same_v<T, bool>) out += x ? "true" : "false";
        else if constexpr (std::is_same_v<T, List>) {
          // Lists print as "[a b]", with each element printed recursively.
          out += '[';
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out += ' ';
            Print(out, x[i]);
          }
          out += ']';
        } else {
          // Without a type name, keys print in sorted order, e.g. {"b":1,"a":"x"} gives "map[a:x
          // b:1]". With a type name, only the values are printed, inside braces.
          out += v.type_name.empty() ? "map[" : "{";
          bool first = true;
          for (const auto& [k, e] : x) {
            if (!first) out += ' ';
            first = false;
            if (v.type_name.empty()) out.append(k).append(":");
            Print(out, e);
          }
          out += v.type_name.empty() ? "]" : "}";
        }
      },
      v.v);
}

std::string TypeName(const Value& v) {
  // A stored type name wins; otherwise the name is chosen by the variant's alternative index.
  if (!v.type_name.empty()) return v.type_name;
  switch (v.v.index()) {
    case 0: return "nil";
    case 1: return "string";
    case 2: return "int";
    case 3: return "bool";
    case 4: return "[]interface {}";
    default: return "map[string]interface {}";
  }
}

class Executor {
 public:
  explicit Executor(std::string_view name) : name_(name) {}

  // Appends output for each node in order. The first error stops execution and is returned,
  // leaving out partly filled.
  Status Run(const NodeList& nodes, const Value& dot, std::string& out) {
    for (const auto& n : nodes) {
      switch (n->kind) {
        case Kind::kText:
          out += n->text;
          break;
        case Kind::kAction: {
          auto v = Eval(*n, dot);
          if (!v) return Fail(v.error());
          Print(out, **v);
          break;
        }
        case Kind::kIf:
        case Kind::kWith: {
          auto v = Eval(*n, dot);
          if (!v) return Fail(v.error());
          bool t = Truth(**v);
          // with rebinds the dot to its value only when that value is true; if, and any else
          // branch, keep the outer dot.
          const Value& inner = n->kind == Kind::kWith && t ? **v : dot;
          if (auto s = Run(t ? n->body : n->alt, inner, out); !s) return s;
          break;
        }
        case Kind::kRange: {
          auto v = Eval(*n, dot);
          if (!v) return Fail(v.error());
          const Value& coll = **v;
          // A list runs the body once per element, with that element as the dot; an empty list
          // runs the else branch with the outer dot.
          if (const auto* l = std::get_if<List>(&coll.v)) {
            for (const Value& e : *l) {
              if (auto s = Run(n->body, e, out); !s) return s;
            }
            if (l->empty()) {
              if (auto s = Run(n->alt, dot, out); !s) return s;
            }
          } else if (const auto* m = std::get_if<Map>(&coll.v); m && coll.type_name.empty()) {
            for (const auto& [k, e] : *m) {
              if (auto s = Run(n->body, e, out); !s) return s;
            }
            if (m->empty()) {
              if (auto s = Run(n->alt, dot, out); !s) return s;
            }
          } else if (std::holds_alternative<std::monostate>(coll.v)) {
            // A nil collection runs the else branch, as an empty one does.
            if (auto s = Run(n->alt, dot, out); !s) return s;
          } else {
            return Fail(ExecErr(*n, fmt::format("range can't iterate over {}", Printed(coll))));
          }
          break;
        }
      }
    }
    return {};
  }

 private:
  static std::string Printed(const Value& v) {
    std::string s;
    Print(s, v);
    return s;
  }
  // Builds texts of the form "template: prompt:3:5: executing ... at <.X>: msg" from the node's
  // position and its operand's source.
  Error ExecErr(const Template::Node& n, std::string_view msg) const {
    return Errorf("template: {}:{}:{}: executing {} at <{}>: {}", name_, n.line, n.col, gotext::Quote(name_),
                  n.expr.source, msg);
  }

  // Literals return a pointer into the node itself, and field chains a pointer into the data or to
  // nil_. The result is valid only while the tree, the data and this executor live.
  Result<const Value*> Eval(const Template::Node& n, const Value& dot) {
    if (n.expr.literal) return &n.expr.value;
    const Value* cur = &dot;
    for (const std::string& f : n.expr.fields) {
      const auto* m = std::get_if<Map>(&cur->v);
      if (m == nullptr) {
        // A field of a nil value yields nil rather than an error, so ".A.B" with A missing prints
        // "<no value>".
        if (std::holds_alternative<std::monostate>(cur->v)) return &nil_;
        return Fail(ExecErr(n, fmt::format("can't evaluate field {} in type {}", f, TypeName(*cur))));
      }
      auto it = m->find(f);
      if (it == m->end()) {
        // A missing key is an error only for maps that carry a type name; an untyped map yields
        // nil.
        if (!cur->type_name.empty()) {
          return Fail(ExecErr(n, fmt::format("can't evaluate field {} in type {}", f, cur->type_name)));
        }
        return &nil_;
      }
      cur = &it->second;
    }
    return cur;
  }

  std::string_view name_;
  // Held as a member so Eval can return a pointer to a nil value.
  Value nil_;
};

}  // namespace

// Lexing and parsing each stop at their first error. The tree is held behind a shared pointer to
// const, so copies of the Template share it.
Result<Template> Template::Parse(std::string_view name, std::string_view text) {
  auto items = Lexer(name, text).Run();
  if (!items) return Fail(items.error());
  auto nodes = Parser(name, std::move(*items)).Run();
  if (!nodes) return Fail(nodes.error());
  Template t;
  t.name_ = std::string(name);
  t.root_ = std::make_shared<const NodeList>(std::move(*nodes));
  return t;
}

Result<std::string> Template::Execute(const Value& data) const {
  std::string out;
  // A default-constructed Template has no tree and renders empty text.
  if (!root_) return out;
  // A fresh Executor for each call keeps no state between runs.
  Executor ex(name_);
  if (auto s = ex.Run(*root_, data, out); !s) return Fail(s.error());
  return out;
}

}  // namespace ferrow::prompt
