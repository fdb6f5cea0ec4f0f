#include "lsp/framing.h"

#include <charconv>

#include <fmt/format.h>

#include "base/text.h"

namespace ferrow::lsp {

std::string FrameHeader(size_t body_bytes) { return fmt::format("Content-Length: {}\r\n\r\n", body_bytes); }

std::string FrameMessage(std::string_view body) {
  std::string out = FrameHeader(body.size());
  out.append(body);
  return out;
}

void MessageSplitter::Feed(std::string_view data) {
  if (failed_) return;
  // Drop what has been handed out before growing, so the buffer holds at
  // most one message and a partial next one.
  if (pos_ > 0 && (pos_ >= buf_.size() / 2 || buf_.size() + data.size() > buf_.capacity())) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(data);
}

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr std::string_view kLengthPrefix = "Content-Length:";

// Reads the length text the way a decimal integer with an optional sign is
// read; the errors name the text as the integer parser's do.
Result<long long> ParseLength(std::string_view v) {
  std::string_view digits = v;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
  if (!all_digits) return Failf("strconv.Atoi: parsing \"{}\": invalid syntax", v);
  long long n = 0;
  if (!text::ParseInt64(v, &n)) return Failf("strconv.Atoi: parsing \"{}\": value out of range", v);
  return n;
}

}  // namespace

Result<std::optional<std::string>> MessageSplitter::Next() {
  if (failed_) return Fail(*failed_);
  std::string_view data(buf_);
  data.remove_prefix(pos_);
  auto fail = [&](Error e) -> Result<std::optional<std::string>> {
    failed_ = e;
    return Fail(std::move(e));
  };
  if (total_ == 0) {
    // Only the bytes that arrived since the last search, and the three
    // before them that could begin the header's end.
    size_t from = searched_ > kHeaderEnd.size() - 1 ? searched_ - (kHeaderEnd.size() - 1) : 0;
    size_t end = data.find(kHeaderEnd, from);
    scanned_ += (end == std::string_view::npos ? data.size() : end + kHeaderEnd.size()) - from;
    if (end == std::string_view::npos) {
      searched_ = data.size();
      if (data.size() >= max_) return fail(Error("bufio.Scanner: token too long"));
      return std::optional<std::string>();
    }
    std::string_view header = data.substr(0, end);
    std::optional<std::string_view> value;
    while (true) {
      size_t nl = header.find("\r\n");
      std::string_view line = header.substr(0, nl);
      if (line.starts_with(kLengthPrefix)) {
        value = text::TrimSpace(line.substr(kLengthPrefix.size()));
        break;
      }
      if (nl == std::string_view::npos) break;
      header.remove_prefix(nl + 2);
    }
    if (!value) return fail(Error("missing Content-Length header"));
    auto n = ParseLength(*value);
    if (!n) return fail(Wrap(n.error(), "invalid Content-Length"));
    if (*n < 0) return fail(Errorf("invalid Content-Length: negative length {}", *n));
    if (*n == 0) return fail(Error("missing Content-Length header"));
    size_t head = end + kHeaderEnd.size();
    // Refuse before buffering: the whole message must fit the limit.
    if (static_cast<unsigned long long>(*n) > max_ - std::min(max_, head)) {
      return fail(Error("bufio.Scanner: token too long"));
    }
    body_at_ = head;
    total_ = head + static_cast<size_t>(*n);
  }
  if (data.size() < total_) return std::optional<std::string>();
  std::string body(data.substr(body_at_, total_ - body_at_));
  pos_ += total_;
  total_ = body_at_ = searched_ = 0;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return std::optional<std::string>(std::move(body));
}

}  // namespace ferrow::lsp
