#pragma once
// The structured logger. A short capitalised message with typed snake_case
// fields, levels debug/info/warn/error.
//
// JSON mode (default): one object per line, keys "ts" (seconds since the epoch
// with fraction), "level", "caller", "msg", the fields, and "stacktrace" on
// errors. Console mode (--debug): ISO 8601 time, tab, upper-case level, caller,
// message, and the fields as one JSON object.
//
// Like entries (same level and message) beyond 100 within one second are
// thinned to every 100th.
//
// The logger runs no thread of its own; each line is written with one write(2).
// Never pass a credential as a field.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ferrow::log {

enum class Level { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2 };
enum class Format { kJSON, kConsole };

struct Field {
  std::string key;
  ordered_json value;
  bool is_duration = false;
  int64_t duration_ns = 0;
};

inline Field F(std::string key, std::string_view v) { return Field{std::move(key), std::string(v)}; }
inline Field F(std::string key, const char* v) { return Field{std::move(key), std::string(v)}; }
inline Field F(std::string key, const std::string& v) { return Field{std::move(key), v}; }
inline Field F(std::string key, bool v) { return Field{std::move(key), v}; }
inline Field F(std::string key, double v) { return Field{std::move(key), v}; }
inline Field F(std::string key, const Error& e) { return Field{std::move(key), e.message()}; }
inline Field F(std::string key, const json& v) { return Field{std::move(key), ordered_json(v)}; }
inline Field F(std::string key, const ordered_json& v) { return Field{std::move(key), v}; }
inline Field F(std::string key, const std::vector<std::string>& v) { return Field{std::move(key), v}; }
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
Field F(std::string key, T v) {
  if constexpr (std::is_signed_v<T>) {
    return Field{std::move(key), static_cast<int64_t>(v)};
  } else {
    return Field{std::move(key), static_cast<uint64_t>(v)};
  }
}
template <class Rep, class Period>
Field F(std::string key, std::chrono::duration<Rep, Period> d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  Field f{std::move(key), static_cast<double>(ns) / 1e9};
  f.is_duration = true;
  f.duration_ns = ns;
  return f;
}

using Sink = std::function<void(std::string_view line)>;

// Writes each line to standard error with one write(2).
Sink StderrSink();

class Logger {
 public:
  // A logger that discards everything.
  Logger() = default;
  Logger(Format format, Level min_level, Sink sink);

  Logger with(std::initializer_list<Field> fields) const;
  bool enabled(Level l) const;

  using Loc = std::source_location;
  void debug(std::string_view msg, std::initializer_list<Field> fields = {}, Loc loc = Loc::current()) const {
    write(Level::kDebug, msg, fields, loc);
  }
  void info(std::string_view msg, std::initializer_list<Field> fields = {}, Loc loc = Loc::current()) const {
    write(Level::kInfo, msg, fields, loc);
  }
  void warn(std::string_view msg, std::initializer_list<Field> fields = {}, Loc loc = Loc::current()) const {
    write(Level::kWarn, msg, fields, loc);
  }
  void error(std::string_view msg, std::initializer_list<Field> fields = {}, Loc loc = Loc::current()) const {
    write(Level::kError, msg, fields, loc);
  }
  void write(Level level, std::string_view msg, std::initializer_list<Field> fields, Loc loc) const;
  void write(Level level, std::string_view msg, const std::vector<Field>& fields, Loc loc) const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<const std::vector<Field>> context_;
};

// Collects lines in memory, for tests.
class MemorySink {
 public:
  Sink sink();
  std::vector<std::string> lines() const;
  // Parsed JSON lines whose "msg" equals `msg`.
  std::vector<json> find(std::string_view msg) const;
  bool contains(std::string_view needle) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace ferrow::log
