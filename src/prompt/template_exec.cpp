// Execution of parsed templates and the built-in functions, following the
// original engine's evaluation rules and error texts
// ("template: <name>:<line>:<col>: executing "<name>" at <node>: <why>").
#include <fmt/format.h>

#include <optional>

#include "base/defer.h"
#include "base/gotext.h"
#include "base/text.h"
#include "prompt/template.h"
#include "prompt/template_tree.h"

namespace ferrow::prompt {
namespace {

using namespace tree;

// An execution failure unwinds the walk to Execute(), which turns it into an
// error value; it never leaves this file.
struct ExecFailure {
  // The complete error text, already carrying the template name and position that Errorf put in.
  std::string message;
};

// A value during execution: a pointer into the data or into a value computed
// on the way (kept alive by `own`). `boxed`: the value sits in an interface
// slot (an element of []interface {} or map[string]interface {}), where
// nothing in it is a nil interface rather than no value at all.
struct Ref {
  // Null means no value at all, which prints as "<no value>" and is distinct from a nil held in an
  // interface slot.
  const Value* p = nullptr;
  // Owns computed values; element Refs share their container's owner so the pointer stays valid.
  // When it is null, p points into the caller's data, which must outlive execution.
  std::shared_ptr<const Value> own;
  bool boxed = false;

  bool Valid() const { return p != nullptr; }
  // True only for a boxed slot holding nil, which Index, Len and EvalField report as a nil
  // pointer. An invalid Ref is not a nil interface.
  bool NilInterface() const { return p != nullptr && boxed && p->IsNil(); }
};

// A nil that lives for the whole program, so Refs to it need no owner. Missing map keys and
// missing printf operands point here.
const Value kNil;

// Moves a computed value into shared storage. The pointer stays valid while any copy of this Ref,
// or any element Ref derived from it, exists.
Ref Own(Value v) {
  auto sp = std::make_shared<const Value>(std::move(v));
  const Value* p = sp.get();
  return Ref{p, std::move(sp), false};
}

// An element of `container`'s value.
Ref ElemOf(const Ref& container, const Value& e, bool boxed) { return Ref{&e, container.own, boxed}; }

// What an interface slot holds: nothing in it is no value.
Ref Unbox(Ref r) {
  // A boxed nil becomes an invalid Ref. A boxed non-nil loses the flag, so later checks see its
  // concrete type.
  if (r.boxed) {
    if (r.p->IsNil()) return Ref{};
    r.boxed = false;
  }
  return r;
}

// Used in error texts, so a field read through a nil slot reports "interface {}" rather than the
// slot's content type.
std::string TypeOf(const Ref& r) { return r.boxed ? "interface {}" : r.p->TypeName(); }

// No value and nil are false, and numbers are true when nonzero. Records are always true; text,
// lists and maps are true when non-empty. For example "" is false and a one-element list is true.
bool Truth(const Ref& ref) {
  Ref r = Unbox(ref);
  if (!r.Valid()) return false;
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return false;
        else if constexpr (std::is_same_v<T, bool>) return x;
        else if constexpr (std::is_same_v<T, int64_t>) return x != 0;
        else if constexpr (std::is_same_v<T, double>) return x != 0;
        else if constexpr (std::is_same_v<T, Value::Complex>) return x != Value::Complex(0, 0);
        else if constexpr (std::is_same_v<T, Fields>) return true;
        else return !x.empty();
      },
      r.p->v);
}

// --- Comparison kinds of the built-in comparison functions ---

enum class BasicKind { kInvalid, kBool, kComplex, kInt, kFloat, kString, kUint };

// Relies on the order of Value's alternatives: 1 bool, 2 int64, 3 double, 4 complex, 5 string. An
// int64 tagged "uint8", as Index makes for string bytes, counts as unsigned. Nil, list, map and
// record are all kInvalid here.
BasicKind KindOf(const Ref& r) {
  if (!r.Valid()) return BasicKind::kInvalid;
  switch (r.p->v.index()) {
    case 1: return BasicKind::kBool;
    case 2: return r.p->type_name == "uint8" ? BasicKind::kUint : BasicKind::kInt;
    case 3: return BasicKind::kFloat;
    case 4: return BasicKind::kComplex;
    case 5: return BasicKind::kString;
    default: return BasicKind::kInvalid;
  }
}

// The reflection kind class: 0 invalid, 1 list, 2 map, 3 record, 4 other.
int ShapeOf(const Ref& r) {
  if (!r.Valid()) return 0;
  // Relies on the alternative indexes 6 list, 7 map and 8 record.
  switch (r.p->v.index()) {
    case 6: return 1;
    case 7: return 2;
    case 8: return 3;
    default: return 4;
  }
}

// Equality of two values of the same basic kind.
bool BasicEqual(const Value& a, const Value& b) {
  // Callers guarantee both sides have the same kind. Any other alternative is equal only when both
  // are nil.
  switch (a.v.index()) {
    case 1: return std::get<bool>(a.v) == std::get<bool>(b.v);
    case 2: return std::get<int64_t>(a.v) == std::get<int64_t>(b.v);
    case 3: return std::get<double>(a.v) == std::get<double>(b.v);
    case 4: return std::get<Value::Complex>(a.v) == std::get<Value::Complex>(b.v);
    case 5: return std::get<std::string>(a.v) == std::get<std::string>(b.v);
    default: return a.v.index() == 0 && b.v.index() == 0;
  }
}

// Deep equality that requires the same alternative and the same type name. Record fields are
// compared pairwise in order, names first. Lists and maps reach BasicEqual's default and are never
// equal, but Eq rejects them before this point.
bool SameValue(const Value& a, const Value& b) {
  if (a.v.index() != b.v.index() || a.TypeName() != b.TypeName()) return false;
  if (const auto* fa = std::get_if<Fields>(&a.v)) {
    const auto& fb = std::get<Fields>(b.v);
    if (fa->size() != fb.size()) return false;
    for (size_t i = 0; i < fa->size(); ++i) {
      if ((*fa)[i].first != fb[i].first || !SameValue((*fa)[i].second, fb[i].second)) return false;
    }
    return true;
  }
  return BasicEqual(a, b);
}

// Unboxes first, so a nil slot prints as nil.
std::string Format(std::string_view verb, const Ref& r) {
  Ref u = Unbox(r);
  return Sprintf(verb, {u.Valid() ? u.p : &kNil});
}

const char* kBadComparisonType = "invalid type for comparison";
const char* kBadComparison = "incompatible types for comparison";

// Results of the built-ins: a value or the text of their error.
struct CallResult {
  Ref value;
  std::string error;
};

// Compares the first operand against each of the others and returns true at the first match; "eq 2
// 1 2" is true at the second. Signed and unsigned integers compare equal only when the signed one
// is non-negative. Two different kinds are an error only when both values are present. If one
// value is missing, that pair is simply not equal.
CallResult Eq(const Ref& a1, const std::vector<Ref>& rest) {
  Ref arg1 = Unbox(a1);
  // At least one operand besides the first is required; "eq .A" alone is an error.
  if (rest.empty()) return {{}, "missing argument for comparison"};
  BasicKind k1 = KindOf(arg1);
  for (const Ref& a : rest) {
    Ref arg = Unbox(a);
    BasicKind k2 = KindOf(arg);
    bool truth = false;
    if (k1 != k2) {
      if (k1 == BasicKind::kInt && k2 == BasicKind::kUint) {
        truth = std::get<int64_t>(arg1.p->v) >= 0 && std::get<int64_t>(arg1.p->v) == std::get<int64_t>(arg.p->v);
      } else if (k1 == BasicKind::kUint && k2 == BasicKind::kInt) {
        truth = std::get<int64_t>(arg.p->v) >= 0 && std::get<int64_t>(arg1.p->v) == std::get<int64_t>(arg.p->v);
      } else if (arg1.Valid() && arg.Valid()) {
        return {{}, kBadComparison};
      }
    } else if (k1 != BasicKind::kInvalid) {
      truth = BasicEqual(*arg1.p, *arg.p);
    } else {
      // Both sides are nil, list, map, record or missing. Two present values of different shapes
      // cannot be compared at all.
      int s1 = ShapeOf(arg1), s2 = ShapeOf(arg);
      if (s1 != s2 && s1 != 0 && s2 != 0) {
        return {{}, fmt::format("non-comparable types {}: {}, {}: {}", Format("%s", arg1), arg1.p->TypeName(),
                                arg.p->TypeName(), Format("%v", arg))};
      }
      // A missing value equals only another missing value.
      if (!arg1.Valid() || !arg.Valid()) {
        truth = arg1.Valid() == arg.Valid();
      } else {
        // Lists and maps are never comparable, even with each other. Records are compared deeply
        // by SameValue.
        if (s2 == 1 || s2 == 2) {
          return {{}, fmt::format("non-comparable type {}: {}", Format("%s", arg), arg.p->TypeName())};
        }
        truth = SameValue(*arg1.p, *arg.p);
      }
    }
    if (truth) return {Own(Value(true)), {}};
  }
  return {Own(Value(false)), {}};
}

// a < b, or the error text.
std::pair<bool, std::string> Less(const Ref& a1, const Ref& a2) {
  // Only basic kinds order, and bool and complex are rejected even when both sides match. For
  // mixed signs, "lt -1 b" with a byte b of 200 is true because x < 0. A byte compared with a
  // negative int is never less.
  Ref arg1 = Unbox(a1), arg2 = Unbox(a2);
  BasicKind k1 = KindOf(arg1);
  if (k1 == BasicKind::kInvalid) return {false, kBadComparisonType};
  BasicKind k2 = KindOf(arg2);
  if (k2 == BasicKind::kInvalid) return {false, kBadComparisonType};
  if (k1 != k2) {
    if (k1 == BasicKind::kInt && k2 == BasicKind::kUint) {
      int64_t x = std::get<int64_t>(arg1.p->v);
      return {x < 0 || x < std::get<int64_t>(arg2.p->v), {}};
    }
    if (k1 == BasicKind::kUint && k2 == BasicKind::kInt) {
      int64_t y = std::get<int64_t>(arg2.p->v);
      return {y >= 0 && std::get<int64_t>(arg1.p->v) < y, {}};
    }
    return {false, kBadComparison};
  }
  switch (k1) {
    case BasicKind::kBool:
    case BasicKind::kComplex: return {false, kBadComparisonType};
    case BasicKind::kFloat: return {std::get<double>(arg1.p->v) < std::get<double>(arg2.p->v), {}};
    case BasicKind::kString: return {std::get<std::string>(arg1.p->v) < std::get<std::string>(arg2.p->v), {}};
    default: return {std::get<int64_t>(arg1.p->v) < std::get<int64_t>(arg2.p->v), {}};
  }
}

// "ne" is the negation of Eq. lt and ge come straight from Less, whose errors come first. le and
// gt add an equality test only when Less said no. For example, "le 3 3" gives lt false, then Eq
// true, so le is true and gt is false.
CallResult Compare(std::string_view name, const Ref& a, const Ref& b) {
  auto boolean = [](bool v) { return CallResult{Own(Value(v)), {}}; };
  if (name == "ne") {
    CallResult r = Eq(a, {b});
    if (!r.error.empty()) return r;
    return boolean(!std::get<bool>(r.value.p->v));
  }
  auto [lt, err] = Less(a, b);
  if (!err.empty()) return {{}, err};
  if (name == "lt") return boolean(lt);
  if (name == "ge") return boolean(!lt);
  // le and gt: less, else equal.
  bool le = lt;
  if (!le) {
    CallResult r = Eq(a, {b});
    if (!r.error.empty()) return r;
    le = std::get<bool>(r.value.p->v);
  }
  return boolean(name == "le" ? le : !le);
}

// An index into a list or text of length `cap`.
std::pair<int64_t, std::string> IndexArg(const Ref& index, size_t cap) {
  Ref i = Unbox(index);
  if (!i.Valid()) return {0, "cannot index slice/array with nil"};
  const auto* x = std::get_if<int64_t>(&i.p->v);
  if (x == nullptr) return {0, "cannot index slice/array with type " + i.p->TypeName()};
  if (*x < 0 || static_cast<uint64_t>(*x) > cap) return {0, fmt::format("index out of range: {}", *x)};
  return {*x, {}};
}

// Applies the indexes one after another, so "index .M "a" 0" takes key "a" and then element 0. A
// string index yields a byte typed uint8. A missing map key yields a boxed nil, and indexing that
// again reports "index of nil pointer".
CallResult Index(const Ref& item_arg, const std::vector<Ref>& indexes) {
  Ref item = Unbox(item_arg);
  if (!item.Valid()) return {{}, "index of untyped nil"};
  for (const Ref& index : indexes) {
    if (item.NilInterface()) return {{}, "index of nil pointer"};
    item = Unbox(item);
    const Value& v = *item.p;
    if (const auto* l = std::get_if<List>(&v.v)) {
      auto [x, err] = IndexArg(index, l->size());
      if (!err.empty()) return {{}, err};
      // IndexArg allowed len as an end position, but an element must lie below it.
      if (static_cast<size_t>(x) == l->size()) return {{}, "reflect: slice index out of range"};
      item = ElemOf(item, (*l)[static_cast<size_t>(x)], v.BoxesElements());
    } else if (const auto* s = std::get_if<std::string>(&v.v)) {
      auto [x, err] = IndexArg(index, s->size());
      if (!err.empty()) return {{}, err};
      if (static_cast<size_t>(x) == s->size()) return {{}, "reflect: string index out of range"};
      // The byte is tagged uint8 so the comparison functions treat it as unsigned.
      Value byte(static_cast<int64_t>(static_cast<unsigned char>((*s)[static_cast<size_t>(x)])));
      byte.type_name = "uint8";
      item = Own(std::move(byte));
    } else if (const auto* m = std::get_if<Map>(&v.v)) {
      Ref key = Unbox(index);
      if (!key.Valid()) return {{}, "value is nil; should be of type string"};
      const auto* k = std::get_if<std::string>(&key.p->v);
      if (k == nullptr) return {{}, fmt::format("value has type {}; should be string", key.p->TypeName())};
      auto it = m->find(*k);
      // A missing key gives a boxed nil rather than an error, so "index .M "x"" prints like an
      // absent map entry.
      item = it == m->end() ? Ref{&kNil, nullptr, true} : ElemOf(item, it->second, v.BoxesElements());
    } else {
      return {{}, "can't index item of type " + v.TypeName()};
    }
  }
  return {item, {}};
}

// Takes up to three indexes: low defaults to 0 and high to the length. A third index is only
// checked for order and does not shape the result. For example, "slice "hello" 1 3" gives "el".
// Strings refuse three indexes.
CallResult Slice(const Ref& item_arg, const std::vector<Ref>& indexes) {
  Ref item = Unbox(item_arg);
  if (!item.Valid()) return {{}, "slice of untyped nil"};
  if (indexes.size() > 3) return {{}, fmt::format("too many slice indexes: {}", indexes.size())};
  const Value& v = *item.p;
  size_t len = 0;
  if (const auto* s = std::get_if<std::string>(&v.v)) {
    if (indexes.size() == 3) return {{}, "cannot 3-index slice a string"};
    len = s->size();
  } else if (const auto* l = std::get_if<List>(&v.v)) {
    len = l->size();
  } else {
    return {{}, "can't slice item of type " + v.TypeName()};
  }
  // idx[2] keeps 0 unless a third index is given, and it is compared only then.
  int64_t idx[3] = {0, static_cast<int64_t>(len), 0};
  for (size_t i = 0; i < indexes.size(); ++i) {
    auto [x, err] = IndexArg(indexes[i], len);
    if (!err.empty()) return {{}, err};
    idx[i] = x;
  }
  // For example, "slice .L 3 1" fails with "invalid slice index: 3 > 1".
  if (idx[0] > idx[1]) return {{}, fmt::format("invalid slice index: {} > {}", idx[0], idx[1])};
  if (indexes.size() == 3 && idx[1] > idx[2]) {
    return {{}, fmt::format("invalid slice index: {} > {}", idx[1], idx[2])};
  }
  auto from = static_cast<size_t>(idx[0]), to = static_cast<size_t>(idx[1]);
  if (const auto* s = std::get_if<std::string>(&v.v)) return {Own(Value(s->substr(from, to - from))), {}};
  const auto& l = std::get<List>(v.v);
  // The result is a new list of copied elements that keeps the source list's type name.
  Value out = Value::TypedList(v.type_name, List(l.begin() + static_cast<std::ptrdiff_t>(from),
                                                  l.begin() + static_cast<std::ptrdiff_t>(to)));
  return {Own(std::move(out)), {}};
}

// Works on the value as passed, possibly boxed. A missing value and a nil slot are distinct
// errors. Text length counts bytes, not characters.
CallResult Len(const Ref& item) {
  if (!item.Valid()) return {{}, "reflect: call of reflect.Value.Type on zero Value"};
  if (item.NilInterface()) return {{}, "len of nil pointer"};
  const Value& v = *item.p;
  size_t n = 0;
  if (const auto* s = std::get_if<std::string>(&v.v)) {
    n = s->size();
  } else if (const auto* l = std::get_if<List>(&v.v)) {
    n = l->size();
  } else if (const auto* m = std::get_if<Map>(&v.v)) {
    n = m->size();
  } else {
    return {{}, "len of type " + v.TypeName()};
  }
  return {Own(Value(static_cast<int64_t>(n))), {}};
}

// The text the escaping functions work on: a single text as it is, else the
// operands printed as print prints them.
std::string EscaperText(const std::vector<Ref>& args) {
  if (args.size() == 1) {
    Ref a = Unbox(args[0]);
    if (a.Valid()) {
      if (const auto* s = std::get_if<std::string>(&a.p->v)) return *s;
    }
  }
  static const Value kNoValue("<no value>");
  Args list;
  for (const Ref& r : args) {
    Ref a = Unbox(r);
    list.push_back(a.Valid() ? a.p : &kNoValue);
  }
  return Sprint(list);
}

// Works byte by byte, so multibyte UTF-8 passes untouched. NUL becomes the UTF-8 bytes of U+FFFD.
// For example, `a<b` becomes `a&lt;b`.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\0': out += "\xef\xbf\xbd"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string JSEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; continue;
        case '\'': out += "\\'"; continue;
        case '"': out += "\\\""; continue;
        case '<': out += "\\u003C"; continue;
        case '>': out += "\\u003E"; continue;
        case '&': out += "\\u0026"; continue;
        case '=': out += "\\u003D"; continue;
        default: break;
      }
      if (c < ' ') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    char32_t r;
    // A zero length is taken to mean the bytes at `i` do not start a valid UTF-8 sequence.
    size_t n = text::DecodeRune(s, i, &r);
    if (n == 0) {
      out += static_cast<char>(c);  // an invalid byte passes as it is
      continue;
    }
    if (gotext::IsPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      out += fmt::format("\\u{:04X}", static_cast<uint32_t>(r));
    }
    // Skips the rune's remaining bytes; the loop's ++i steps over the last one.
    i += n - 1;
  }
  return out;
}

// How a parameter of a built-in takes its argument: any value as it is
// (reflection), an empty-interface operand, or a text.
enum class Param { kValue, kAny, kString };

struct Signature {
  int num_in;      // parameters, the variadic one counted once
  bool variadic;   // the last parameter takes any number of operands
  Param first;     // the first parameter
  Param rest;      // the others
};

// Any name not listed gets the two-parameter variadic signature, so it needs at least one
// argument. printf needs its format, and its operands are optional.
Signature SignatureOf(std::string_view name) {
  if (name == "print" || name == "println" || name == "html" || name == "js" || name == "urlquery") {
    return {1, true, Param::kAny, Param::kAny};
  }
  if (name == "printf") return {2, true, Param::kString, Param::kAny};
  if (name == "len" || name == "not") return {1, false, Param::kValue, Param::kValue};
  if (name == "ne" || name == "lt" || name == "le" || name == "gt" || name == "ge") {
    return {2, false, Param::kValue, Param::kValue};
  }
  return {2, true, Param::kValue, Param::kValue};  // and, or, call, index, slice, eq
}

// Walks one template tree. WalkTemplate makes a nested Executor that shares the output text and
// step counter and inherits the depth. Variables live on a stack with "$" at the bottom; each
// scope trims it back to a saved size when it ends.
class Executor {
 public:
  Executor(const TreeSet& set, const Tree* tmpl) : set_(set), tmpl_(tmpl) {}

  // Nil data becomes no value, so "{{.X}}" prints "<no value>". "$" is bound before the walk so
  // every scope can reach it.
  void Run(const Value& data, std::string& out) {
    out_ = &out;
    Ref root{&data, nullptr, false};
    if (data.IsNil()) root = Ref{};
    vars_.push_back({"$", root});
    // A name that only appears in a template call, never defined with a body, has no root and
    // fails here before any output.
    if (tmpl_->root == nullptr) Errorf(fmt::format("{} is an incomplete or empty template", gotext::Quote(tmpl_->name)));
    Walk(root, tmpl_->root.get());
  }

 private:
  enum class Flow { kNormal, kBreak, kContinue };

  [[noreturn]] void Errorf(const std::string& msg) {
    const std::string& name = tmpl_->name;
    if (node_ == nullptr) throw ExecFailure{fmt::format("template: {}: {}", name, msg)};
    const std::string& text = *tmpl_->text;
    auto pos = static_cast<size_t>(node_->pos);
    size_t nl = pos == 0 ? std::string::npos : text.rfind('\n', pos - 1);
    size_t col = nl == std::string::npos ? pos : pos - (nl + 1);
    int line = 1;
    for (size_t i = 0; i < pos && i < text.size(); ++i) line += text[i] == '\n';
    throw ExecFailure{fmt::format("template: {}:{}:{}: executing {} at <{}>: {}", tmpl_->parse_name, line, col,
                                  gotext::Quote(name), node_->String(), msg)};
  }

  // Every evaluation step calls this, so an error points at the innermost node being worked on.
  void At(const Node* n) { node_ = n; }

  // Nested bodies and template calls share one depth budget, so a
  // recursive template fails cleanly instead of exhausting the stack.
  // Enters one level; the level ends with the returned guard.
  [[nodiscard]] auto Deeper() {
    // The depth is raised before the check, and the returned guard lowers it again, including when
    // an ExecFailure unwinds.
    if (++depth_ > kMaxExecDepth) Errorf(fmt::format("exceeded maximum template depth ({})", kMaxExecDepth));
    return Defer([this] { --depth_; });
  }

  // Each node costs one step from the budget shared with called templates. Output size is checked
  // before each node, so the text of the last node can pass the limit before the next step fails.
  // The returned Flow carries break and continue up through lists to the enclosing range.
  Flow Walk(const Ref& dot, const Node* node) {
    At(node);
    if (++*steps_ > kMaxExecSteps) Errorf(fmt::format("template execution exceeds {} steps", kMaxExecSteps));
    if (out_->size() > kMaxOutputBytes) Errorf(fmt::format("template output exceeds {} bytes", kMaxOutputBytes));
    switch (node->type) {
      case NodeType::kAction: {
        const auto* a = static_cast<const ActionNode*>(node);
        Ref val = EvalPipeline(dot, a->pipe.get());
        // An action that only declares or assigns variables, like "{{$x := 1}}", prints nothing.
        if (a->pipe->decl.empty()) PrintValue(node, val);
        return Flow::kNormal;
      }
      case NodeType::kBreak: return Flow::kBreak;
      case NodeType::kContinue: return Flow::kContinue;
      case NodeType::kComment: return Flow::kNormal;
      case NodeType::kIf:
      case NodeType::kWith: return WalkIfOrWith(dot, static_cast<const BranchNode*>(node));
      case NodeType::kList: {
        // Each list costs one depth level, which is how nested bodies count against the budget.
        auto deeper = Deeper();
        for (const auto& n : static_cast<const ListNode*>(node)->nodes) {
          // A break or continue stops the list at once and passes upward.
          if (Flow f = Walk(dot, n.get()); f != Flow::kNormal) return f;
        }
        return Flow::kNormal;
      }
      case NodeType::kRange: return WalkRange(dot, static_cast<const BranchNode*>(node));
      case NodeType::kTemplate: WalkTemplate(dot, static_cast<const TemplateNode*>(node)); return Flow::kNormal;
      case NodeType::kText: *out_ += static_cast<const TextNode*>(node)->text; return Flow::kNormal;
      default: Errorf("unknown node: " + node->String());
    }
  }

  // "with" runs its body with dot set to the pipeline's value; "if" keeps dot. Variables declared
  // in the pipeline or the body are dropped afterwards by trimming to `mark`.
  Flow WalkIfOrWith(const Ref& dot, const BranchNode* n) {
    size_t mark = vars_.size();
    Ref val = EvalPipeline(dot, n->pipe.get());
    Flow f = Flow::kNormal;
    if (Truth(val)) {
      f = Walk(n->type == NodeType::kWith ? val : dot, n->list.get());
    } else if (n->else_list) {
      f = Walk(dot, n->else_list.get());
    }
    vars_.resize(mark);
    return f;
  }

  // EvalPipeline pushes the range's declared variables, so `mark` is taken after it. Each pass
  // drops what the body declared but keeps the range variables.
  Flow WalkRange(const Ref& dot, const BranchNode* r) {
    At(r);
    size_t outer_mark = vars_.size();
    Ref val = Unbox(EvalPipeline(dot, r->pipe.get()));
    size_t mark = vars_.size();
    const size_t decls = r->pipe->decl.size();
    // One pass of the body; false when a break ends the range.
    auto one = [&](const Ref& index, const Ref& elem) {
      // For "{{range $i, $e := .L}}" the stack ends [..., $i, $e]: $e gets the element and $i the
      // index or key. With one variable, it gets the element.
      if (decls > 0) vars_[vars_.size() - 1].second = elem;
      if (decls > 1) vars_[vars_.size() - 2].second = index;
      Flow f = Walk(elem, r->list.get());
      vars_.resize(mark);
      // Continue ends only this pass; break stops the whole range.
      return f != Flow::kBreak;
    };
    bool iterated = false;
    if (val.Valid()) {
      const Value& v = *val.p;
      if (const auto* l = std::get_if<List>(&v.v)) {
        for (size_t i = 0; i < l->size(); ++i) {
          iterated = true;
          if (!one(Own(Value(static_cast<int64_t>(i))), ElemOf(val, (*l)[i], v.BoxesElements()))) break;
        }
      } else if (const auto* m = std::get_if<Map>(&v.v)) {
        // Entries come in the Map's own iteration order, and each key is passed as a text value.
        for (const auto& [k, e] : *m) {
          iterated = true;
          if (!one(Own(Value(k)), ElemOf(val, e, v.BoxesElements()))) break;
        }
      } else {
        // Any present value other than a list or map is an error. A missing value simply does not
        // iterate, so the else branch runs.
        Errorf("range can't iterate over " + Format("%v", val));
      }
    }
    // The else branch runs only when no pass ran; a break after one pass still counts as iterated.
    if (!iterated && r->else_list) Walk(dot, r->else_list.get());
    vars_.resize(outer_mark);
    return Flow::kNormal;
  }

  // The called template sees only "$" and dot, both bound to the argument, so the caller's
  // variables are not visible. "{{template "x"}}" with no pipeline passes no value. Depth is
  // copied after Deeper, so recursion keeps counting toward the limit.
  void WalkTemplate(const Ref& dot, const TemplateNode* t) {
    At(t);
    auto it = set_.find(t->name);
    if (it == set_.end()) Errorf(fmt::format("template {} not defined", gotext::Quote(t->name)));
    auto deeper = Deeper();
    Ref new_dot = EvalPipeline(dot, t->pipe.get());
    Executor inner(set_, it->second.get());
    inner.out_ = out_;
    inner.steps_ = steps_;
    inner.depth_ = depth_;
    inner.vars_.push_back({"$", new_dot});
    inner.Walk(new_dot, it->second->root.get());
  }

  // --- Pipelines and commands ---

  Ref EvalPipeline(const Ref& dot, const PipeNode* pipe) {
    if (pipe == nullptr) return Ref{};
    At(pipe);
    std::optional<Ref> value;
    for (const auto& cmd : pipe->cmds) {
      value = Unbox(EvalCommand(dot, cmd.get(), value));
    }
    // A pipeline with no commands yields no value.
    Ref result = value.value_or(Ref{});
    for (const auto& var : pipe->decl) {
      if (pipe->is_assign) {
        SetVar(var->ident[0], result);
      } else {
        vars_.push_back({var->ident[0], result});
      }
    }
    return result;
  }

  // Searches from the innermost variable outward, so an inner declaration shadows an outer one.
  void SetVar(const std::string& name, const Ref& value) {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].first == name) {
        vars_[i].second = value;
        return;
      }
    }
    Errorf("undefined variable: " + name);
  }

  Ref VarValue(const std::string& name) {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].first == name) return vars_[i].second;
    }
    Errorf("undefined variable: " + name);
  }

  // A first word that is not a function or field cannot take arguments or a piped value. For
  // example, "{{.X | 1}}" fails here.
  void NotAFunction(const std::vector<NodePtr>& args, const std::optional<Ref>& final) {
    if (args.size() > 1 || final) Errorf("can't give argument to non-function " + args[0]->String());
  }

  // Fields, chains, identifiers and variables may take arguments. Every other first word must
  // stand alone, which NotAFunction checks below.
  Ref EvalCommand(const Ref& dot, const CommandNode* cmd, const std::optional<Ref>& final) {
    const Node* first = cmd->args[0].get();
    switch (first->type) {
      case NodeType::kField:
        return EvalFieldNode(dot, static_cast<const FieldNode*>(first), &cmd->args, final);
      case NodeType::kChain:
        return EvalChainNode(dot, static_cast<const ChainNode*>(first), &cmd->args, final);
      case NodeType::kIdentifier:
        return EvalFunction(dot, static_cast<const IdentifierNode*>(first), cmd, &cmd->args, final);
      case NodeType::kPipe:
        NotAFunction(cmd->args, final);
        return EvalPipeline(dot, static_cast<const PipeNode*>(first));
      case NodeType::kVariable:
        return EvalVariableNode(dot, static_cast<const VariableNode*>(first), &cmd->args, final);
      default: break;
    }
    At(first);
    NotAFunction(cmd->args, final);
    switch (first->type) {
      case NodeType::kBool: return Own(Value(static_cast<const BoolNode*>(first)->value));
      case NodeType::kDot: return dot;
      // A bare nil cannot be a command, though it may appear as an argument.
      case NodeType::kNil: Errorf("nil is not a command");
      case NodeType::kNumber: return IdealConstant(static_cast<const NumberNode*>(first));
      case NodeType::kString: return Own(Value(static_cast<const StringNode*>(first)->text));
      default: break;
    }
    Errorf("can't evaluate command " + gotext::Quote(first->String()));
  }

  // Chooses a type for a literal. Complex comes first. Float is chosen only when the text has a
  // fraction or exponent mark and is neither a hex integer nor a rune, because a hex literal like
  // 0x1E contains 'E'. Otherwise the literal is an int. For example, 1e3 gives the float 1000, and
  // 0x1F and 'a' give ints.
  Ref IdealConstant(const NumberNode* c) {
    At(c);
    const std::string& t = c->text;
    bool hex_int = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') && t.find_first_of("pP") == std::string::npos;
    bool rune_int = !t.empty() && t[0] == '\'';
    if (c->is_complex) return Own(Value(c->complex128));
    if (c->is_float && !hex_int && !rune_int && t.find_first_of(".eEpP") != std::string::npos) {
      return Own(Value(c->float64));
    }
    if (c->is_int) return Own(Value(c->int64));
    // A literal that fits only an unsigned type, such as 18446744073709551615, is rejected.
    if (c->is_uint) Errorf(t + " overflows int");
    return Ref{};
  }

  Ref EvalFieldNode(const Ref& dot, const FieldNode* field, const std::vector<NodePtr>* args,
                    const std::optional<Ref>& final) {
    At(field);
    return EvalFieldChain(dot, dot, field, field->ident, args, final);
  }

  Ref EvalChainNode(const Ref& dot, const ChainNode* chain, const std::vector<NodePtr>* args,
                    const std::optional<Ref>& final) {
    At(chain);
    if (chain->field.empty()) Errorf("internal error: no fields in evalChainNode");
    // "(nil).X" is refused before evaluation instead of yielding no value.
    if (chain->node->type == NodeType::kNil) Errorf("indirection through explicit nil in " + chain->String());
    Ref pipe = EvalArg(dot, std::nullopt, chain->node.get());
    return EvalFieldChain(dot, pipe, chain, chain->field, args, final);
  }

  Ref EvalVariableNode(const Ref& dot, const VariableNode* var, const std::vector<NodePtr>* args,
                       const std::optional<Ref>& final) {
    At(var);
    Ref value = VarValue(var->ident[0]);
    if (var->ident.size() == 1) {
      if (args != nullptr) NotAFunction(*args, final);
      return value;
    }
    std::vector<std::string> rest(var->ident.begin() + 1, var->ident.end());
    return EvalFieldChain(dot, value, var, rest, args, final);
  }

  // Every identifier but the last is looked up plainly; only the last receives the arguments and
  // piped value. For example, in ".A.B.C", A and B take no arguments.
  Ref EvalFieldChain(const Ref& /*dot*/, Ref receiver, const Node* node, const std::vector<std::string>& ident,
                     const std::vector<NodePtr>* args, const std::optional<Ref>& final) {
    size_t n = ident.size();
    for (size_t i = 0; i + 1 < n; ++i) receiver = EvalField(ident[i], node, nullptr, std::nullopt, receiver);
    return EvalField(ident[n - 1], node, args, final, receiver);
  }

  Ref EvalFunction(const Ref& dot, const IdentifierNode* node, const Node* cmd, const std::vector<NodePtr>* args,
                   const std::optional<Ref>& final) {
    At(node);
    return EvalCall(dot, node->ident, cmd, args, final);
  }

  // A missing receiver gives no value, so ".A.B" with A absent prints "<no value>" rather than
  // failing. A nil slot is an error. Records are searched by field name in order, and maps are
  // looked up by key, with a missing key giving no value. Since the data holds no methods, any
  // argument is an error.
  Ref EvalField(const std::string& name, const Node* node, const std::vector<NodePtr>* args,
                const std::optional<Ref>& final, const Ref& receiver) {
    (void)node;
    if (!receiver.Valid()) return Ref{};
    std::string typ = TypeOf(receiver);
    if (receiver.NilInterface()) Errorf(fmt::format("nil pointer evaluating {}.{}", typ, name));
    Ref r = Unbox(receiver);
    bool has_args = (args != nullptr && args->size() > 1) || final.has_value();
    if (const auto* fields = std::get_if<Fields>(&r.p->v)) {
      for (const auto& [k, v] : *fields) {
        if (k != name) continue;
        if (has_args) Errorf(name + " has arguments but cannot be invoked as function");
        return ElemOf(r, v, false);
      }
    } else if (const auto* m = std::get_if<Map>(&r.p->v)) {
      if (has_args) Errorf(name + " is not a method but has arguments");
      auto it = m->find(name);
      if (it == m->end()) return Ref{};
      return ElemOf(r, it->second, r.p->BoxesElements());
    }
    Errorf(fmt::format("can't evaluate field {} in type {}", name, typ));
  }

  // --- Calls of the built-in functions ---

  Ref EvalCall(const Ref& dot, const std::string& name, const Node* node, const std::vector<NodePtr>* all_args,
               const std::optional<Ref>& final) {
    std::vector<const Node*> args;
    if (all_args != nullptr) {
      for (size_t i = 1; i < all_args->size(); ++i) args.push_back((*all_args)[i].get());
    }
    Signature sig = SignatureOf(name);
    size_t num_in = args.size() + (final ? 1 : 0);
    size_t num_fixed = args.size();
    if (sig.variadic) {
      num_fixed = static_cast<size_t>(sig.num_in - 1);
      if (num_in < num_fixed) {
        Errorf(fmt::format("wrong number of args for {}: want at least {} got {}", name, sig.num_in - 1, args.size()));
      }
    } else if (num_in != static_cast<size_t>(sig.num_in)) {
      Errorf(fmt::format("wrong number of args for {}: want {} got {}", name, sig.num_in, num_in));
    }
    auto param = [&](size_t i) { return i == 0 ? sig.first : sig.rest; };

    // Short-circuits left to right. The operand that decides is returned as it is, not as a bool,
    // and when none decides the last one is returned, the piped value being last. For example,
    // "{{or .A "x"}}" gives "x" when .A is empty.
    if (name == "and" || name == "or") {
      Ref v;
      for (const Node* arg : args) {
        v = EvalArg(dot, Param::kValue, arg);
        if (Truth(v) == (name == "or")) return v;
      }
      if (final) v = ValidateType(*final, Param::kValue);
      return v;
    }

    std::vector<Ref> argv;
    size_t i = 0;
    for (; i < num_fixed && i < args.size(); ++i) argv.push_back(EvalArg(dot, param(i), args[i]));
    if (sig.variadic) {
      for (; i < args.size(); ++i) argv.push_back(EvalArg(dot, sig.rest, args[i]));
    }
    // The piped value is checked against the parameter of its position. For "{{"%d" | printf}}"
    // that position is 0, so it must be text.
    if (final) argv.push_back(ValidateType(*final, param(num_in - 1)));

    CallResult r = Call(name, argv);
    if (!r.error.empty()) {
      // The error points at the command, not at the last argument evaluated.
      At(node);
      Errorf(fmt::format("error calling {}: {}", name, r.error));
    }
    return r.value;
  }

  CallResult Call(const std::string& name, const std::vector<Ref>& argv) {
    // `rest` holds all operands but the first. argv can be empty only for the one-parameter
    // variadic functions, which never read argv[0].
    std::vector<Ref> rest(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    auto text = [](std::string s) { return CallResult{Own(Value(std::move(s))), {}}; };
    auto operands = [&](size_t from) {
      Args list;
      for (size_t k = from; k < argv.size(); ++k) {
        Ref a = Unbox(argv[k]);
        list.push_back(a.Valid() ? a.p : &kNil);
      }
      return list;
    };
    if (name == "not") return {Own(Value(!Truth(argv[0]))), {}};
    if (name == "len") return Len(argv[0]);
    if (name == "index") return Index(argv[0], rest);
    if (name == "slice") return Slice(argv[0], rest);
    if (name == "eq") return Eq(argv[0], rest);
    if (name == "ne" || name == "lt" || name == "le" || name == "gt" || name == "ge") {
      return Compare(name, argv[0], argv[1]);
    }
    if (name == "print") return text(Sprint(operands(0)));
    if (name == "println") return text(Sprintln(operands(0)));
    // ValidateType already proved the format is a present, unboxed text, so the get cannot fail.
    if (name == "printf") return text(Sprintf(std::get<std::string>(Unbox(argv[0]).p->v), operands(1)));
    if (name == "html") return text(HTMLEscape(EscaperText(argv)));
    if (name == "js") return text(JSEscape(EscaperText(argv)));
    if (name == "urlquery") {
      std::string out;
      gotext::AppendQueryEscaped(out, EscaperText(argv));
      return text(std::move(out));
    }
    // call: there are no function values in the data.
    Ref fn = Unbox(argv[0]);
    if (!fn.Valid()) return {{}, "call of nil"};
    return {{}, "non-function of type " + fn.p->TypeName()};
  }

  // An argument as the parameter takes it; nullopt: no parameter type.
  Ref ValidateType(const Ref& value, std::optional<Param> p) {
    if (!value.Valid()) {
      if (!p || *p != Param::kString) return Ref{};
      Errorf("invalid value; expected string");
    }
    if (!p || *p != Param::kString) return value;
    Ref v = value;
    if (v.boxed && !v.p->IsNil()) v.boxed = false;
    if (!v.boxed && std::holds_alternative<std::string>(v.p->v)) return v;
    Errorf("wrong type for value; expected string; got " + TypeOf(v));
  }

  // Nested fields, variables, identifiers and chains are evaluated with no arguments. A function
  // taking operands must therefore be parenthesized, as in "(len .L)"; a bare "len" as an argument
  // fails the arity check.
  Ref EvalArg(const Ref& dot, std::optional<Param> p, const Node* n) {
    At(n);
    switch (n->type) {
      case NodeType::kDot: return ValidateType(dot, p);
      case NodeType::kNil:
        // nil cannot fill a text parameter; elsewhere it becomes no value.
        if (p && *p == Param::kString) Errorf("cannot assign nil to string");
        return Ref{};
      case NodeType::kField: {
        std::vector<NodePtr> none;
        return ValidateType(EvalFieldChain(dot, dot, n, static_cast<const FieldNode*>(n)->ident, nullptr, std::nullopt),
                            p);
      }
      case NodeType::kVariable:
        return ValidateType(EvalVariableNode(dot, static_cast<const VariableNode*>(n), nullptr, std::nullopt), p);
      case NodeType::kPipe: return ValidateType(EvalPipeline(dot, static_cast<const PipeNode*>(n)), p);
      case NodeType::kIdentifier: {
        const auto* id = static_cast<const IdentifierNode*>(n);
        At(id);
        return ValidateType(EvalCall(dot, id->ident, id, nullptr, std::nullopt), p);
      }
      case NodeType::kChain:
        return ValidateType(EvalChainNode(dot, static_cast<const ChainNode*>(n), nullptr, std::nullopt), p);
      default: break;
    }
    // For a text parameter, only a string literal is accepted among the constants; numbers and
    // bools are rejected.
    if (p && *p == Param::kString) {
      if (n->type == NodeType::kString) return Own(Value(static_cast<const StringNode*>(n)->text));
      Errorf("expected string; found " + n->String());
    }
    switch (n->type) {
      case NodeType::kBool: return Own(Value(static_cast<const BoolNode*>(n)->value));
      case NodeType::kNumber: return IdealConstant(static_cast<const NumberNode*>(n));
      case NodeType::kString: return Own(Value(static_cast<const StringNode*>(n)->text));
      default: break;
    }
    Errorf("can't handle assignment of " + n->String() + " to empty interface argument");
  }

  // A missing value or a nil slot prints "<no value>"; anything else is printed as print prints
  // it.
  void PrintValue(const Node* n, const Ref& v) {
    At(n);
    Ref u = Unbox(v);
    if (!u.Valid()) {
      *out_ += "<no value>";
      return;
    }
    *out_ += Sprint({u.p});
  }

  // Borrowed from Execute, which keeps the parsed set alive for the whole run.
  const TreeSet& set_;
  const Tree* tmpl_;
  std::string* out_ = nullptr;
  // Used only by the top-level executor; nested ones point `steps_` at their caller's counter.
  int64_t own_steps_ = 0;
  int64_t* steps_ = &own_steps_;  // shared with the executors of called templates
  const Node* node_ = nullptr;
  // Name and value pairs, innermost last. Scopes are ended by resizing to a saved length.
  std::vector<std::pair<std::string, Ref>> vars_;
  // Nested executors start from their caller's depth rather than sharing it; the caller's guard
  // restores its own count.
  int depth_ = 0;
};

}  // namespace

// tree::Parse yields every tree keyed by name. The set is shared and const, so copies of a
// Template share one set.
Result<Template> Template::Parse(std::string_view name, std::string_view text) {
  auto set = tree::Parse(name, text);
  if (!set) return Fail(set.error());
  Template t;
  t.name_ = std::string(name);
  t.set_ = std::make_shared<const tree::TreeSet>(std::move(*set));
  return t;
}

Result<std::string> Template::Execute(const Value& data) const {
  std::string out;
  // A Template that holds no parsed set renders empty text.
  if (!set_) return out;
  auto it = set_->find(name_);
  if (it == set_->end()) {
    return Failf("template: {}: {} is an incomplete or empty template", name_, gotext::Quote(name_));
  }
  try {
    // Each call builds a fresh Executor, so concurrent executions share only the immutable set.
    // ExecFailure is caught here, so it never reaches the caller.
    Executor(*set_, it->second.get()).Run(data, out);
  } catch (const ExecFailure& f) {
    return Fail(Error(f.message));
  }
  return out;
}

}  // namespace ferrow::prompt
