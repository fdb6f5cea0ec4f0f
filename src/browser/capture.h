#pragma once
// Console and network capture: bounded per-tab buffers keyed by target id.
//
// --- Interface ---
//   ConsoleBuffer      a ring of `cap` entries made at full size once
//   NetworkBuffer      requests by id, evicting the first seen beyond `cap`
//   TargetConsoleBuffers / TargetNetworkBuffers
//                      Get (makes the tab's buffer), Find (makes nothing), Delete
//   TruncateBody       cuts a body at kMaxBodyBytes on a character boundary
//
// Thread rules: every operation is safe from any thread. Each buffer has its
// own reader/writer lock; the target-keyed sets lock only to find, make or
// drop a buffer, never while a buffer's own lock is held.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ferrow::browser {

inline constexpr size_t kConsoleEntriesPerTab = 500;
inline constexpr size_t kNetworkRequestsPerTab = 200;
inline constexpr size_t kMaxBodyBytes = 65536;
inline constexpr std::string_view kTruncatedMarker = "\n...(truncated)";
// A console entry's text (and its address) is cut like a body; a tab's
// ring keeps its newest entries within kMaxConsoleBytesPerTab, so 500 loud
// lines cannot hold 500 MiB.
inline constexpr size_t kMaxConsoleTextBytes = 65536;
inline constexpr size_t kMaxConsoleBytesPerTab = 4 << 20;

// Milliseconds since the Unix epoch; unset is the zero time of year 1.
struct TimePoint {
  bool set = false;
  int64_t ms = 0;
};
std::string FormatTimestamp(const TimePoint& t);

struct ConsoleEntry {
  TimePoint Timestamp;
  std::string Level;
  std::string Text;
  std::string Source;
  std::string URL;
  int64_t Line = 0;
  int64_t Column = 0;
};
ordered_json ToJSON(const ConsoleEntry& e);

struct NetworkEntry {
  std::string RequestID;
  std::string Method;
  std::string URL;
  int64_t Status = 0;
  std::string MimeType;
  std::string RemoteAddr;
  TimePoint StartedAt;
  double DurationMs = 0;
  int64_t RequestSize = 0;
  int64_t ResponseSize = 0;
  std::map<std::string, std::string> RequestHeaders;
  std::string RequestBody;
  std::map<std::string, std::string> ResponseHeaders;
  std::string ResponseBody;
  bool Failed = false;
  std::string ErrorReason;
  bool Finished = false;  // never written

  NetworkEntry Overview() const;
};
ordered_json ToJSON(const NetworkEntry& e);

// `text` whole when it has at most `limit` bytes; else its longest prefix of
// at most that many bytes that does not split a UTF-8 character, followed
// by the marker.
std::string TruncateText(std::string_view text, size_t limit);
inline std::string TruncateBody(std::string_view body) { return TruncateText(body, kMaxBodyBytes); }

class ConsoleBuffer {
 public:
  explicit ConsoleBuffer(size_t cap, size_t max_bytes = kMaxConsoleBytesPerTab);
  // Cuts the entry's text and address to kMaxConsoleTextBytes, then drops
  // the oldest entries until the ring's bytes fit in `max_bytes`.
  void Add(ConsoleEntry e);
  size_t Bytes() const;
  std::vector<ConsoleEntry> Snapshot() const;
  // Oldest matching entries first; "invalid pattern: %w" for a bad pattern.
  Result<std::vector<ConsoleEntry>> Search(const std::string& pattern, const std::string& level, int64_t limit) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<ConsoleEntry> entries_;
  size_t head_ = 0;   // the next write
  size_t count_ = 0;  // entries held, the oldest at head_ - count_
  size_t cap_;
  size_t bytes_ = 0;  // text bytes held
  size_t maxBytes_;
};

class NetworkBuffer {
 public:
  explicit NetworkBuffer(size_t cap) : cap_(cap == 0 ? 1 : cap) {}
  // Changes the entry of `request_id` (made if missing) under the write lock.
  void Update(const std::string& request_id, const std::function<void(NetworkEntry&)>& fn);
  // Changes an existing entry only; false when there is none.
  bool UpdateExisting(const std::string& request_id, const std::function<void(NetworkEntry&)>& fn);
  void Put(NetworkEntry e);
  bool Contains(const std::string& request_id) const;
  std::optional<NetworkEntry> Get(const std::string& request_id) const;
  // Newest matching overviews first; "invalid url_pattern: %w" for a bad pattern.
  Result<std::vector<NetworkEntry>> Search(const std::string& url_pattern, const std::string& method,
                                           int64_t status_min, int64_t status_max, int64_t limit) const;
  size_t size() const;

 private:
  NetworkEntry& getOrCreateLocked(const std::string& id);
  mutable std::shared_mutex mu_;
  std::map<std::string, NetworkEntry> entries_;
  std::vector<std::string> order_;
  size_t cap_;
};

template <class Buffer>
class TargetBuffers {
 public:
  explicit TargetBuffers(size_t cap) : cap_(cap) {}
  std::shared_ptr<Buffer> Get(const std::string& target_id) {
    {
      std::shared_lock lk(mu_);
      auto it = buffers_.find(target_id);
      if (it != buffers_.end()) return it->second;
    }
    std::unique_lock lk(mu_);
    auto& b = buffers_[target_id];
    if (!b) b = std::make_shared<Buffer>(cap_);
    return b;
  }
  std::shared_ptr<Buffer> Find(const std::string& target_id) const {
    std::shared_lock lk(mu_);
    auto it = buffers_.find(target_id);
    return it == buffers_.end() ? nullptr : it->second;
  }
  void Delete(const std::string& target_id) {
    std::unique_lock lk(mu_);
    buffers_.erase(target_id);
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Buffer>> buffers_;
  size_t cap_;
};

using TargetConsoleBuffers = TargetBuffers<ConsoleBuffer>;
using TargetNetworkBuffers = TargetBuffers<NetworkBuffer>;

inline std::shared_ptr<TargetConsoleBuffers> NewTargetConsoleBuffers(size_t cap) {
  return std::make_shared<TargetConsoleBuffers>(cap);
}
inline std::shared_ptr<TargetNetworkBuffers> NewTargetNetworkBuffers(size_t cap) {
  return std::make_shared<TargetNetworkBuffers>(cap);
}

}  // namespace ferrow::browser
