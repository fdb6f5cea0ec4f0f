#pragma once
// Texts in the formats the platform and the model read: the original
// implementation language's quoting, list and number printing, and the
// operating system's error wording. One helper each; use them everywhere.

#include <chrono>
#include <complex>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ferrow::gotext {

// The processor as the platform names it (Go's GOARCH).
#if defined(__x86_64__)
inline constexpr const char* kGoArch = "amd64";
#elif defined(__aarch64__)
inline constexpr const char* kGoArch = "arm64";
#elif defined(__i386__)
inline constexpr const char* kGoArch = "386";
#else
inline constexpr const char* kGoArch = "unknown";
#endif

// %q: double-quoted with backslash escapes; invalid UTF-8 bytes become \xNN,
// unprintable runes \uXXXX or \UXXXXXXXX.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// %v of a list of texts: "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

// %v of a float64 ("1e+06", "0.5", "123456").
std::string FormatFloat(double v);
// A float64 as the JSON encoder writes it ("1e+21", "0.000001", "1e-7").
void AppendJSONFloat(std::string& out, double v);

// The lower-case error text of an errno ("no such file or directory").
std::string ErrnoText(int err);
// The lower-case description of a signal ("killed", "terminated").
std::string SignalText(int sig);
// What a finished child reports: "exit status 3", "signal: killed".
// `wait_status` is the raw status of waitpid.
std::string ExitText(int wait_status);

// RFC 3339 time, "2006-01-02T15:04:05Z07:00"; with `nano` the fraction of
// RFC3339Nano (trailing zeros dropped). Local time unless `utc`.
std::string FormatRFC3339(std::chrono::system_clock::time_point t, bool nano = false, bool utc = false);

// A duration as "1.5s", "300ms", "2m30s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Is the rune printable: a letter, mark, number, punctuation, symbol or the
// ASCII space (what the original language calls printable).
bool IsPrint(char32_t r);

// Form encoding of a query component: space as "+", everything but letters,
// digits and "-_.~" as %XX.
void AppendQueryEscaped(std::string& out, std::string_view s);

// --- Dynamic values and the formatter ---
//
// `Value` is a value of the original language's empty interface type: nil, a
// bool, an int, a float64, a complex128, a string, a list, a map with text
// keys or a record (struct). Lists and maps without a type name are
// "[]interface {}" and "map[string]interface {}": their elements sit in
// interface slots, where a nil element is a nil interface. A typed list
// ("[]main.T") holds records of that type; record fields keep their order.

struct Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;
using Fields = std::vector<std::pair<std::string, Value>>;

struct Value {
  using Complex = std::complex<double>;
  std::variant<std::monostate, bool, int64_t, double, Complex, std::string, List, Map, Fields> v;
  std::string type_name;  // records: "main.T"; typed lists: "[]main.T"; empty: the default type

  Value() = default;
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(int64_t i) : v(i) {}
  Value(int i) : v(static_cast<int64_t>(i)) {}
  Value(bool b) : v(b) {}
  Value(double d) : v(d) {}
  Value(Complex c) : v(c) {}
  Value(List l) : v(std::move(l)) {}
  Value(Map m) : v(std::move(m)) {}
  static Value Record(std::string type, Fields fields) {
    Value r;
    r.v = std::move(fields);
    r.type_name = std::move(type);
    return r;
  }
  static Value TypedList(std::string type, List items) {
    Value r(std::move(items));
    r.type_name = std::move(type);
    return r;
  }

  bool IsNil() const { return std::holds_alternative<std::monostate>(v); }
  // The type's name as %T prints it ("int", "[]interface {}", "<nil>").
  std::string TypeName() const;
  // Whether the elements of this list or map sit in interface slots.
  bool BoxesElements() const { return type_name.empty(); }
};

// The formatter takes its operands by pointer; a nil operand is a Value
// holding nothing.
using Args = std::vector<const Value*>;

// fmt.Sprint: operands in their plain form, a blank between two operands when
// neither is a text.
std::string Sprint(const Args& args);
// fmt.Sprintln: operands separated by blanks, then a line end.
std::string Sprintln(const Args& args);
// fmt.Sprintf with the verbs, flags, widths, precisions and argument indexes
// of the original language, and its in-line error forms ("%!d(string=x)",
// "%!d(MISSING)", "%!(EXTRA int=1)").
std::string Sprintf(std::string_view format, const Args& args);

}  // namespace ferrow::gotext
