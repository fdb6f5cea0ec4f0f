/*
 * Structured logging: one line per record, in JSON or console form, handed to a Sink function,
 * with per-message rate sampling. A Logger holds a shared Core (format, level, sink, sampling
 * buckets) and an immutable context list; `with` makes a copy that shares the Core and carries a
 * new list. `write` checks the level, and Core::writeLine then samples, formats the time, level,
 * caller, message and fields (context first, then call fields), adds a stack trace for errors, and
 * passes the line to the sink. StderrSink serializes writes to fd 2, and MemorySink keeps lines
 * for inspection.
 */
#include "base/log.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "base/gotext.h"
#include "base/symbolize.h"

namespace ferrow::log {

// Shared by every copy of a Logger, including those made by `with`, so they all share the sampling
// counts.
struct Logger::Core {
  Format format;
  Level min_level;
  Sink sink;
  // Sampling: per (level, message) bucket, the second it counts for and the count.
  static constexpr size_t kBuckets = 4096;
  static constexpr uint64_t kFirst = 100;
  static constexpr uint64_t kThereafter = 100;
  struct Bucket {
    std::atomic<int64_t> second{0};
    std::atomic<uint64_t> count{0};
  };
  std::array<Bucket, kBuckets> buckets;

  // Keeps the first 100 records per bucket in each wall-clock second, then every 100th: n 101 to
  // 199 are dropped and n 200 is kept. The compare-exchange lets only one thread move a bucket to
  // a new second and reset its count.
  bool sample(Level level, std::string_view msg) {
    // Mixing the level into the hash usually sends the same text at different levels to different
    // buckets.
    size_t h = std::hash<std::string_view>{}(msg) ^ (static_cast<size_t>(static_cast<int>(level) + 1) * 0x9e3779b9U);
    Bucket& b = buckets[h % kBuckets];
    int64_t now = static_cast<int64_t>(::time(nullptr));
    int64_t sec = b.second.load(std::memory_order_relaxed);
    if (sec != now && b.second.compare_exchange_strong(sec, now)) {
      b.count.store(0, std::memory_order_relaxed);
    }
    uint64_t n = b.count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= kFirst) return true;
    return (n - kFirst) % kThereafter == 0;
  }

  void writeLine(Level level, std::string_view msg, const std::vector<Field>* ctx, std::initializer_list<Field> a,
                 const std::vector<Field>* b, const std::source_location& loc);
};

namespace {

const char* LevelName(Level l, bool upper) {
  switch (l) {
    case Level::kDebug: return upper ? "DEBUG" : "debug";
    case Level::kInfo: return upper ? "INFO" : "info";
    case Level::kWarn: return upper ? "WARN" : "warn";
    case Level::kError: return upper ? "ERROR" : "error";
  }
  return "info";
}

// "package/file.cpp:line": the last directory and the file name.
std::string Caller(const std::source_location& loc) {
  std::string_view f = loc.file_name();
  size_t last = f.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = f.rfind('/', last - 1);
    if (prev != std::string_view::npos) f = f.substr(prev + 1);
  }
  return fmt::format("{}:{}", f, loc.line());
}

// An error's stack trace starts at the caller of the logger: the frames of
// the logger's own methods are left out.
constexpr std::string_view kOwnFrames = "ferrow::log::Logger::";

// Each field is written with a leading comma, which suits appending after JSON members; console
// output replaces the first comma with '{'. In console form, duration fields become duration text
// strings.
void AppendFields(std::string& out, const std::vector<Field>* ctx, std::initializer_list<Field> a,
                  const std::vector<Field>* b, bool console) {
  auto one = [&](const Field& f) {
    out.push_back(',');
    jsonx::AppendString(out, f.key);
    out.push_back(':');
    if (console && f.is_duration) {
      jsonx::AppendString(out, gotext::FormatDuration(std::chrono::nanoseconds(f.duration_ns)));
    } else {
      jsonx::Append(out, f.value);
    }
  };
  if (ctx)
    for (const auto& f : *ctx) one(f);
  for (const auto& f : a) one(f);
  if (b)
    for (const auto& f : *b) one(f);
}

}  // namespace

// One static mutex serves every sink this returns, so lines from different loggers never
// interleave. Partial writes are continued and EINTR is retried; any other write error drops the
// rest of the line.
Sink StderrSink() {
  static std::mutex mu;
  return [](std::string_view line) {
    std::lock_guard<std::mutex> lk(mu);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(2, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  };
}

Logger::Logger(Format format, Level min_level, Sink sink) : core_(std::make_shared<Core>()) {
  core_->format = format;
  core_->min_level = min_level;
  core_->sink = std::move(sink);
}

// Copies the parent's context and appends `fields`, leaving the parent untouched; repeated keys
// are all written.
Logger Logger::with(std::initializer_list<Field> fields) const {
  Logger l = *this;
  auto v = std::make_shared<std::vector<Field>>();
  if (context_) *v = *context_;
  v->insert(v->end(), fields.begin(), fields.end());
  l.context_ = std::move(v);
  return l;
}

// A Logger without a Core logs nothing.
bool Logger::enabled(Level l) const { return core_ && l >= core_->min_level; }

void Logger::Core::writeLine(Level level, std::string_view msg, const std::vector<Field>* ctx,
                             std::initializer_list<Field> a, const std::vector<Field>* b,
                             const std::source_location& loc) {
  // Sampling comes before any formatting, so dropped records cost no formatting work.
  if (!sample(level, msg)) return;
  std::string out;
  out.reserve(256);
  auto now = std::chrono::system_clock::now();
  std::string caller = Caller(loc);
  if (format == Format::kJSON) {
    out += "{\"ts\":";
    // Seconds since the epoch as a float with microsecond precision.
    double ts = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count()) / 1e6;
    gotext::AppendJSONFloat(out, ts);
    out += ",\"level\":\"";
    out += LevelName(level, false);
    out += "\",\"caller\":";
    jsonx::AppendString(out, caller);
    out += ",\"msg\":";
    jsonx::AppendString(out, msg);
    AppendFields(out, ctx, a, b, false);
    if (level == Level::kError) {
      out += ",\"stacktrace\":";
      jsonx::AppendString(out, CurrentStack(kOwnFrames));
    }
    out += "}\n";
  } else {
    // 2006-01-02T15:04:05.000Z0700
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(ms / 1000);
    struct tm tm {};
    localtime_r(&secs, &tm);
    long off = tm.tm_gmtoff;
    // tm_gmtoff is in seconds east of UTC: -18000 becomes "-0500", and 0 becomes "Z".
    std::string zone = off == 0 ? "Z" : fmt::format("{}{:02}{:02}", off < 0 ? '-' : '+', std::labs(off) / 3600, (std::labs(off) / 60) % 60);
    out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}\t{}\t{}\t", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000, zone, LevelName(level, true), caller);
    out.append(msg);
    std::string fields;
    AppendFields(fields, ctx, a, b, true);
    // An empty result means there were no fields; otherwise its leading comma is replaced to open
    // a brace.
    if (!fields.empty()) {
      fields[0] = '{';
      out += '\t';
      out += fields;
      out += '}';
    }
    out += '\n';
    if (level == Level::kError) {
      // In console form the stack follows the line as raw text.
      out += CurrentStack(kOwnFrames);
      out += '\n';
    }
  }
  sink(out);
}

void Logger::write(Level level, std::string_view msg, std::initializer_list<Field> fields, Loc loc) const {
  if (!enabled(level)) return;
  core_->writeLine(level, msg, context_.get(), fields, nullptr, loc);
}

void Logger::write(Level level, std::string_view msg, const std::vector<Field>& fields, Loc loc) const {
  if (!enabled(level)) return;
  core_->writeLine(level, msg, context_.get(), {}, &fields, loc);
}

// The lambda captures `this`, so the MemorySink must outlive every Logger using its sink.
Sink MemorySink::sink() {
  return [this](std::string_view line) {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.emplace_back(line);
  };
}

std::vector<std::string> MemorySink::lines() const {
  std::lock_guard<std::mutex> lk(mu_);
  // Returns a copy taken under the lock, so callers can iterate without holding it.
  return lines_;
}

std::vector<json> MemorySink::find(std::string_view msg) const {
  std::vector<json> out;
  for (const auto& l : lines()) {
    // Only lines that parse as JSON objects can match; console-format lines fail to parse and are
    // skipped.
    auto j = jsonx::Parse(l);
    if (j && j->is_object() && j->value("msg", "") == msg) out.push_back(*j);
  }
  return out;
}

bool MemorySink::contains(std::string_view needle) const {
  // Plain substring search over the raw lines, so it works for either format.
  for (const auto& l : lines())
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace ferrow::log
