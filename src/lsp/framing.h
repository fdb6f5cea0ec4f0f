#pragma once
// Content-Length framing of JSON-RPC messages on a byte stream.
//
// --- Interface ---
//   FrameMessage(body)        "Content-Length: N\r\n\r\n" + body, one block
//   FrameHeader(n)            the header alone, for a body of n bytes
//   MessageSplitter           fed with whatever one read returned; hands out
//                             whole bodies in order of arrival
//
// A header is everything before the first "\r\n\r\n"; its first line that
// begins with "Content-Length:" (exact case) gives the body's length in
// bytes. A length that is not a decimal integer, is negative, is zero or is
// missing is a framing error, and so is a message (header included) larger
// than the splitter's limit: a peer cannot make us buffer without bound or
// take a negative length for a size. After an error the splitter stays
// failed. Not thread-safe: one reader owns it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrow::lsp {

// The largest message (header included) read from a server.
inline constexpr size_t kMaxMessageBytes = 10 * 1024 * 1024;

std::string FrameMessage(std::string_view body);
std::string FrameHeader(size_t body_bytes);

class MessageSplitter {
 public:
  explicit MessageSplitter(size_t max_message = kMaxMessageBytes) : max_(max_message) {}

  void Feed(std::string_view data);
  // The next whole body; none when more data is needed; an error when the
  // stream cannot be framed (then every later call gives the same error).
  Result<std::optional<std::string>> Next();
  // Bytes buffered and not yet handed out.
  size_t buffered() const { return buf_.size() - pos_; }
  // Bytes the header search has looked at so far: each byte about once,
  // however the stream is cut into reads.
  size_t scanned() const { return scanned_; }

 private:
  size_t max_;
  std::string buf_;
  size_t pos_ = 0;
  // Of the bytes after pos_: how many the header search has already passed
  // without finding the header's end, and, once the header is read, the
  // whole message's size and its body's offset.
  size_t searched_ = 0;
  size_t total_ = 0;
  size_t body_at_ = 0;
  size_t scanned_ = 0;
  std::optional<Error> failed_;
};

}  // namespace ferrow::lsp
