/*
 * Reads the module's request JSON into an `Input` without a general JSON library. `parse_input`
 * walks the top-level object key by key and sends known keys to typed readers. It checks any other
 * value for well-formedness and drops it through `skip_value` and `skip_container`, which recurse
 * to at most `kMaxDepth` levels. Every reader shares one `Reader` cursor and advances `r->i` past
 * what it consumed. On error each calls `fail`, which keeps only the first message, with its
 * position.
 */
#include "input.h"

#include <string.h>

// Cursor over `s[0..n)`: `i` is the next unread byte, `err` collects the first failure, and
// `depth` counts the containers currently being skipped.
typedef struct {
  const char* s;
  size_t n;
  size_t i;
  Buf* err;
  int depth;
} Reader;

enum { kMaxDepth = 128 };

static bool fail(Reader* r, const char* what) {
  if (r->err->len == 0) {
    buf_puts(r->err, what);
    // Line and column of the failure, 1-based.
    size_t line = 1, col = 1;
    for (size_t k = 0; k < r->i && k < r->n; k++) {
      if (r->s[k] == '\n') {
        line++;
        col = 1;
      } else {
        col++;
      }
    }
    buf_puts(r->err, " at line ");
    buf_put_uint(r->err, line);
    buf_puts(r->err, " column ");
    buf_put_uint(r->err, col);
  }
  return false;
}

static void skip_ws(Reader* r) {
  while (r->i < r->n) {
    char c = r->s[r->i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    r->i++;
  }
}

static int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static bool read_hex4(Reader* r, uint32_t* out) {
  // The subtraction relies on `i <= n`, which every reader keeps, so short input fails here
  // instead of reading past the end.
  if (r->n - r->i < 4) return fail(r, "EOF while parsing a string");
  uint32_t v = 0;
  for (int k = 0; k < 4; k++) {
    int h = hexval(r->s[r->i + k]);
    if (h < 0) return fail(r, "invalid escape");
    v = v * 16 + (uint32_t)h;
  }
  r->i += 4;
  *out = v;
  return true;
}

// Encodes a code point as UTF-8; for example 0xE9 becomes the two bytes 0xC3 0xA9.
static void put_cp(Buf* b, uint32_t cp) {
  char u[4];
  if (cp < 0x80) {
    u[0] = (char)cp;
    buf_put(b, u, 1);
  } else if (cp < 0x800) {
    u[0] = (char)(0xC0 | (cp >> 6));
    u[1] = (char)(0x80 | (cp & 0x3F));
    buf_put(b, u, 2);
  } else if (cp < 0x10000) {
    u[0] = (char)(0xE0 | (cp >> 12));
    u[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
    u[2] = (char)(0x80 | (cp & 0x3F));
    buf_put(b, u, 3);
  } else {
    u[0] = (char)(0xF0 | (cp >> 18));
    u[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    u[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    u[3] = (char)(0x80 | (cp & 0x3F));
    buf_put(b, u, 4);
  }
}

// Reads a string (the opening quote is at r->i) into `out` (may be NULL).
static bool read_string(Reader* r, Buf* out) {
  // Steps over the opening quote. `run` marks the start of the current unescaped stretch, which is
  // copied with one `buf_put` when a quote or backslash ends it.
  r->i++;
  Buf sink = {0};
  if (!out) out = &sink;
  size_t run = r->i;
  while (r->i < r->n) {
    unsigned char c = (unsigned char)r->s[r->i];
    if (c == '"') {
      buf_put(out, r->s + run, r->i - run);
      r->i++;
      return true;
    }
    if (c < 0x20) return fail(r, "control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      r->i++;
      continue;
    }
    buf_put(out, r->s + run, r->i - run);
    r->i++;
    // A backslash as the last byte leaves the loop and reports end of input.
    if (r->i >= r->n) break;
    char e = r->s[r->i++];
    switch (e) {
      case '"': buf_putc(out, '"'); break;
      case '\\': buf_putc(out, '\\'); break;
      case '/': buf_putc(out, '/'); break;
      case 'b': buf_putc(out, '\b'); break;
      case 'f': buf_putc(out, '\f'); break;
      case 'n': buf_putc(out, '\n'); break;
      case 'r': buf_putc(out, '\r'); break;
      case 't': buf_putc(out, '\t'); break;
      case 'u': {
        uint32_t cp;
        if (!read_hex4(r, &cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo;
          if (r->n - r->i < 2 || r->s[r->i] != '\\' || r->s[r->i + 1] != 'u')
            return fail(r, "unexpected end of hex escape");
          r->i += 2;
          if (!read_hex4(r, &lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail(r, "lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return fail(r, "lone leading surrogate in hex escape");
        }
        put_cp(out, cp);
        break;
      }
      default:
        // Steps back so the reported column points at the unknown escape letter.
        r->i--;
        return fail(r, "invalid escape");
    }
    // The next unescaped stretch starts right after the escape just decoded.
    run = r->i;
  }
  return fail(r, "EOF while parsing a string");
}

static bool is_num_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

static bool skip_value(Reader* r);

// Entered with `r->i` on the opening bracket. Object keys are read into no buffer and dropped, and
// `depth` falls by one on each successful return.
static bool skip_container(Reader* r, char close) {
  if (++r->depth > kMaxDepth) return fail(r, "recursion limit exceeded");
  r->i++;
  skip_ws(r);
  if (r->i < r->n && r->s[r->i] == close) {
    r->i++;
    r->depth--;
    return true;
  }
  for (;;) {
    skip_ws(r);
    if (close == '}') {
      if (r->i >= r->n || r->s[r->i] != '"') return fail(r, "key must be a string");
      if (!read_string(r, NULL)) return false;
      skip_ws(r);
      if (r->i >= r->n || r->s[r->i] != ':') return fail(r, "expected `:`");
      r->i++;
    }
    if (!skip_value(r)) return false;
    skip_ws(r);
    if (r->i >= r->n) return fail(r, "EOF while parsing a value");
    char c = r->s[r->i++];
    if (c == close) break;
    if (c != ',') return fail(r, close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
  }
  r->depth--;
  return true;
}

static bool skip_literal(Reader* r, const char* lit) {
  size_t k = strlen(lit);
  // The length check comes first, so `memcmp` never reads past the input.
  if (r->n - r->i < k || memcmp(r->s + r->i, lit, k) != 0) return fail(r, "expected value");
  r->i += k;
  return true;
}

static bool skip_value(Reader* r) {
  skip_ws(r);
  if (r->i >= r->n) return fail(r, "EOF while parsing a value");
  char c = r->s[r->i];
  switch (c) {
    case '"': return read_string(r, NULL);
    case '{': return skip_container(r, '}');
    case '[': return skip_container(r, ']');
    case 't': return skip_literal(r, "true");
    case 'f': return skip_literal(r, "false");
    case 'n': return skip_literal(r, "null");
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        while (r->i < r->n && is_num_char(r->s[r->i])) r->i++;
        return true;
      }
      return fail(r, "expected value");
  }
}

// Names a value's kind from its first byte for messages such as "invalid type: number, expected a
// string".
static const char* type_name(char c) {
  switch (c) {
    case '"': return "string";
    case '{': return "map";
    case '[': return "sequence";
    case 't':
    case 'f': return "boolean";
    case 'n': return "null";
    default: return "number";
  }
}

static bool wrong_type(Reader* r, char c, const char* expected) {
  Buf m = {0};
  buf_puts(&m, "invalid type: ");
  buf_puts(&m, type_name(c));
  buf_puts(&m, ", expected ");
  buf_puts(&m, expected);
  // The terminating NUL lets `fail` take `m.data` as a C string.
  buf_putc(&m, '\0');
  return fail(r, m.data);
}

// A string field; `optional` accepts null as absent.
static bool read_string_field(Reader* r, Buf* out, bool* present, bool optional) {
  skip_ws(r);
  if (r->i >= r->n) return fail(r, "EOF while parsing a value");
  char c = r->s[r->i];
  if (optional && c == 'n') {
    if (!skip_literal(r, "null")) return false;
    *present = false;
    return true;
  }
  if (c != '"') return wrong_type(r, c, optional ? "a string or null" : "a string");
  // Clearing `out` first means a repeated key replaces the earlier value instead of appending to
  // it.
  out->len = 0;
  if (!read_string(r, out)) return false;
  *present = true;
  return true;
}

static bool read_max_lines(Reader* r, Input* in) {
  skip_ws(r);
  if (r->i >= r->n) return fail(r, "EOF while parsing a value");
  char c = r->s[r->i];
  // An explicit null clears `has_max_lines`, even when an earlier `max_lines` key set it.
  if (c == 'n') {
    in->has_max_lines = false;
    return skip_literal(r, "null");
  }
  if (c < '0' || c > '9') {
    if (c == '-') return fail(r, "invalid value: negative integer, expected u32");
    return wrong_type(r, c, "u32");
  }
  uint64_t v = 0;
  while (r->i < r->n && r->s[r->i] >= '0' && r->s[r->i] <= '9') {
    v = v * 10 + (uint64_t)(r->s[r->i] - '0');
    // Checked after each digit, so "4294967296" fails on its last digit while 4294967295 is
    // accepted.
    if (v > 0xFFFFFFFFu) return fail(r, "invalid value: integer out of range, expected u32");
    r->i++;
  }
  // Digits followed by a fraction or exponent count as a float and are refused.
  if (r->i < r->n && (r->s[r->i] == '.' || r->s[r->i] == 'e' || r->s[r->i] == 'E'))
    return fail(r, "invalid type: floating point, expected u32");
  in->has_max_lines = true;
  in->max_lines = (uint32_t)v;
  return true;
}

// A boolean field; any other value is skipped and counts as false.
static bool read_bool_field(Reader* r, bool* out) {
  skip_ws(r);
  *out = r->i < r->n && r->s[r->i] == 't';
  return skip_value(r);
}

bool parse_input(const char* json, size_t n, Input* in, Buf* err) {
  Reader r = {json, n, 0, err, 0};
  // Zeroing first means absent optional keys read as false with empty buffers.
  memset(in, 0, sizeof *in);
  bool has_path = false, has_code = false;
  skip_ws(&r);
  if (r.i >= r.n) return fail(&r, "EOF while parsing a value");
  if (r.s[r.i] != '{') return wrong_type(&r, r.s[r.i], "struct Input");
  r.i++;
  skip_ws(&r);
  // An empty object is well formed and then fails the `path` check.
  if (r.i < r.n && r.s[r.i] == '}') {
    r.i++;
  } else {
    Buf key = {0};
    for (;;) {
      skip_ws(&r);
      if (r.i >= r.n || r.s[r.i] != '"') return fail(&r, "key must be a string");
      key.len = 0;
      if (!read_string(&r, &key)) return false;
      skip_ws(&r);
      if (r.i >= r.n || r.s[r.i] != ':') return fail(&r, "expected `:`");
      r.i++;
#define KEY_IS(k) (key.len == sizeof(k) - 1 && memcmp(key.data, k, key.len) == 0)
      bool ok;
      if (KEY_IS("path")) {
        ok = read_string_field(&r, &in->path, &has_path, false);
      } else if (KEY_IS("code")) {
        ok = read_string_field(&r, &in->code, &has_code, false);
      } else if (KEY_IS("symbol")) {
        ok = read_string_field(&r, &in->symbol, &in->has_symbol, true);
      } else if (KEY_IS("max_lines")) {
        ok = read_max_lines(&r, in);
      } else if (KEY_IS("syntax_errors")) {
        ok = read_bool_field(&r, &in->syntax_errors);
      } else {
        ok = skip_value(&r);
      }
#undef KEY_IS
      if (!ok) return false;
      skip_ws(&r);
      if (r.i >= r.n) return fail(&r, "EOF while parsing an object");
      char c = r.s[r.i++];
      if (c == '}') break;
      if (c != ',') return fail(&r, "expected `,` or `}`");
    }
  }
  skip_ws(&r);
  // Only whitespace may follow the object.
  if (r.i < r.n) return fail(&r, "trailing characters");
  // Required fields are checked only after the whole text has parsed, so syntax errors are
  // reported ahead of missing fields.
  if (!has_path) return fail(&r, "missing field `path`");
  if (!has_code) return fail(&r, "missing field `code`");
  return true;
}
