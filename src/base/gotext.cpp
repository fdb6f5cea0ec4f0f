/*
 * Formats values the way the platform prints them: quoted strings, lists, floats, durations, RFC
 * 3339 times, errno and signal texts, and query escaping. Float printing starts at ShortestDigits,
 * which takes the shortest round-trip scientific form from std::to_chars and turns it into a digit
 * string plus a decimal-point position. AppendFixed and AppendExp then lay those digits out.
 * FormatFloat, AppendJSONFloat and FormatDuration choose between the two by exponent or magnitude.
 */
#include "base/gotext.h"

#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <tuple>

#include <fmt/format.h>

#include "base/text.h"

namespace ferrow::gotext {
namespace {

// Lower-case hex digits for \xNN escapes.
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Example: 1500 prints as "1.5e+03", giving d "15" and dp 4. 0.001 prints as "1e-03", giving d "1"
// and dp -2. The sign is dropped through fabs, so callers add it.
Digits ShortestDigits(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  // The '+' is skipped because from_chars does not accept a leading plus sign.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  Digits out;
  for (char c : mant)
    if (c != '.') out.d.push_back(c);
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  out.dp = exp + 1;
  // Zero comes out as "0e+00"; dp is forced to 1 so fixed notation prints "0".
  if (out.d == "0") out.dp = 1;
  return out;
}

// Examples: d "1" with dp -2 gives "0.001"; "15" with dp 4 gives "1500"; "15" with dp 1 gives
// "1.5".
void AppendFixed(std::string& out, const Digits& g) {
  if (g.dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-g.dp), '0');
    out += g.d;
  } else if (static_cast<size_t>(g.dp) >= g.d.size()) {
    out += g.d;
    out.append(g.dp - g.d.size(), '0');
  } else {
    out.append(g.d, 0, g.dp);
    out += '.';
    out.append(g.d, g.dp, std::string::npos);
  }
}

// The exponent is dp - 1 and is padded to `min_exp_digits`. Example: d "15" with dp 4 gives
// "1.5e+03" with 2 digits and "1.5e+3" with 1.
void AppendExp(std::string& out, const Digits& g, int min_exp_digits) {
  out += g.d[0];
  if (g.d.size() > 1) {
    out += '.';
    out.append(g.d, 1, std::string::npos);
  }
  int exp = g.dp - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  std::string ed = std::to_string(std::abs(exp));
  if (static_cast<int>(ed.size()) < min_exp_digits) out.append(min_exp_digits - ed.size(), '0');
  out += ed;
}

// Runes that are letters, marks, numbers, punctuation, symbols or the ASCII
// space print as themselves. This keeps the ranges that matter in practice:
// controls, non-ASCII spaces, format characters, private use and noncharacters.
bool IsPrint(char32_t r) {
  // The checks run in order: ASCII is settled first, then single code points, then ranges.
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r < 0xa1) return false;  // C1 controls and NO-BREAK SPACE
  switch (r) {
    case 0x00ad: case 0x061c: case 0x06dd: case 0x070f: case 0x08e2: case 0x1680:
    case 0x180e: case 0x202f: case 0x205f: case 0x3000: case 0xfeff:
    case 0x110bd: case 0xe0001:
      return false;
    default:
      break;
  }
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r >= 0x2000 && r <= 0x200f) return false;
  if (r >= 0x2028 && r <= 0x202e) return false;
  if (r >= 0x2060 && r <= 0x206f) return false;
  if (r >= 0xd800 && r <= 0xdfff) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  // Masking the low bit matches the last two code points of every plane.
  if ((r & 0xfffe) == 0xfffe) return false;
  if (r >= 0xfdd0 && r <= 0xfdef) return false;
  if (r >= 0x1d173 && r <= 0x1d17a) return false;
  if (r >= 0xe0020 && r <= 0xe007f) return false;
  if (r >= 0xf0000) return false;
  return true;
}

// ASCII bytes get named escapes or \xNN. Other bytes are decoded as UTF-8. An undecodable byte
// becomes one \xNN and the scan moves on by a single byte, so the rest still decodes. Printable
// runes are copied as their original bytes. Example: the byte 0xff gives "\xff".
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    char32_t r;
    size_t n = text::DecodeRune(s, i, &r);
    if (n == 0) {  // invalid byte
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    if (IsPrint(r)) {
      out.append(s.substr(i, n));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
    }
    i += n;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  // The two extra bytes are for the quotes.
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

// Items are joined with single spaces and not quoted; an empty list gives "[]".
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(v)) out += '-';
  Digits g = ShortestDigits(v);
  int exp = g.dp - 1;
  // Examples: 1e6 has exponent 6 and gives "1e+06". 123456 gives "123456". 0.0001 gives "0.0001",
  // while 0.00001 gives "1e-05". Zero always takes the fixed form, and negative zero prints "-0".
  if (v != 0 && (exp < -4 || exp >= 6)) {
    AppendExp(out, g, 2);
  } else {
    AppendFixed(out, g);
  }
  return out;
}

void AppendJSONFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The v != 0 test drops the sign of negative zero, which prints "0".
  if (std::signbit(v) && v != 0) out += '-';
  double a = std::fabs(v);
  Digits g = ShortestDigits(v);
  // Chosen by magnitude: 1e-7 gives "1e-7", 0.000001 gives "0.000001", and 1e21 gives "1e+21".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    AppendExp(out, g, 1);
  } else {
    AppendFixed(out, g);
  }
}

// The C library's descriptions with a lower-case first letter are the
// original system's texts ("No such file or directory" -> "no such file or directory").
static std::string LowerFirst(const char* d, std::string_view fallback, int n) {
  // A null description gives the fallback text plus the number, for example "errno " followed by
  // the value. Only an ASCII capital is lowered.
  if (d == nullptr) return std::string(fallback) + std::to_string(n);
  std::string s = d;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// strerrordesc_np and sigdescr_np are glibc functions that return null for an unknown number.
std::string ErrnoText(int err) { return LowerFirst(strerrordesc_np(err), "errno ", err); }

std::string SignalText(int sig) { return LowerFirst(sigdescr_np(sig), "signal ", sig); }

std::string ExitText(int st) {
  // Checked in order: normal exit, killed by a signal, then stopped.
  if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    std::string s = "signal: " + SignalText(WTERMSIG(st));
    if (WCOREDUMP(st)) s += " (core dumped)";
    return s;
  }
  if (WIFSTOPPED(st)) return "stop signal: " + SignalText(WSTOPSIG(st));
  return "exit status unknown";
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t, bool nano, bool utc) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Times before the epoch leave a negative remainder. One second is borrowed so the fraction lies
  // in [0, 1e9); for example, -1ns gives one second earlier and a fraction of 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  if (utc) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nano && frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  long off = utc ? 0 : tm.tm_gmtoff;
  // An offset of zero prints "Z" even in local time. Example: 19800 seconds gives "+05:30".
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    off = std::labs(off);
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Computes the magnitude without negating the most negative int64 directly, which would
  // overflow.
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    // Below one second: the largest unit that keeps a whole part.
    const char* unit;
    double v;
    // Examples: 1500ns gives "1.5µs", and 300000000ns gives "300ms".
    if (u < 1000) return sign + std::to_string(u) + "ns";
    if (u < 1000000) {
      unit = "µs";
      v = static_cast<double>(u) / 1e3;
    } else {
      unit = "ms";
      v = static_cast<double>(u) / 1e6;
    }
    return sign + FormatFloat(v) + unit;
  }
  // Example: 150s gives "2m30s", and 3600s gives "1h0m0s" because minutes are printed whenever
  // hours are.
  uint64_t h = u / 3600000000000ULL;
  uint64_t rem = u % 3600000000000ULL;
  uint64_t m = rem / 60000000000ULL;
  uint64_t sns = rem % 60000000000ULL;
  std::string secs = FormatFloat(static_cast<double>(sns / 1000000000ULL) +
                                 static_cast<double>(sns % 1000000000ULL) / 1e9);
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += secs + "s";
  return out;
}

// Example: "a b&" gives "a+b%26". Escapes use upper-case hex.
void AppendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
}


}  // namespace ferrow::gotext
