/*
 * Formats captured console and network entries as JSON and holds them per tab in two bounded
 * buffers. ConsoleBuffer is a fixed ring bounded both by entry count and by the bytes of its text
 * fields; NetworkBuffer is a map by request id plus a vector recording first-seen order for
 * eviction. Each guards its state with a shared mutex: writers lock exclusively, readers share.
 * Search on either compiles a case-insensitive RE2 pattern first, then filters: the console one
 * over a copied snapshot, the network one under the read lock, newest first. TruncateText cuts
 * oversized strings on a UTF-8 boundary before they are stored.
 */
#include "browser/capture.h"

#include <mutex>

#include <re2/re2.h>

#include "base/gotext.h"
#include "base/text.h"

namespace ferrow::browser {

std::string FormatTimestamp(const TimePoint& t) {
  // An unset time prints as the year-1 zero time rather than the Unix epoch.
  if (!t.set) return "0001-01-01T00:00:00Z";
  return gotext::FormatRFC3339(std::chrono::system_clock::time_point(std::chrono::milliseconds(t.ms)), true);
}

ordered_json ToJSON(const ConsoleEntry& e) {
  ordered_json o;
  o["timestamp"] = FormatTimestamp(e.Timestamp);
  o["level"] = e.Level;
  o["text"] = e.Text;
  o["source"] = e.Source;
  o["url"] = e.URL;
  if (e.Line != 0) o["line"] = e.Line;
  if (e.Column != 0) o["column"] = e.Column;
  return o;
}

// Keeps identity, status, timing and sizes but empties headers and bodies, so search results stay
// small; Finished is reset as well.
NetworkEntry NetworkEntry::Overview() const {
  NetworkEntry o = *this;
  o.RequestHeaders.clear();
  o.RequestBody.clear();
  o.ResponseHeaders.clear();
  o.ResponseBody.clear();
  o.Finished = false;
  return o;
}

ordered_json ToJSON(const NetworkEntry& e) {
  ordered_json o;
  o["request_id"] = e.RequestID;
  o["method"] = e.Method;
  o["url"] = e.URL;
  o["status"] = e.Status;
  o["mime_type"] = e.MimeType;
  if (!e.RemoteAddr.empty()) o["remote_addr"] = e.RemoteAddr;
  o["started_at"] = FormatTimestamp(e.StartedAt);
  if (e.DurationMs != 0) o["duration_ms"] = e.DurationMs;
  if (e.RequestSize != 0) o["request_size"] = e.RequestSize;
  if (e.ResponseSize != 0) o["response_size"] = e.ResponseSize;
  if (!e.RequestHeaders.empty()) o["request_headers"] = e.RequestHeaders;
  if (!e.RequestBody.empty()) o["request_body"] = e.RequestBody;
  if (!e.ResponseHeaders.empty()) o["response_headers"] = e.ResponseHeaders;
  if (!e.ResponseBody.empty()) o["response_body"] = e.ResponseBody;
  if (e.Failed) o["failed"] = true;
  if (!e.ErrorReason.empty()) o["error_reason"] = e.ErrorReason;
  return o;
}

std::string TruncateText(std::string_view body, size_t limit) {
  if (body.size() <= limit) return std::string(body);
  size_t cut = limit;
  // Step back over continuation bytes to the start of the character that
  // straddles the cut, and leave it out unless it ends exactly at the cut.
  size_t start = cut;
  while (start > 0 && start + 4 > cut && (static_cast<unsigned char>(body[start]) & 0xC0) == 0x80) --start;
  // Example with limit 5 and body "abcd" followed by the two-byte character C3 A9: body[5] is the
  // continuation byte A9, start steps back to 4, the rune there has n = 2, and 4 + 2 > 5, so cut =
  // 4 and the result is "abcd" plus the marker. When body[cut] is not a continuation byte the cut
  // already lies on a boundary and start stays at cut.
  if (start < cut) {
    char32_t r;
    size_t n = text::DecodeRune(body, start, &r);
    // A zero length is treated as an undecodable sequence, which is dropped together with
    // everything after it.
    if (n == 0 || start + n > cut) cut = start;
  }
  std::string out(body.substr(0, cut));
  out += kTruncatedMarker;
  return out;
}

namespace {
// `pattern` matched ignoring case; the error is the expression parser's text.
Result<std::unique_ptr<RE2>> Compile(const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  // The (?i) prefix makes every search case-insensitive; parse errors come back through error()
  // instead of being logged.
  auto re = std::make_unique<RE2>("(?i)" + pattern, opts);
  if (!re->ok()) return Fail(Error(re->error()));
  return re;
}
}  // namespace

// A zero cap becomes 1 so the modulo arithmetic on cap_ never divides by zero; all slots are built
// up front.
ConsoleBuffer::ConsoleBuffer(size_t cap, size_t max_bytes)
    : entries_(cap == 0 ? 1 : cap), cap_(cap == 0 ? 1 : cap), maxBytes_(max_bytes) {}

namespace {
// Only these four strings count toward the byte bound; the timestamp and the numbers do not.
size_t EntryBytes(const ConsoleEntry& e) { return e.Text.size() + e.URL.size() + e.Level.size() + e.Source.size(); }
}  // namespace

void ConsoleBuffer::Add(ConsoleEntry e) {
  // Each field is cut separately, so one entry can still hold about four times
  // kMaxConsoleTextBytes.
  if (e.Text.size() > kMaxConsoleTextBytes) e.Text = TruncateText(e.Text, kMaxConsoleTextBytes);
  if (e.URL.size() > kMaxConsoleTextBytes) e.URL = TruncateText(e.URL, kMaxConsoleTextBytes);
  if (e.Level.size() > kMaxConsoleTextBytes) e.Level = TruncateText(e.Level, kMaxConsoleTextBytes);
  if (e.Source.size() > kMaxConsoleTextBytes) e.Source = TruncateText(e.Source, kMaxConsoleTextBytes);
  size_t size = EntryBytes(e);
  std::unique_lock lk(mu_);
  // The oldest entries go first: the one the write replaces, then as many as
  // the byte bound needs.
  auto dropOldest = [&] {
    // Oldest slot: with cap 4, head 1 and count 3 it is (1 + 4 - 3) % 4 = 2. Resetting it frees
    // its strings now rather than when the slot is reused.
    ConsoleEntry& old = entries_[(head_ + cap_ - count_) % cap_];
    bytes_ -= EntryBytes(old);
    old = ConsoleEntry();
    --count_;
  };
  // When the ring is full, the oldest entry is the slot at head_, the one about to be overwritten.
  if (count_ == cap_) dropOldest();
  while (count_ > 0 && bytes_ + size > maxBytes_) dropOldest();
  entries_[head_] = std::move(e);
  bytes_ += size;
  ++count_;
  if (++head_ == cap_) head_ = 0;
}

size_t ConsoleBuffer::Bytes() const {
  std::shared_lock lk(mu_);
  return bytes_;
}

std::vector<ConsoleEntry> ConsoleBuffer::Snapshot() const {
  std::shared_lock lk(mu_);
  std::vector<ConsoleEntry> out;
  out.reserve(count_);
  // Copies oldest to newest, starting at the same index dropOldest would remove.
  for (size_t i = 0, first = head_ + cap_ - count_; i < count_; ++i) out.push_back(entries_[(first + i) % cap_]);
  return out;
}

// The pattern is compiled before any lock, and filtering runs over a copied snapshot so Add is
// never held up. Level compares case-insensitively, an empty level or pattern matches everything,
// and a limit of zero or less means no limit.
Result<std::vector<ConsoleEntry>> ConsoleBuffer::Search(const std::string& pattern, const std::string& level,
                                                        int64_t limit) const {
  std::unique_ptr<RE2> re;
  if (!pattern.empty()) {
    auto compiled = Compile(pattern);
    if (!compiled) return Failf("invalid pattern: error parsing regexp: {}", compiled.error().message());
    re = std::move(*compiled);
  }
  std::string lv = text::ToLower(level);
  std::vector<ConsoleEntry> out;
  for (auto& e : Snapshot()) {
    if (!lv.empty() && text::ToLower(e.Level) != lv) continue;
    if (re && !RE2::PartialMatch(e.Text, *re)) continue;
    out.push_back(std::move(e));
    if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
  }
  return out;
}

// Callers hold mu_ exclusively. A new id first evicts the oldest ids in order_ until there is
// room, so the map never exceeds cap_; an existing id keeps its place, so updates do not refresh
// its age.
NetworkEntry& NetworkBuffer::getOrCreateLocked(const std::string& id) {
  auto it = entries_.find(id);
  if (it != entries_.end()) return it->second;
  while (!order_.empty() && entries_.size() >= cap_) {
    entries_.erase(order_.front());
    order_.erase(order_.begin());
  }
  order_.push_back(id);
  NetworkEntry& e = entries_[id];
  e.RequestID = id;
  return e;
}

void NetworkBuffer::Update(const std::string& request_id, const std::function<void(NetworkEntry&)>& fn) {
  std::unique_lock lk(mu_);
  // fn runs under the write lock and must not call back into this buffer.
  fn(getOrCreateLocked(request_id));
}

bool NetworkBuffer::UpdateExisting(const std::string& request_id, const std::function<void(NetworkEntry&)>& fn) {
  std::unique_lock lk(mu_);
  auto it = entries_.find(request_id);
  if (it == entries_.end()) return false;
  fn(it->second);
  return true;
}

void NetworkBuffer::Put(NetworkEntry e) {
  std::unique_lock lk(mu_);
  std::string id = e.RequestID;
  // The id is copied out first; the whole stored entry is replaced, including fields set by
  // earlier updates.
  getOrCreateLocked(id) = std::move(e);
}

bool NetworkBuffer::Contains(const std::string& request_id) const {
  std::shared_lock lk(mu_);
  return entries_.count(request_id) != 0;
}

std::optional<NetworkEntry> NetworkBuffer::Get(const std::string& request_id) const {
  std::shared_lock lk(mu_);
  auto it = entries_.find(request_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

size_t NetworkBuffer::size() const {
  std::shared_lock lk(mu_);
  return entries_.size();
}

Result<std::vector<NetworkEntry>> NetworkBuffer::Search(const std::string& url_pattern, const std::string& method,
                                                        int64_t status_min, int64_t status_max, int64_t limit) const {
  std::unique_ptr<RE2> re;
  if (!url_pattern.empty()) {
    auto compiled = Compile(url_pattern);
    if (!compiled) return Failf("invalid url_pattern: error parsing regexp: {}", compiled.error().message());
    re = std::move(*compiled);
  }
  std::string m = text::ToLower(method);
  std::vector<NetworkEntry> out;
  // Taken after compiling, so building the pattern holds no lock; reading order_ backwards yields
  // newest first. Status bounds are inclusive, and a bound of zero or less is off.
  std::shared_lock lk(mu_);
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    auto e = entries_.find(*it);
    if (e == entries_.end()) continue;
    const NetworkEntry& n = e->second;
    if (!m.empty() && text::ToLower(n.Method) != m) continue;
    if (re && !RE2::PartialMatch(n.URL, *re)) continue;
    if (status_min > 0 && n.Status < status_min) continue;
    if (status_max > 0 && n.Status > status_max) continue;
    out.push_back(n.Overview());
    if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
  }
  return out;
}

}  // namespace ferrow::browser
