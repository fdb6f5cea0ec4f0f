/*
 * Formats dynamically typed Values as text using printf-style verbs and flags. Sprintf scans the
 * format and parses the flags, explicit argument indexes "[n]", width and precision (including *
 * taken from int arguments). It then hands each verb and its argument to a Printer whose Flags are
 * reset per directive. Sprint and Sprintln print every argument with 'v'. Printer appends to buf,
 * dispatching on the Value's variant to per-type formatters that share Pad for width and
 * alignment. Errors never stop formatting: bad verbs, indexes, widths, precisions, and missing or
 * extra arguments are written into the output as %!... markers.
 */
#include "prompt/goprint.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/text.h"

namespace ferrow::prompt {

using gotext::AppendExp;
using gotext::AppendFixed;
using gotext::AppendQuoted;
using gotext::Digits;
using gotext::IsPrint;
using gotext::Quote;
using gotext::ShortestDigits;

// An explicit type_name wins. Otherwise the name follows the variant index, so these cases must
// match the order of Value's alternatives; every index past 7 is reported as struct {}.
std::string Value::TypeName() const {
  if (!type_name.empty()) return type_name;
  switch (v.index()) {
    case 0: return "<nil>";
    case 1: return "bool";
    case 2: return "int";
    case 3: return "float64";
    case 4: return "complex128";
    case 5: return "string";
    case 6: return "[]interface {}";
    case 7: return "map[string]interface {}";
    default: return "struct {}";
  }
}

// --- The formatter: a port of the original language's fmt printer ---
namespace {

// Index 16 holds the letter used after '0' in a hex prefix, so one table serves both the digits
// and the prefix.
constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";

// The text of a quoted rune literal ('a', '\n', '\u00ad').
void AppendQuotedRune(std::string& out, char32_t r, bool ascii_only) {
  // Values beyond the Unicode range and surrogates become U+FFFD before anything is written.
  if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = 0xfffd;
  out += '\'';
  switch (r) {
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    default:
      if (IsPrint(r) && (!ascii_only || r < 0x80)) {
        text::AppendRune(out, r);
      } else if (r < 0x20 || r == 0x7f) {
        out += fmt::format("\\x{:02x}", static_cast<uint32_t>(r));
      } else if (r < 0x10000) {
        out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
      } else {
        out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
      }
  }
  out += '\'';
}

// A double-quoted text with only ASCII in it (%+q).
void AppendQuotedASCII(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t n = text::DecodeRune(s, i, &r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    i += n;
    if (r < 0x80 && r != '\'') {
      std::string q = Quote(std::string_view(s.data() + i - n, n));
      out.append(q, 1, q.size() - 2);
    } else if (r == '\'') {
      out += '\'';
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
    }
  }
  out += '"';
}

// True when s can sit between backquotes unchanged: it must be valid UTF-8 with no backquote, no
// U+FEFF, no control character other than tab, and no DEL. An empty s qualifies.
bool CanBackquote(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t n = text::DecodeRune(s, i, &r);
    if (n == 0) return false;
    i += n;
    if (r == '`' || r == 0xfeff) return false;
    if (r < 0x20 && r != '\t') return false;
    if (r == 0x7f) return false;
  }
  return true;
}

// State for one directive, reset by Sprintf each time. plus_v and sharp_v carry %+v and %#v:
// Sprintf moves plus and sharp into them for verb 'v', so the numeric formatters never see those
// flags under %v.
struct Flags {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool plus_v = false, sharp_v = false;
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
};

class Printer {
 public:
  std::string buf;
  Flags f;

  // Top-level entry for one argument. nil gives <nil> for %v and %T and a bad-verb marker for any
  // other verb. %T goes through FmtS, so width and precision apply to the type name. %p is always
  // rejected.
  void PrintArg(const Value* arg, char32_t verb) {
    if (arg == nullptr || arg->IsNil()) {
      if (verb == 'T' || verb == 'v') {
        Pad("<nil>");
      } else {
        BadVerb(verb, nullptr);
      }
      return;
    }
    if (verb == 'T') {
      FmtS(arg->TypeName());
      return;
    }
    if (verb == 'p') {
      BadVerb(verb, arg);
      return;
    }
    PrintValue(*arg, verb, 0, false);
  }

  // `boxed`: the value sits in an interface slot of a list, map or record.
  void PrintValue(const Value& v, char32_t verb, int depth, bool boxed) {
    // A boxed value is reprinted unboxed. A boxed nil is written without Pad, and as interface
    // {}(nil) under %#v, instead of giving a bad-verb marker.
    if (boxed) {
      if (v.IsNil()) {
        if (f.sharp_v) {
          buf += "interface {}(nil)";
        } else {
          buf += "<nil>";
        }
        return;
      }
      PrintValue(v, verb, depth + 1, false);
      return;
    }
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            if (verb == 'v') {
              buf += "<nil>";
            } else {
              BadVerb(verb, nullptr);
            }
          } else if constexpr (std::is_same_v<T, bool>) {
            if (verb == 't' || verb == 'v') {
              Pad(x ? "true" : "false");
            } else {
              BadVerb(verb, &v);
            }
          } else if constexpr (std::is_same_v<T, int64_t>) {
            FmtInt(x, verb, v);
          } else if constexpr (std::is_same_v<T, double>) {
            FmtFloatVerb(x, verb, v);
          } else if constexpr (std::is_same_v<T, Value::Complex>) {
            FmtComplex(x, verb, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            FmtString(x, verb, v);
          } else if constexpr (std::is_same_v<T, List>) {
            // The container decides whether its elements count as boxed, which controls how nil
            // elements print.
            bool b = v.BoxesElements();
            if (f.sharp_v) {
              buf += v.TypeName();
              buf += '{';
              for (size_t i = 0; i < x.size(); ++i) {
                if (i) buf += ", ";
                PrintValue(x[i], verb, depth + 1, b);
              }
              buf += '}';
            } else {
              buf += '[';
              for (size_t i = 0; i < x.size(); ++i) {
                if (i) buf += ' ';
                PrintValue(x[i], verb, depth + 1, b);
              }
              buf += ']';
            }
          } else if constexpr (std::is_same_v<T, Map>) {
            bool b = v.BoxesElements();
            if (f.sharp_v) {
              buf += v.TypeName();
              buf += '{';
            } else {
              buf += "map[";
            }
            bool first = true;
            for (const auto& [k, e] : x) {
              if (!first) buf += f.sharp_v ? ", " : " ";
              first = false;
              // Keys go through FmtString with the same verb, so %x hex-encodes keys as well; they
              // appear in the map's iteration order.
              FmtString(k, verb, Value(k));
              buf += ':';
              PrintValue(e, verb, depth + 1, b);
            }
            buf += f.sharp_v ? '}' : ']';
          } else {
            // Records print field names only under %+v or %#v, for example {a:1 b:2} rather than
            // {1 2}. Fields are never treated as boxed.
            if (f.sharp_v) buf += v.TypeName();
            buf += '{';
            for (size_t i = 0; i < x.size(); ++i) {
              if (i) buf += f.sharp_v ? ", " : " ";
              if (f.plus_v || f.sharp_v) {
                buf += x[i].first;
                buf += ':';
              }
              PrintValue(x[i].second, verb, depth + 1, false);
            }
            buf += '}';
          }
        },
        v.v);
  }

  // Writes %!verb(type=value), for example %!d(string=hi). The value is reprinted with 'v' under
  // the current flags.
  void BadVerb(char32_t verb, const Value* arg) {
    buf += "%!";
    text::AppendRune(buf, verb);
    buf += '(';
    if (arg != nullptr && !arg->IsNil()) {
      buf += arg->TypeName();
      buf += '=';
      PrintArg(arg, 'v');
    } else {
      buf += "<nil>";
    }
    buf += ')';
  }

  // Pads with '0' only while f.zero is set. Callers that place their own zeros, or must not
  // zero-pad, clear the flag around their call to Pad.
  void WritePadding(int n) {
    if (n <= 0) return;
    buf.append(static_cast<size_t>(n), f.zero ? '0' : ' ');
  }

  // Width counts runes, not bytes, so "é" under %3s gets two spaces. A width of zero or no width
  // writes s as is; minus moves the padding to the right.
  void Pad(std::string_view s) {
    if (!f.wid_present || f.wid == 0) {
      buf += s;
      return;
    }
    int width = f.wid - static_cast<int>(text::RuneCount(s));
    if (!f.minus) {
      WritePadding(width);
      buf += s;
    } else {
      buf += s;
      WritePadding(width);
    }
  }

  // Precision limits runes, and an invalid byte counts as one rune; %.2s of "héllo" gives "hé".
  std::string_view Truncate(std::string_view s) const {
    if (!f.prec_present) return s;
    size_t i = 0;
    for (int n = 0; i < s.size(); ++n) {
      if (n >= f.prec) return s.substr(0, i);
      char32_t r;
      size_t w = text::DecodeRune(s, i, &r);
      i += w == 0 ? 1 : w;
    }
    return s;
  }

  void FmtS(std::string_view s) { Pad(Truncate(s)); }

  // Truncation happens before quoting, so precision counts source runes rather than quoted text.
  // %#q uses backquotes when CanBackquote allows, and %+q forces ASCII escapes.
  void FmtQ(std::string_view s) {
    s = Truncate(s);
    if (f.sharp && CanBackquote(s)) {
      Pad("`" + std::string(s) + "`");
      return;
    }
    std::string q;
    if (f.plus) {
      AppendQuotedASCII(q, s);
    } else {
      AppendQuoted(q, s);
    }
    Pad(q);
  }

  // Hex-dumps the bytes, with precision limiting bytes rather than runes. The width is two digits
  // per byte; with space it adds one separator between bytes and doubles under #, and otherwise #
  // adds a single prefix. For example, %# x of "ab" gives 2*2=4, doubled to 8, plus 1 = 9
  // characters: "0x61 0x62". Empty input writes only the width as padding.
  void FmtSx(std::string_view s, const char* digits) {
    int length = static_cast<int>(s.size());
    if (f.prec_present && f.prec < length) length = f.prec;
    int width = 2 * length;
    if (width > 0) {
      if (f.space) {
        if (f.sharp) width *= 2;
        width += length - 1;
      } else if (f.sharp) {
        width += 2;
      }
    } else {
      if (f.wid_present) WritePadding(f.wid);
      return;
    }
    if (f.wid_present && f.wid > width && !f.minus) WritePadding(f.wid - width);
    if (f.sharp) {
      buf += '0';
      buf += digits[16];
    }
    for (int i = 0; i < length; ++i) {
      if (f.space && i > 0) {
        buf += ' ';
        if (f.sharp) {
          buf += '0';
          buf += digits[16];
        }
      }
      unsigned char c = static_cast<unsigned char>(s[i]);
      buf += digits[c >> 4];
      buf += digits[c & 15];
    }
    if (f.wid_present && f.wid > width && f.minus) WritePadding(f.wid - width);
  }

  void FmtString(const std::string& s, char32_t verb, const Value& v) {
    switch (verb) {
      case 'v':
        if (f.sharp_v) {
          FmtQ(s);
        } else {
          FmtS(s);
        }
        break;
      case 's': FmtS(s); break;
      case 'x': FmtSx(s, kLowerDigits); break;
      case 'X': FmtSx(s, kUpperDigits); break;
      case 'q': FmtQ(s); break;
      default: BadVerb(verb, &v);
    }
  }

  // Builds the digits least significant first, then appends the prefix and sign, and reverses
  // once. Negatives are negated as unsigned values, which also handles the minimum int64. With
  // zero and a width but no precision, the width becomes the digit count less one for the sign:
  // %05d of -42 gives "24", padded to "2400", then "2400-", reversed to "-0042".
  void FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
    bool negative = is_signed && static_cast<int64_t>(u) < 0;
    if (negative) u = ~u + 1;
    int prec = 0;
    if (f.prec_present) {
      prec = f.prec;
      // An explicit precision of zero with a value of zero prints only padding, never zero-filled.
      if (prec == 0 && u == 0) {
        bool old = f.zero;
        f.zero = false;
        WritePadding(f.wid);
        f.zero = old;
        return;
      }
    } else if (f.zero && f.wid_present) {
      prec = f.wid;
      if (negative || f.plus || f.space) --prec;
    }
    std::string d;
    do {
      d += digits[u % static_cast<unsigned>(base)];
      u /= static_cast<unsigned>(base);
    } while (u != 0);
    while (static_cast<int>(d.size()) < prec) d += '0';
    if (f.sharp) {
      switch (base) {
        case 2: d += "b0"; break;
        case 8:
          // The octal 0 prefix is added only when the leading digit is not already zero.
          if (d.back() != '0') d += '0';
          break;
        case 16:
          d += digits[16];
          d += '0';
          break;
        default: break;
      }
    }
    // %O always gets a 0o prefix, with or without #.
    if (verb == 'O') d += "o0";
    if (negative) {
      d += '-';
    } else if (f.plus) {
      d += '+';
    } else if (f.space) {
      d += ' ';
    }
    std::reverse(d.begin(), d.end());
    bool old = f.zero;
    f.zero = false;
    Pad(d);
    f.zero = old;
  }

  void FmtInt(int64_t x, char32_t verb, const Value& v) {
    auto u = static_cast<uint64_t>(x);
    switch (verb) {
      case 'v':
      case 'd': FmtInteger(u, 10, true, verb, kLowerDigits); break;
      case 'b': FmtInteger(u, 2, true, verb, kLowerDigits); break;
      case 'o':
      case 'O': FmtInteger(u, 8, true, verb, kLowerDigits); break;
      case 'x': FmtInteger(u, 16, true, verb, kLowerDigits); break;
      case 'X': FmtInteger(u, 16, true, verb, kUpperDigits); break;
      case 'c': {
        std::string s;
        // Negative, out-of-range and surrogate values print U+FFFD.
        text::AppendRune(s, x < 0 || x > 0x10ffff || (x >= 0xd800 && x <= 0xdfff) ? 0xfffd : static_cast<char32_t>(x));
        Pad(s);
        break;
      }
      case 'q': {
        std::string s;
        char32_t r = x < 0 || x > 0x10ffff ? 0xfffd : static_cast<char32_t>(x);
        AppendQuotedRune(s, r, f.plus);
        Pad(s);
        break;
      }
      case 'U': {
        // %U gives at least four hex digits, and a precision above 4 widens it: %.6U of 0x41 gives
        // U+000041. %#U appends the character in quotes when it is printable.
        std::string s = fmt::format("U+{:04X}", u);
        if (f.prec_present && f.prec > 4) {
          s = fmt::format("U+{:0{}X}", u, f.prec);
        }
        if (f.sharp && x >= 0 && x <= 0x10ffff && IsPrint(static_cast<char32_t>(x))) {
          s += " '";
          text::AppendRune(s, static_cast<char32_t>(x));
          s += "'";
        }
        bool old = f.zero;
        f.zero = false;
        Pad(s);
        f.zero = old;
        break;
      }
      default: BadVerb(verb, &v);
    }
  }

  // strconv's float formatting: 'e', 'E', 'f', 'g', 'G', 'x', 'X', 'b' with a
  // precision (-1: the shortest that reads back). Always with a sign.
  static std::string FloatText(double v, char verb, int prec) {
    // The sign is taken from signbit before the special cases, so -0 keeps '-', while NaN always
    // reports '+'.
    std::string out = std::signbit(v) ? "-" : "+";
    if (std::isnan(v)) return "+NaN";
    if (std::isinf(v)) return out + "Inf";
    double a = std::fabs(v);
    // %b prints the mantissa, from frexp scaled to 53 bits, times a power of two. Zero is forced
    // to 0p-1074.
    if (verb == 'b') {
      int e = 0;
      double m = std::frexp(a, &e);
      auto mant = static_cast<uint64_t>(std::ldexp(m, 53));
      int exp = e - 53;
      if (a == 0) exp = -1074;
      return out + fmt::format("{}p{}{}", mant, exp < 0 ? '-' : '+', std::abs(exp));
    }
    if (verb == 'x' || verb == 'X') {
      char tmp[64];
      if (prec < 0) {
        std::snprintf(tmp, sizeof tmp, "%a", a);
      } else {
        std::snprintf(tmp, sizeof tmp, "%.*a", prec, a);
      }
      std::string s = tmp;
      // Two exponent digits at least, as the original language writes them.
      auto p = s.find('p');
      // %a can write a single exponent digit, so a zero is inserted after the exponent sign: p+1
      // becomes p+01.
      if (p != std::string::npos && s.size() - p == 3) s.insert(p + 2, "0");
      if (a == 0) s = prec > 0 ? "0x0." + std::string(static_cast<size_t>(prec), '0') + "p+00" : "0x0p+00";
      if (verb == 'X') {
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      return out + s;
    }
    // Without a precision, the shortest digits are used. %g switches to exponent form when the
    // decimal exponent is below -4 or at least 6, so 1e6 prints 1e+06 while 123456 stays fixed.
    // Zero is always fixed.
    if (prec < 0) {
      Digits g = ShortestDigits(a);
      int exp = g.dp - 1;
      char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(verb)));
      bool use_exp = lower == 'e' || (lower == 'g' && a != 0 && (exp < -4 || exp >= 6));
      if (lower == 'f' || (lower == 'g' && !use_exp)) {
        AppendFixed(out, g);
      } else {
        std::string e;
        AppendExp(e, g, 2);
        if (verb == 'E' || verb == 'G') {
          for (char& c : e) c = c == 'e' ? 'E' : c;
        }
        out += e;
      }
      return out;
    }
    // An explicit precision goes to snprintf, with F mapped to f. The precision is clamped to 400
    // and the output to the buffer.
    char spec[8] = {'%', '.', '*', verb == 'F' ? 'f' : verb, 0};
    char tmp[512];
    int n = std::snprintf(tmp, sizeof tmp, spec, std::min(prec, 400), a);
    out.append(tmp, static_cast<size_t>(std::max(0, std::min(n, static_cast<int>(sizeof tmp) - 1))));
    return out;
  }

  // Reworks FloatText's signed text. Space replaces '+' unless plus is set. Inf and NaN never
  // zero-pad, and NaN drops its sign unless space or plus asks for one. Without plus, a leading
  // '+' is dropped at the end.
  void FmtFloat(double v, char verb, int prec) {
    if (f.prec_present) prec = f.prec;
    std::string num = FloatText(v, verb, prec);
    if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
    if (num[1] == 'I' || num[1] == 'N') {
      bool old = f.zero;
      f.zero = false;
      if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
      Pad(num);
      f.zero = old;
      return;
    }
    // Under #, the decimal point and trailing zeros are kept. digits starts at the precision (6
    // when shortest) for %v, g, G and x, and counts down once per significant digit before the
    // exponent. %#g of 1.0: "+1" leaves 5, a point is added, then five zeros give 1.00000.
    if (f.sharp && verb != 'b') {
      int digits = 0;
      if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
        digits = prec;
        if (digits == -1) digits = 6;
      }
      std::string tail;
      bool has_point = false, saw_nonzero = false;
      for (size_t i = 1; i < num.size(); ++i) {
        char c = num[i];
        if (c == '.') {
          has_point = true;
        } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
          tail = num.substr(i);
          num.resize(i);
          break;
        } else {
          if (c != '0') saw_nonzero = true;
          if (saw_nonzero) --digits;
        }
      }
      if (!has_point) {
        // A lone 0 counts as one significant digit.
        if (num.size() == 2 && num[1] == '0') --digits;
        num += '.';
      }
      while (digits > 0) {
        num += '0';
        --digits;
      }
      num += tail;
    }
    // Zero padding goes after the sign: %+08.2f of 3.5 gives +0003.50.
    if (f.plus || num[0] != '+') {
      if (f.zero && f.wid_present && f.wid > static_cast<int>(num.size())) {
        buf += num[0];
        WritePadding(f.wid - static_cast<int>(num.size()));
        buf.append(num, 1, std::string::npos);
        return;
      }
      Pad(num);
      return;
    }
    Pad(std::string_view(num).substr(1));
  }

  // %v is shortest %g. b, g, G, x and X default to the shortest form, and f, e, E and F default to
  // six digits; an explicit precision overrides both in FmtFloat.
  void FmtFloatVerb(double x, char32_t verb, const Value& v) {
    switch (verb) {
      case 'v': FmtFloat(x, 'g', -1); break;
      case 'b':
      case 'g':
      case 'G':
      case 'x':
      case 'X': FmtFloat(x, static_cast<char>(verb), -1); break;
      case 'f':
      case 'e':
      case 'E':
      case 'F': FmtFloat(x, static_cast<char>(verb), 6); break;
      default: BadVerb(verb, &v);
    }
  }

  // Prints (re+imi). plus is forced on for the imaginary part so it always shows its sign, then
  // restored: %v of 1-2i gives (1-2i).
  void FmtComplex(Value::Complex c, char32_t verb, const Value& v) {
    switch (verb) {
      case 'v':
      case 'b':
      case 'g':
      case 'G':
      case 'x':
      case 'X':
      case 'f':
      case 'F':
      case 'e':
      case 'E': {
        bool old_plus = f.plus;
        buf += '(';
        FmtFloatVerb(c.real(), verb, v);
        f.plus = true;
        FmtFloatVerb(c.imag(), verb, v);
        buf += "i)";
        f.plus = old_plus;
        break;
      }
      default: BadVerb(verb, &v);
    }
  }
};

// Cap on widths, precisions and argument indexes. ParseNum checks it before multiplying, so the
// int never overflows.
constexpr int kTooLarge = 1000000;

// Digits at s[i..end): the number, whether there was one, the index after.
std::tuple<int, bool, size_t> ParseNum(std::string_view s, size_t i, size_t end) {
  int num = 0;
  bool isnum = false;
  if (i >= end) return {0, false, end};
  for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) {
    // An overlong number reports no number and jumps to end, so the caller sees no verb or a bad
    // index.
    if (num > kTooLarge) return {0, false, end};
    num = num * 10 + (s[i] - '0');
    isnum = true;
  }
  return {num, isnum, i};
}

}  // namespace

// A space goes between two operands only when neither is a string: (1, 2, "a", 3) gives "1 2a3".
std::string Sprint(const Args& args) {
  Printer p;
  bool prev_string = false;
  for (size_t i = 0; i < args.size(); ++i) {
    bool is_string = args[i] != nullptr && std::holds_alternative<std::string>(args[i]->v);
    if (i > 0 && !is_string && !prev_string) p.buf += ' ';
    p.PrintArg(args[i], 'v');
    prev_string = is_string;
  }
  return std::move(p.buf);
}

// Always separates with spaces and ends with a newline, whatever the operand types.
std::string Sprintln(const Args& args) {
  Printer p;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) p.buf += ' ';
    p.PrintArg(args[i], 'v');
  }
  p.buf += '\n';
  return std::move(p.buf);
}

std::string Sprintf(std::string_view format, const Args& a) {
  Printer p;
  size_t end = format.size();
  size_t arg_num = 0;
  bool after_index = false;
  bool reordered = false;
  bool good_arg_num = true;
  // An explicit argument index "[n]" at i.
  auto arg_number = [&](size_t num, size_t i) -> std::tuple<size_t, size_t, bool> {
    if (i >= end || format[i] != '[') return {num, i, false};
    reordered = true;
    std::string_view rest = format.substr(i);
    // The shortest valid index, "[1]", has three characters. Shorter input marks the index bad and
    // skips the '['.
    if (rest.size() < 3) {
      good_arg_num = false;
      return {num, i + 1, false};
    }
    for (size_t k = 1; k < rest.size(); ++k) {
      if (rest[k] == ']') {
        auto [width, ok, newi] = ParseNum(rest, 1, k);
        if (!ok || newi != k) {
          good_arg_num = false;
          return {num, i + k + 1, false};
        }
        // Indexes are 1-based, so [2] selects a[1]. An out-of-range index still counts as found,
        // so parsing resumes after ']' but the directive prints BADINDEX.
        int index = width - 1;
        if (index >= 0 && static_cast<size_t>(index) < a.size()) return {static_cast<size_t>(index), i + k + 1, true};
        good_arg_num = false;
        return {num, i + k + 1, true};
      }
    }
    good_arg_num = false;
    return {num, i + 1, false};
  };
  // Reads a width or precision from argument num. Only an int64 within ±kTooLarge is accepted. The
  // argument is consumed either way unless num is past the end.
  auto int_from_arg = [&](size_t num, int* out) -> std::pair<bool, size_t> {
    if (num >= a.size()) return {false, num};
    bool ok = false;
    if (a[num] != nullptr) {
      if (const auto* i = std::get_if<int64_t>(&a[num]->v)) {
        if (*i > kTooLarge || *i < -kTooLarge) {
          *out = 0;
        } else {
          *out = static_cast<int>(*i);
          ok = true;
        }
      }
    }
    return {ok, num + 1};
  };

  for (size_t i = 0; i < end;) {
    // good_arg_num applies to one directive; reordered stays set for the rest of the call.
    good_arg_num = true;
    size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) p.buf.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;
    p.f = Flags{};
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        p.f.sharp = true;
      } else if (c == '0') {
        // '-' overrides '0' in either order: 0 is ignored after -, and - clears an earlier 0.
        p.f.zero = !p.f.minus;
      } else if (c == '+') {
        p.f.plus = true;
      } else if (c == '-') {
        p.f.minus = true;
        p.f.zero = false;
      } else if (c == ' ') {
        p.f.space = true;
      } else {
        break;
      }
    }
    std::tie(arg_num, i, after_index) = arg_number(arg_num, i);
    if (i < end && format[i] == '*') {
      ++i;
      auto [ok, next] = int_from_arg(arg_num, &p.f.wid);
      p.f.wid_present = ok;
      arg_num = next;
      // A bad * width still consumes its argument; the marker is written and formatting goes on.
      if (!ok) p.buf += "%!(BADWIDTH)";
      // A negative * width means left alignment, so %*d with -5 behaves as %-5d.
      if (p.f.wid < 0) {
        p.f.wid = -p.f.wid;
        p.f.minus = true;
        p.f.zero = false;
      }
      after_index = false;
    } else {
      auto [num, isnum, newi] = ParseNum(format, i, end);
      p.f.wid = num;
      p.f.wid_present = isnum;
      i = newi;
      // An explicit index followed by a literal width, as in %[1]5d, is reported as BADINDEX.
      if (after_index && p.f.wid_present) good_arg_num = false;
    }
    // The '.' is taken only when a character follows it. A '.' with no digits means precision
    // zero, so %.s of "abc" prints nothing.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num = false;
      std::tie(arg_num, i, after_index) = arg_number(arg_num, i);
      if (i < end && format[i] == '*') {
        ++i;
        auto [ok, next] = int_from_arg(arg_num, &p.f.prec);
        p.f.prec_present = ok;
        arg_num = next;
        // A negative * precision is treated as absent and reported as BADPREC.
        if (p.f.prec < 0) {
          p.f.prec = 0;
          p.f.prec_present = false;
        }
        if (!p.f.prec_present) p.buf += "%!(BADPREC)";
        after_index = false;
      } else {
        auto [num, isnum, newi] = ParseNum(format, i, end);
        p.f.prec = isnum ? num : 0;
        p.f.prec_present = true;
        i = newi;
      }
    }
    if (!after_index) std::tie(arg_num, i, after_index) = arg_number(arg_num, i);
    if (i >= end) {
      p.buf += "%!(NOVERB)";
      break;
    }
    // A non-ASCII verb is decoded as UTF-8. An invalid byte becomes U+FFFD and consumes one byte.
    char32_t verb = static_cast<unsigned char>(format[i]);
    size_t size = 1;
    if (verb >= 0x80) {
      size = text::DecodeRune(format, i, &verb);
      if (size == 0) {
        verb = 0xfffd;
        size = 1;
      }
    }
    i += size;
    // %% consumes no argument and ignores any flags.
    if (verb == '%') {
      p.buf += '%';
    } else if (!good_arg_num) {
      p.buf += "%!";
      text::AppendRune(p.buf, verb);
      p.buf += "(BADINDEX)";
    } else if (arg_num >= a.size()) {
      p.buf += "%!";
      text::AppendRune(p.buf, verb);
      p.buf += "(MISSING)";
    } else {
      // For %v, # and + move into sharp_v and plus_v, which select type-qualified output and field
      // names. The numeric formatters then see neither flag.
      if (verb == 'v') {
        p.f.sharp_v = p.f.sharp;
        p.f.sharp = false;
        p.f.plus_v = p.f.plus;
        p.f.plus = false;
      }
      p.PrintArg(a[arg_num], verb);
      ++arg_num;
    }
  }
  // Leftover arguments are listed only when no explicit index appeared: Sprintf("%d", 1, "x")
  // gives 1%!(EXTRA string=x).
  if (!reordered && arg_num < a.size()) {
    p.f = Flags{};
    p.buf += "%!(EXTRA ";
    for (size_t k = arg_num; k < a.size(); ++k) {
      if (k > arg_num) p.buf += ", ";
      if (a[k] == nullptr || a[k]->IsNil()) {
        p.buf += "<nil>";
      } else {
        p.buf += a[k]->TypeName();
        p.buf += '=';
        p.PrintArg(a[k], 'v');
      }
    }
    p.buf += ')';
  }
  return std::move(p.buf);
}

}  // namespace ferrow::prompt
