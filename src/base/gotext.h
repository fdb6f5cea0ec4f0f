#pragma once
// Texts in the formats the platform and the model read: the original
// implementation language's quoting, list and number printing, and the
// operating system's error wording. One helper each; use them everywhere.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ferrow::gotext {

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

}  // namespace ferrow::gotext
