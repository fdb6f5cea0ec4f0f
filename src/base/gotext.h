#pragma once
// Texts in the formats the platform and the model read: the original
// implementation language's quoting, list and number printing, and the
// operating system's error wording. One helper each; use them everywhere.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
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

// Shortest round-trip digits of |v| and its decimal exponent:
// v = 0.d1d2... * 10^dp. FormatFloat and the prompt's printer build on them.
struct Digits {
  std::string d;  // significant digits, no leading zeros ("0" for zero)
  int dp = 0;     // position of the decimal point relative to d
};
Digits ShortestDigits(double v);
// The digits in fixed notation ("0.001", "1500").
void AppendFixed(std::string& out, const Digits& g);
// The digits in exponent notation with at least `min_exp_digits` exponent
// digits ("1.5e+03").
void AppendExp(std::string& out, const Digits& g, int min_exp_digits);

}  // namespace ferrow::gotext
