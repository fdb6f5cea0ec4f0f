/*
 * Parses one source file with the tree-sitter grammar chosen by its extension and answers one
 * request as JSON text in out. For an outline, a per-language walker runs over the root's children
 * and builds a tree of Sym records, which write_symbols serializes. For a body, the same outline
 * locates the named definition; the match is then widened to the whole definition and may be cut
 * to a line limit. For syntax errors, a cursor walk lists the error and missing nodes. Failures
 * before a tree exists write a plain message, not JSON, and return false.
 */
#include "extract.h"

#include <stdlib.h>
#include <string.h>
#include <tree_sitter/api.h>

#include "grammars.h"

typedef enum { L_PYTHON, L_GO, L_JS, L_TS, L_TSX, L_RUST, L_JAVA, L_C, L_CPP, L_RUBY, L_CSHARP, L_BASH } Lang;

// Compared exactly and case-sensitively with the text after the last dot, so "PY" or "py3" is
// unsupported, and .h is parsed as C, not C++.
static const struct {
  const char* ext;
  Lang lang;
} kExtensions[] = {
    {"py", L_PYTHON}, {"go", L_GO},    {"js", L_JS},     {"jsx", L_JS},    {"ts", L_TS},       {"tsx", L_TSX},
    {"rs", L_RUST},   {"java", L_JAVA}, {"c", L_C},      {"h", L_C},       {"cc", L_CPP},      {"cpp", L_CPP},
    {"cxx", L_CPP},   {"hpp", L_CPP},  {"rb", L_RUBY},   {"cs", L_CSHARP}, {"sh", L_BASH},     {"bash", L_BASH},
};

// Returns NULL only for a value outside Lang.
static const TSLanguage* grammar(Lang l) {
  switch (l) {
    case L_PYTHON: return tree_sitter_python();
    case L_GO: return tree_sitter_go();
    case L_JS: return tree_sitter_javascript();
    case L_TS: return tree_sitter_typescript();
    case L_TSX: return tree_sitter_tsx();
    case L_RUST: return tree_sitter_rust();
    case L_JAVA: return tree_sitter_java();
    case L_C: return tree_sitter_c();
    case L_CPP: return tree_sitter_cpp();
    case L_RUBY: return tree_sitter_ruby();
    case L_CSHARP: return tree_sitter_c_sharp();
    case L_BASH: return tree_sitter_bash();
  }
  return NULL;
}

// The text after the last "." of the whole path (all of it without a dot).
static bool language_of(const Buf* path, Lang* out) {
  const char* p = path->data ? path->data : "";
  size_t n = path->len, start = 0;
  // Scanning backwards finds the last dot of the whole path. "src/x.tar.py" gives "py",
  // "dir.d/run" gives "d/run", and a path with no dot is compared whole.
  for (size_t i = n; i > 0; i--) {
    if (p[i - 1] == '.') {
      start = i;
      break;
    }
  }
  for (size_t k = 0; k < sizeof kExtensions / sizeof kExtensions[0]; k++) {
    size_t el = strlen(kExtensions[k].ext);
    if (n - start == el && memcmp(p + start, kExtensions[k].ext, el) == 0) {
      *out = kExtensions[k].lang;
      return true;
    }
  }
  return false;
}

// ---- symbols ----

typedef struct Sym Sym;
// One outline entry; a zeroed Sym serves as the outline's root. children is an owned array grown
// by add, and node lets the body search look inside the definition this entry came from.
struct Sym {
  Buf name, kind, sig;
  uint32_t line;
  TSNode node;  // the node the symbol was made from
  Sym* children;
  size_t nchildren, cap;
};

typedef struct {
  const char* code;
  uint32_t len;
  Lang lang;
} Src;

static bool is(TSNode n, const char* type) { return strcmp(ts_node_type(n), type) == 0; }

// Copies the node's source text, clamped to the code length; a node that ends at or before its
// start adds nothing.
static void put_text(Buf* b, const Src* s, TSNode n) {
  uint32_t a = ts_node_start_byte(n), e = ts_node_end_byte(n);
  if (e > s->len) e = s->len;
  if (a < e) buf_put(b, s->code + a, e - a);
}

static TSNode field(TSNode n, const char* name) { return ts_node_child_by_field_name(n, name, (uint32_t)strlen(name)); }

// The text of field `name`, or `def` when the node has none.
static void put_field(Buf* b, const Src* s, TSNode n, const char* name, const char* def) {
  TSNode f = field(n, name);
  if (ts_node_is_null(f)) {
    buf_puts(b, def);
  } else {
    put_text(b, s, f);
  }
}

// Grows children to 8 entries, then doubles. The realloc can move earlier siblings, so a Sym
// pointer holds only until the next add to the same parent; each walker finishes one symbol,
// including its own children, before adding the next sibling.
static Sym* add(Sym* parent, const char* kind, TSNode at) {
  if (parent->nchildren == parent->cap) {
    parent->cap = parent->cap ? parent->cap * 2 : 8;
    parent->children = realloc(parent->children, parent->cap * sizeof(Sym));
    if (!parent->children) abort();
  }
  Sym* s = &parent->children[parent->nchildren++];
  memset(s, 0, sizeof *s);
  buf_puts(&s->kind, kind);
  // Tree-sitter rows are 0-based, so line is 1-based. The memset gives the Bufs their empty zero
  // state before the appends.
  s->line = ts_node_start_point(at).row + 1;
  s->node = at;
  return s;
}

// A symbol named by the node's "name" field; NULL when the node has none.
static Sym* add_named(Sym* parent, const Src* s, const char* kind, TSNode at) {
  // A node without a name field adds nothing, and callers take the NULL to mean there is no symbol
  // here.
  TSNode name = field(at, "name");
  if (ts_node_is_null(name)) return NULL;
  Sym* sym = add(parent, kind, at);
  put_text(&sym->name, s, name);
  return sym;
}

// Writes a, then the name, then b: "def ", "run" and "" give "def run".
static void sig_text(Sym* sym, const char* a, const Buf* name, const char* b) {
  buf_puts(&sym->sig, a);
  buf_put(&sym->sig, name->data, name->len);
  buf_puts(&sym->sig, b);
}

// {kind} {name}
static Sym* add_kind_name(Sym* parent, const Src* s, const char* kind, TSNode at) {
  Sym* sym = add_named(parent, s, kind, at);
  if (sym) {
    buf_puts(&sym->sig, kind);
    buf_putc(&sym->sig, ' ');
    buf_put(&sym->sig, sym->name.data, sym->name.len);
  }
  return sym;
}

// {name}{params}
static Sym* add_name_params(Sym* parent, const Src* s, const char* kind, TSNode at) {
  Sym* sym = add_named(parent, s, kind, at);
  if (sym) {
    buf_put(&sym->sig, sym->name.data, sym->name.len);
    put_field(&sym->sig, s, at, "parameters", "()");
  }
  return sym;
}

// ---- Python ----

static void py_function(Sym* parent, const Src* s, TSNode n) {
  // The signature is "def " plus the name plus the parameter text, as in "def run(self, x)"; "()"
  // stands in when there is no parameters field.
  Sym* sym = add_named(parent, s, "function", n);
  if (!sym) return;
  sig_text(sym, "def ", &sym->name, "");
  put_field(&sym->sig, s, n, "parameters", "()");
}

static void py_node(Sym* root, const Src* s, TSNode n, bool members) {
  if (is(n, "function_definition")) {
    py_function(root, s, n);
  } else if (is(n, "class_definition")) {
    Sym* sym = add_named(root, s, "class", n);
    if (!sym) return;
    sig_text(sym, "class ", &sym->name, "");
    // members is false for a class reached through a decorator, so a decorated class is listed
    // without its methods.
    if (!members) return;
    TSNode body = field(n, "body");
    uint32_t c = ts_node_named_child_count(body);
    // Decorated methods are unwrapped to their definition field, so a method under @property is
    // still listed.
    for (uint32_t i = 0; i < c && !ts_node_is_null(body); i++) {
      TSNode m = ts_node_named_child(body, i);
      if (is(m, "decorated_definition")) m = field(m, "definition");
      if (!ts_node_is_null(m) && is(m, "function_definition")) py_function(sym, s, m);
    }
  } else if (is(n, "decorated_definition")) {
    // Only the first function or class inside the decorated definition counts; the decorators
    // themselves are skipped.
    uint32_t c = ts_node_named_child_count(n);
    for (uint32_t i = 0; i < c; i++) {
      TSNode d = ts_node_named_child(n, i);
      if (is(d, "function_definition") || is(d, "class_definition")) {
        py_node(root, s, d, false);
        return;
      }
    }
  }
}

// ---- Go ----

static void go_node(Sym* root, const Src* s, TSNode n) {
  bool method = is(n, "method_declaration");
  if (method || is(n, "function_declaration")) {
    Sym* sym = add_named(root, s, method ? "method" : "function", n);
    if (!sym) return;
    // A method gets its receiver in the signature, as in "func (s *S) Run(x int) error"; the
    // result text follows after a space only when there is one.
    buf_puts(&sym->sig, "func ");
    if (method) {
      put_field(&sym->sig, s, n, "receiver", "()");
      buf_putc(&sym->sig, ' ');
    }
    buf_put(&sym->sig, sym->name.data, sym->name.len);
    put_field(&sym->sig, s, n, "parameters", "()");
    TSNode result = field(n, "result");
    if (!ts_node_is_null(result)) {
      buf_putc(&sym->sig, ' ');
      put_text(&sym->sig, s, result);
    }
  } else if (is(n, "type_declaration")) {
    // Only the first spec is used, so "type ( A int; B string )" lists A alone, and the whole
    // declaration node is kept for the body search.
    if (ts_node_named_child_count(n) == 0) return;
    TSNode spec = ts_node_named_child(n, 0);
    TSNode name = field(spec, "name");
    if (ts_node_is_null(name)) return;
    Sym* sym = add(root, "type", n);
    put_text(&sym->name, s, name);
    sig_text(sym, "type ", &sym->name, "");
  }
}

// ---- JavaScript, TypeScript, TSX ----

static void js_members(Sym* sym, const Src* s, TSNode decl) {
  TSNode body = field(decl, "body");
  if (ts_node_is_null(body)) return;
  uint32_t c = ts_node_named_child_count(body);
  for (uint32_t i = 0; i < c; i++) {
    TSNode m = ts_node_named_child(body, i);
    if (is(m, "method_definition")) {
      Sym* ms = add_named(sym, s, "method", m);
      if (!ms) continue;
      buf_put(&ms->sig, ms->name.data, ms->name.len);
      buf_putc(&ms->sig, '(');
      TSNode p = field(m, "parameters");
      if (!ts_node_is_null(p)) {
        Buf t = {0};
        put_text(&t, s, p);
        // Parentheses around the parameter text are stripped and added back once: "(a, b)" gives
        // "m(a, b)".
        size_t a = 0, e = t.len;
        while (a < e && t.data[a] == '(') a++;
        while (e > a && t.data[e - 1] == ')') e--;
        buf_put(&ms->sig, t.data + a, e - a);
        free(t.data);
      }
      buf_putc(&ms->sig, ')');
    } else if (is(m, "public_field_definition")) {
      Sym* fs = add_named(sym, s, "field", m);
      if (fs) buf_put(&fs->sig, fs->name.data, fs->name.len);
    }
  }
}

static void js_node(Sym* root, const Src* s, TSNode n, const char* prefix) {
  if (is(n, "class_declaration") || is(n, "interface_declaration")) {
    bool cls = is(n, "class_declaration");
    Sym* sym = add_named(root, s, cls ? "class" : "interface", n);
    if (!sym) return;
    // prefix is "export " only when this node was reached from an export statement, giving "export
    // class Foo".
    buf_puts(&sym->sig, prefix);
    sig_text(sym, cls ? "class " : "interface ", &sym->name, "");
    js_members(sym, s, n);
  } else if (is(n, "type_alias_declaration")) {
    Sym* sym = add_named(root, s, "type", n);
    if (sym) sig_text(sym, "type ", &sym->name, "");
  } else if (is(n, "function_declaration")) {
    Sym* sym = add_named(root, s, "function", n);
    if (!sym) return;
    buf_puts(&sym->sig, prefix);
    sig_text(sym, "function ", &sym->name, "");
    put_field(&sym->sig, s, n, "parameters", "()");
  } else if (is(n, "variable_declaration")) {
    uint32_t c = ts_node_named_child_count(n);
    for (uint32_t i = 0; i < c; i++) {
      TSNode d = ts_node_named_child(n, i);
      if (!is(d, "variable_declarator")) continue;
      // Only declarators whose value is an arrow function count: "const f = (x) => x + 1" gives
      // the function f with the signature "const f = (x) => ...". Other variables are skipped.
      TSNode arrow = {0};
      bool found = false;
      uint32_t dc = ts_node_named_child_count(d);
      for (uint32_t k = 0; k < dc && !found; k++) {
        TSNode ch = ts_node_named_child(d, k);
        if (is(ch, "arrow_function")) {
          arrow = ch;
          found = true;
        }
      }
      if (!found) continue;
      Sym* sym = add_named(root, s, "function", d);
      if (!sym) continue;
      sig_text(sym, "const ", &sym->name, " = ");
      put_field(&sym->sig, s, arrow, "parameters", "()");
      buf_puts(&sym->sig, " => ...");
    }
  } else if (is(n, "export_statement") && prefix[0] == '\0') {
    uint32_t c = ts_node_named_child_count(n);
    for (uint32_t i = 0; i < c; i++) {
      TSNode d = ts_node_named_child(n, i);
      if (is(d, "class_declaration") || is(d, "function_declaration")) {
        js_node(root, s, d, "export ");
        return;
      }
    }
  }
}

// ---- Rust ----

static void rust_function(Sym* parent, const Src* s, TSNode n) {
  Sym* sym = add_named(parent, s, "function", n);
  if (!sym) return;
  sig_text(sym, "fn ", &sym->name, "");
  put_field(&sym->sig, s, n, "parameters", "()");
}

static void rust_node(Sym* root, const Src* s, TSNode n) {
  // Each of these items maps to a kind and gets the signature "{kind} {name}", so a struct_item
  // Foo gives "struct Foo".
  static const char* kItems[][2] = {{"struct_item", "struct"}, {"enum_item", "enum"},     {"trait_item", "trait"},
                                    {"type_item", "type"},     {"const_item", "const"},   {"static_item", "static"},
                                    {"mod_item", "module"}};
  if (is(n, "function_item")) {
    rust_function(root, s, n);
    return;
  }
  for (size_t k = 0; k < sizeof kItems / sizeof kItems[0]; k++) {
    if (is(n, kItems[k][0])) {
      add_kind_name(root, s, kItems[k][1], n);
      return;
    }
  }
  // An impl has no name field, so "impl " plus the type text serves as both name and signature,
  // and its functions become children.
  if (is(n, "impl_item")) {
    TSNode type = field(n, "type");
    if (ts_node_is_null(type)) return;
    Sym* sym = add(root, "impl", n);
    buf_puts(&sym->name, "impl ");
    put_text(&sym->name, s, type);
    buf_put(&sym->sig, sym->name.data, sym->name.len);
    TSNode body = field(n, "body");
    uint32_t c = ts_node_is_null(body) ? 0 : ts_node_named_child_count(body);
    for (uint32_t i = 0; i < c; i++) {
      TSNode m = ts_node_named_child(body, i);
      if (is(m, "function_item")) rust_function(sym, s, m);
    }
  }
}

// ---- Java and C# ----

// The type declarations of both: `decls` maps node types to kinds; methods
// and constructors are the same in both, `other` takes the other members.
typedef const char* const KindTable[2];
// Only the first matching kind is used. Methods and constructors get "{name}{params}", and every
// other body member goes to other, which picks out fields or properties.
static void type_members(Sym* root, const Src* s, TSNode n, const KindTable* decls, size_t ndecls,
                         void (*other)(Sym* owner, const Src* s, TSNode m)) {
  for (size_t k = 0; k < ndecls; k++) {
    if (!is(n, decls[k][0])) continue;
    Sym* sym = add_kind_name(root, s, decls[k][1], n);
    if (!sym) return;
    TSNode body = field(n, "body");
    uint32_t c = ts_node_is_null(body) ? 0 : ts_node_named_child_count(body);
    for (uint32_t i = 0; i < c; i++) {
      TSNode m = ts_node_named_child(body, i);
      if (is(m, "method_declaration")) {
        add_name_params(sym, s, "method", m);
      } else if (is(m, "constructor_declaration")) {
        add_name_params(sym, s, "constructor", m);
      } else {
        other(sym, s, m);
      }
    }
    return;
  }
}

// One field declaration can declare several names, as in "int a, b;", so each declarator becomes
// its own field.
static void java_field(Sym* sym, const Src* s, TSNode m) {
  if (!is(m, "field_declaration")) return;
  uint32_t fc = ts_node_named_child_count(m);
  for (uint32_t j = 0; j < fc; j++) {
    TSNode d = ts_node_named_child(m, j);
    if (!is(d, "variable_declarator")) continue;
    Sym* f = add_named(sym, s, "field", d);
    if (f) buf_put(&f->sig, f->name.data, f->name.len);
  }
}

static void csharp_field(Sym* sym, const Src* s, TSNode m) {
  if (!is(m, "field_declaration") && !is(m, "property_declaration")) return;
  // The kind follows the node type, field or property, and the bare name is the signature.
  Sym* f = add_named(sym, s, is(m, "field_declaration") ? "field" : "property", m);
  if (f) buf_put(&f->sig, f->name.data, f->name.len);
}

static void java_node(Sym* root, const Src* s, TSNode n) {
  static const KindTable kDecls[] = {{"class_declaration", "class"},
                                     {"interface_declaration", "interface"},
                                     {"enum_declaration", "enum"},
                                     {"annotation_type_declaration", "annotation"}};
  type_members(root, s, n, kDecls, sizeof kDecls / sizeof kDecls[0], java_field);
}

static void csharp_node(Sym* root, const Src* s, TSNode n) {
  static const KindTable kDecls[] = {{"class_declaration", "class"},
                                     {"struct_declaration", "struct"},
                                     {"interface_declaration", "interface"},
                                     {"enum_declaration", "enum"},
                                     {"namespace_declaration", "namespace"}};
  type_members(root, s, n, kDecls, sizeof kDecls / sizeof kDecls[0], csharp_field);
}

// ---- C and C++ ----

// The declarator kinds between a definition and the name it declares.
static bool is_declarator(TSNode n) {
  static const char* kKinds[] = {"function_declarator",   "pointer_declarator",  "reference_declarator",
                                 "parenthesized_declarator", "attributed_declarator", "array_declarator",
                                 "init_declarator"};
  const char* t = ts_node_type(n);
  for (size_t k = 0; k < sizeof kKinds / sizeof kKinds[0]; k++) {
    if (strcmp(t, kKinds[k]) == 0) return true;
  }
  return false;
}

// A function definition's name and parameters: the declarator chain
// (pointers, references, parentheses, the function declarator) is followed
// down to the declared name, so "int *make(void)" is named make.
static void c_function(Sym* parent, const Src* s, TSNode n) {
  // No declarator field means no symbol. For "int *make(void)" the walk goes through
  // pointer_declarator and function_declarator (keeping "(void)") to the identifier make, giving
  // the signature "make(void)".
  TSNode d = field(n, "declarator");
  if (ts_node_is_null(d)) return;
  TSNode params = {0};
  bool has_params = false;
  TSNode name = d;
  while (is_declarator(name)) {
    // Only the outermost function declarator on the walk supplies the parameters.
    if (!has_params && is(name, "function_declarator")) {
      params = field(name, "parameters");
      has_params = !ts_node_is_null(params);
    }
    TSNode next = field(name, "declarator");
    if (ts_node_is_null(next)) {
      // Some declarators hold the inner one as a plain child rather than a field; one with no
      // named child at all yields no symbol.
      if (ts_node_named_child_count(name) == 0) return;
      next = ts_node_named_child(name, 0);
    }
    name = next;
  }
  Sym* sym = add(parent, "function", n);
  // The name is the whole node where the walk stopped, so an out-of-class definition keeps its
  // qualifier, as in "Foo::bar".
  put_text(&sym->name, s, name);
  buf_put(&sym->sig, sym->name.data, sym->name.len);
  if (has_params) {
    put_text(&sym->sig, s, params);
  } else {
    buf_puts(&sym->sig, "()");
  }
}

static void c_node(Sym* root, const Src* s, TSNode n, bool cpp) {
  if (is(n, "function_definition")) {
    c_function(root, s, n);
  } else if (is(n, "struct_specifier") || is(n, "enum_specifier") || (cpp && is(n, "class_specifier"))) {
    const char* kind = is(n, "struct_specifier") ? "struct" : is(n, "enum_specifier") ? "enum" : "class";
    Sym* sym = add_kind_name(root, s, kind, n);
    // C structs and enums are listed without members; in C++ only the function definitions written
    // inside the body become children.
    if (!sym || !cpp) return;
    TSNode body = field(n, "body");
    uint32_t c = ts_node_is_null(body) ? 0 : ts_node_named_child_count(body);
    for (uint32_t i = 0; i < c; i++) {
      TSNode m = ts_node_named_child(body, i);
      if (is(m, "function_definition")) c_function(sym, s, m);
    }
  } else if (is(n, "type_definition")) {
    // The first type_identifier child of a typedef is its new name, giving "typedef Name"; a
    // typedef without one adds nothing.
    uint32_t c = ts_node_child_count(n);
    for (uint32_t i = 0; i < c; i++) {
      TSNode ch = ts_node_child(n, i);
      if (is(ch, "type_identifier")) {
        Sym* sym = add(root, "type", n);
        put_text(&sym->name, s, ch);
        sig_text(sym, "typedef ", &sym->name, "");
        return;
      }
    }
  } else if (cpp && is(n, "namespace_definition")) {
    // Namespaces are listed on their own, and the outline does not enter their bodies.
    add_kind_name(root, s, "namespace", n);
  }
}

// ---- Ruby and Bash ----

static void ruby_method(Sym* parent, const Src* s, TSNode n) {
  bool single = is(n, "singleton_method");
  Sym* sym = add_named(parent, s, single ? "singleton_method" : "method", n);
  if (!sym) return;
  sig_text(sym, single ? "def self." : "def ", &sym->name, "");
  // Parameters default to nothing, so a method written without parentheses stays "def run".
  put_field(&sym->sig, s, n, "parameters", "");
}

static void ruby_node(Sym* root, const Src* s, TSNode n) {
  if (is(n, "method") || is(n, "singleton_method")) {
    ruby_method(root, s, n);
  } else if (is(n, "class") || is(n, "module")) {
    // The node type doubles as the kind, giving "class Foo" or "module Bar".
    Sym* sym = add_kind_name(root, s, ts_node_type(n), n);
    if (!sym) return;
    TSNode body = field(n, "body");
    uint32_t c = ts_node_is_null(body) ? 0 : ts_node_named_child_count(body);
    for (uint32_t i = 0; i < c; i++) {
      TSNode m = ts_node_named_child(body, i);
      if (is(m, "method") || is(m, "singleton_method")) ruby_method(sym, s, m);
    }
  }
}

static void bash_node(Sym* root, const Src* s, TSNode n) {
  if (!is(n, "function_definition")) return;
  Sym* sym = add_named(root, s, "function", n);
  // The signature is always "function name()", in whichever form the definition was written.
  if (sym) sig_text(sym, "function ", &sym->name, "()");
}

static void outline(Sym* root, const Src* s, TSNode tree_root) {
  // Only the root's direct children are examined, and nesting exists only where a walker descends.
  // A function inside a Go function or a C++ namespace therefore does not appear.
  uint32_t c = ts_node_child_count(tree_root);
  for (uint32_t i = 0; i < c; i++) {
    TSNode n = ts_node_child(tree_root, i);
    switch (s->lang) {
      case L_PYTHON: py_node(root, s, n, true); break;
      case L_GO: go_node(root, s, n); break;
      case L_JS:
      case L_TS:
      case L_TSX: js_node(root, s, n, ""); break;
      case L_RUST: rust_node(root, s, n); break;
      case L_JAVA: java_node(root, s, n); break;
      case L_C: c_node(root, s, n, false); break;
      case L_CPP: c_node(root, s, n, true); break;
      case L_RUBY: ruby_node(root, s, n); break;
      case L_CSHARP: csharp_node(root, s, n); break;
      case L_BASH: bash_node(root, s, n); break;
    }
  }
}

#ifndef __wasm__
// Built natively (the benchmark's floor) the process outlives the call, so
// the call gives back what it made; the module's memory goes with its
// instance.
static void free_symbols(Sym* parent) {
  for (size_t i = 0; i < parent->nchildren; i++) {
    Sym* sym = &parent->children[i];
    free(sym->name.data);
    free(sym->kind.data);
    free(sym->sig.data);
    free_symbols(sym);
  }
  free(parent->children);
}
#endif

// The children key is written only when there are children; readSymbol treats an absent key as
// none.
static void write_symbols(Buf* out, const Sym* parent) {
  buf_putc(out, '[');
  for (size_t i = 0; i < parent->nchildren; i++) {
    const Sym* sym = &parent->children[i];
    if (i) buf_putc(out, ',');
    buf_puts(out, "{\"name\":");
    buf_put_json_string(out, sym->name.data, sym->name.len);
    buf_puts(out, ",\"kind\":");
    buf_put_json_string(out, sym->kind.data, sym->kind.len);
    buf_puts(out, ",\"line\":");
    buf_put_uint(out, sym->line);
    buf_puts(out, ",\"signature\":");
    buf_put_json_string(out, sym->sig.data, sym->sig.len);
    if (sym->nchildren) {
      buf_puts(out, ",\"children\":");
      write_symbols(out, sym);
    }
    buf_putc(out, '}');
  }
  buf_putc(out, ']');
}

// ---- symbol bodies ----

enum { kMaxSearchDepth = 50, kDefaultMaxLines = 200 };

// The range is checked before an exact byte comparison, so a node that runs past the end of the
// code never matches.
static bool text_is(const Src* s, TSNode n, const Buf* sym) {
  uint32_t a = ts_node_start_byte(n), e = ts_node_end_byte(n);
  return e >= a && e <= s->len && e - a == sym->len && memcmp(s->code + a, sym->data, sym->len) == 0;
}

// A child that names its parent: identifiers of every kind, and the
// qualified name of an out-of-class C++ definition ("Foo::bar").
// The C-family kinds apply to C and C++ only: in other grammars a
// field_identifier is a use ("x.Foo" in Go), not a declaration.
static bool is_name_child(const Src* s, TSNode n) {
  static const char* kKinds[] = {"identifier", "type_identifier", "field_identifier", "qualified_identifier",
                                 "destructor_name", "operator_name"};
  const char* t = ts_node_type(n);
  // Outside C and C++, only identifier and type_identifier count.
  size_t count = (s->lang == L_C || s->lang == L_CPP) ? sizeof kKinds / sizeof kKinds[0] : 2;
  for (size_t k = 0; k < count; k++) {
    if (strcmp(t, kKinds[k]) == 0) return true;
  }
  return false;
}

// The first node in document order that has a "name" field equal to the
// symbol, or that directly holds an identifier equal to it.
static bool find_symbol_in_node(const Src* s, TSNode n, const Buf* sym, int depth, TSNode* found) {
  // The depth cap bounds the recursion on deeply nested trees; a name more than 50 levels down is
  // not found.
  if (depth > kMaxSearchDepth) return false;
  TSNode name = field(n, "name");
  // The node that holds the name is returned, not the name itself: the function_definition for
  // "def foo", or the function_declarator holding make for "int *make(void)".
  if (!ts_node_is_null(name) && text_is(s, name, sym)) {
    *found = n;
    return true;
  }
  uint32_t c = ts_node_child_count(n);
  for (uint32_t i = 0; i < c; i++) {
    TSNode ch = ts_node_child(n, i);
    if (is_name_child(s, ch) && text_is(s, ch, sym)) {
      *found = n;
      return true;
    }
    if (find_symbol_in_node(s, ch, sym, depth + 1, found)) return true;
  }
  return false;
}

// A match inside a declarator ("make" in "int *make(void) {...}", "bar" in
// "void Foo::bar() {...}") stands for the whole definition around it.
static TSNode whole_definition(TSNode n) {
  // For "void Foo::bar() {}" searched as bar, the match is the qualified_identifier. The climb
  // passes the function_declarator up to the function_definition, and a template_declaration
  // around that is taken too.
  if (!is_declarator(n) && !is(n, "qualified_identifier") && !is(n, "destructor_name") && !is(n, "operator_name"))
    return n;
  TSNode p = ts_node_parent(n);
  while (!ts_node_is_null(p) && (is_declarator(p) || is(p, "qualified_identifier"))) {
    n = p;
    p = ts_node_parent(p);
  }
  // If the climb reaches the root with no definition around it, the outermost declarator is kept.
  if (ts_node_is_null(p)) return n;
  if (is(p, "function_definition") || is(p, "declaration") || is(p, "field_declaration") ||
      is(p, "type_definition")) {
    n = p;
    p = ts_node_parent(p);
    if (!ts_node_is_null(p) && is(p, "template_declaration")) n = p;
  }
  return n;
}

// The first symbol of the outline named `sym`, in pre-order.
static const Sym* outline_symbol(const Sym* parent, const Buf* sym) {
  // Pre-order, so when two classes each define run, the first class's run answers.
  for (size_t i = 0; i < parent->nchildren; i++) {
    const Sym* c = &parent->children[i];
    if (c->name.len == sym->len && memcmp(c->name.data, sym->data, sym->len) == 0) return c;
    const Sym* hit = outline_symbol(c, sym);
    if (hit) return hit;
  }
  return NULL;
}

// The node whose body answers for `sym`. A definition the outline lists
// wins over any earlier node that merely uses the name (a call
// "self.raw_decode(...)" above "def raw_decode"): the search runs inside
// that definition (so a Go type answers with its spec, as before), and the
// definition itself answers when no node inside is named so ("impl T").
// A name the outline does not list is searched in the whole tree.
static bool find_body_node(const Src* s, TSNode root, const Buf* sym, TSNode* found) {
  Sym top = {0};
  outline(&top, s, root);
  const Sym* def = outline_symbol(&top, sym);
  if (def == NULL) return find_symbol_in_node(s, root, sym, 0, found);
  // Falls back to the definition node itself when nothing inside carries the name, as for an impl
  // whose name was built from its type.
  if (!find_symbol_in_node(s, def->node, sym, 0, found)) *found = def->node;
  return true;
}

static void body_answer(Buf* out, const Src* s, TSNode root, const Input* in) {
  // symbols is always an empty array here; what follows is the body, or a message in its place.
  buf_puts(out, "{\"symbols\":[],\"body\":");
  TSNode match;
  if (!find_body_node(s, root, &in->symbol, &match)) {
    Buf t = {0};
    // The host recognises a miss by comparing the body with this exact sentence, so the wording
    // must match what FindSymbolRange builds.
    buf_puts(&t, "symbol not found: ");
    buf_put(&t, in->symbol.data, in->symbol.len);
    buf_put_json_string(out, t.data, t.len);
    buf_putc(out, '}');
    return;
  }
  match = whole_definition(match);
  uint32_t a = ts_node_start_byte(match), e = ts_node_end_byte(match);
  if (e <= a || e > s->len) {
    Buf t = {0};
    buf_puts(&t, "symbol found but invalid range: ");
    buf_put(&t, in->symbol.data, in->symbol.len);
    buf_put_json_string(out, t.data, t.len);
    buf_putc(out, '}');
    return;
  }
  Buf text = {0};
  // The body is made valid UTF-8 first, and both the line cut and the JSON writer work on that
  // copy.
  buf_put_utf8_lossy(&text, s->code + a, e - a);
  // With no max_lines, the limit is 200 lines.
  uint32_t limit = in->has_max_lines ? in->max_lines : kDefaultMaxLines;
  // Lines end at "\n" (a "\r" before it is dropped); text after the last
  // "\n" is one more line when not empty.
  size_t lines = 0;
  bool truncated = false;
  Buf joined = {0};
  // With a limit of 2 and text "a\r\nb\nc", lines a and b are joined as "a\nb", and the third line
  // sets truncated. A trailing "\n" adds no empty line, so text of exactly limit lines is not
  // truncated. A limit of 0 gives an empty truncated body.
  for (size_t i = 0; i < text.len;) {
    size_t j = i;
    while (j < text.len && text.data[j] != '\n') j++;
    size_t end = j;
    if (end > i && text.data[end - 1] == '\r') end--;
    if (lines == limit) {
      truncated = true;
      break;
    }
    if (lines) buf_putc(&joined, '\n');
    buf_put(&joined, text.data + i, end - i);
    lines++;
    i = j + 1;
  }
  if (truncated) {
    buf_put_json_string(out, joined.data, joined.len);
    buf_puts(out, ",\"truncated\":true}");
  } else {
    // An untruncated body is sent as found, carriage returns included, so the host can look for it
    // verbatim in the file.
    buf_put_json_string(out, text.data, text.len);
    buf_putc(out, '}');
  }
}

// ---- syntax errors ----

// Errors described one by one; the rest are only counted.
enum { kMaxListedErrors = 8 };

typedef struct {
  Buf* out;
  uint32_t listed;
  uint64_t count;
} Errors;

static void put_error(Errors* e, TSNode n) {
  e->count++;
  // Every error is counted, but only the first 8 are written out.
  if (e->listed >= kMaxListedErrors) return;
  Buf* out = e->out;
  if (e->listed++ > 0) buf_putc(out, ',');
  TSPoint at = ts_node_start_point(n);
  buf_puts(out, "{\"line\":");
  buf_put_uint(out, (uint64_t)at.row + 1);
  buf_puts(out, ",\"column\":");
  // Tree-sitter columns are 0-based byte offsets within the row, so column is 1-based and counted
  // in bytes.
  buf_put_uint(out, (uint64_t)at.column + 1);
  buf_puts(out, ",\"byte\":");
  buf_put_uint(out, ts_node_start_byte(n));
  if (ts_node_is_missing(n)) {
    const char* type = ts_node_type(n);
    buf_puts(out, ",\"missing\":");
    // A missing node's type names the token the parser assumed, such as ";".
    buf_put_json_string(out, type, strlen(type));
  }
  buf_putc(out, '}');
}

// The tree's ERROR nodes (not looked into) and MISSING nodes, in document
// order: {"symbols":[],"syntax_errors":[...],"syntax_error_count":n}.
// Subtrees without an error are not entered.
static void syntax_errors_answer(Buf* out, TSNode root) {
  Errors e = {out, 0, 0};
  buf_puts(out, "{\"symbols\":[],\"syntax_errors\":[");
  TSTreeCursor c = ts_tree_cursor_new(root);
  for (;;) {
    TSNode n = ts_tree_cursor_current_node(&c);
    bool enter = false;
    // An error node is reported whole and not entered; any other node is entered only when
    // has_error says an error lies below it.
    if (ts_node_is_error(n) || ts_node_is_missing(n)) {
      put_error(&e, n);
    } else {
      enter = ts_node_has_error(n);
    }
    if (enter && ts_tree_cursor_goto_first_child(&c)) continue;
    bool more = true;
    // With no next sibling, the walk climbs until an ancestor has one; failing to go above the
    // root ends it.
    while (!ts_tree_cursor_goto_next_sibling(&c)) {
      if (!ts_tree_cursor_goto_parent(&c)) {
        more = false;
        break;
      }
    }
    if (!more) break;
  }
  ts_tree_cursor_delete(&c);
  buf_puts(out, "],\"syntax_error_count\":");
  buf_put_uint(out, e.count);
  buf_putc(out, '}');
}

bool extract_run(const Input* in, Buf* out) {
  Lang lang;
  // An unknown extension ends the call before any parser exists, and the message is the whole
  // answer.
  if (!language_of(&in->path, &lang)) {
    buf_puts(out, "Unsupported language");
    return false;
  }
  TSParser* parser = ts_parser_new();
  if (!ts_parser_set_language(parser, grammar(lang))) {
    buf_puts(out, "Failed to set language");
    return false;
  }
  // A NULL code buffer is replaced, so the parser never receives NULL. The length fits in uint32_t
  // because the host refuses code over 4 MiB.
  Src s = {in->code.data ? in->code.data : "", (uint32_t)in->code.len, lang};
  TSTree* tree = ts_parser_parse_string(parser, NULL, s.code, s.len);
  if (!tree) {
    buf_puts(out, "Failed to parse code");
    return false;
  }
  TSNode root = ts_tree_root_node(tree);
  // syntax_errors takes precedence over symbol; with neither set, the answer is the outline.
  if (in->syntax_errors) {
    syntax_errors_answer(out, root);
  } else if (in->has_symbol) {
    body_answer(out, &s, root, in);
  } else {
    Sym top = {0};
    outline(&top, &s, root);
    buf_puts(out, "{\"symbols\":");
    write_symbols(out, &top);
    buf_putc(out, '}');
#ifndef __wasm__
    free_symbols(&top);
#endif
  }
#ifndef __wasm__
  // Native builds free the tree and the parser; inside the module they go with the instance.
  ts_tree_delete(tree);
  ts_parser_delete(parser);
#endif
  return true;
}
