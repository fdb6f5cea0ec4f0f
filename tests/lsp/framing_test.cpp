#include "lsp/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrow::lsp {
namespace {

struct Outcome {
  std::vector<std::string> bodies;
  std::string error;  // empty when the stream framed cleanly
};

// Feeds the pieces one by one, draining after each, as the read loop does.
Outcome Split(const std::vector<std::string>& pieces, size_t max = kMaxMessageBytes) {
  MessageSplitter s(max);
  Outcome out;
  for (const std::string& p : pieces) {
    s.Feed(p);
    while (true) {
      auto m = s.Next();
      if (!m) {
        out.error = m.error().message();
        return out;
      }
      if (!*m) break;
      out.bodies.push_back(**m);
    }
  }
  return out;
}

TEST(MessageSplitter, FramingCases) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> bodies;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one message", {"Content-Length: 2\r\n\r\n{}"}, {"{}"}, ""},
      {"two messages in one read", {"Content-Length: 2\r\n\r\n{}Content-Length: 3\r\n\r\n[1]"}, {"{}", "[1]"}, ""},
      {"header split across reads", {"Content-Le", "ngth: 2\r", "\n\r\n{}"}, {"{}"}, ""},
      {"body split across reads", {"Content-Length: 7\r\n\r\n{\"a\"", ":1}"}, {"{\"a\":1}"}, ""},
      {"one byte at a time",
       {"C", "o", "n", "t", "e", "n", "t", "-", "L", "e", "n", "g", "t", "h", ":", " ", "1", "\r", "\n", "\r", "\n", "7"},
       {"7"}, ""},
      {"content type first", {"Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"}, {"{}"}, ""},
      {"spaces around the value", {"Content-Length:   2  \r\n\r\n{}"}, {"{}"}, ""},
      {"plus sign", {"Content-Length: +2\r\n\r\n{}"}, {"{}"}, ""},
      {"the first length line counts", {"Content-Length: 2\r\nContent-Length: 9\r\n\r\n{}"}, {"{}"}, ""},
      {"lower-case header", {"content-length: 2\r\n\r\n{}"}, {}, "missing Content-Length header"},
      {"zero length", {"Content-Length: 0\r\n\r\n"}, {}, "missing Content-Length header"},
      {"no length line", {"Content-Type: x\r\n\r\n{}"}, {}, "missing Content-Length header"},
      {"not a number", {"Content-Length: 1x\r\n\r\n{}"}, {},
       "invalid Content-Length: strconv.Atoi: parsing \"1x\": invalid syntax"},
      {"negative", {"Content-Length: -5\r\n\r\n{}"}, {}, "invalid Content-Length: negative length -5"},
      {"beyond 64 bits", {"Content-Length: 99999999999999999999\r\n\r\n"}, {},
       "invalid Content-Length: strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      {"messages before a bad one are delivered", {"Content-Length: 2\r\n\r\n{}Content-Length: x\r\n\r\n"}, {"{}"},
       "invalid Content-Length: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"incomplete at the end is not a message", {"Content-Length: 5\r\n\r\n{}"}, {}, ""},
  };
  for (const Case& c : cases) {
    Outcome o = Split(c.pieces);
    EXPECT_EQ(o.bodies, c.bodies) << c.name;
    EXPECT_EQ(o.error, c.error) << c.name;
  }
}

TEST(MessageSplitter, LimitCountsTheHeader) {
  const std::string header_of_exact = "Content-Length: 10485732\r\n\r\n";  // 28 bytes
  ASSERT_EQ(header_of_exact.size() + 10485732, kMaxMessageBytes);
  std::string exact = header_of_exact + std::string(10485732, 'x');
  Outcome ok = Split({exact});
  ASSERT_EQ(ok.bodies.size(), 1u);
  EXPECT_EQ(ok.bodies[0].size(), 10485732u);
  EXPECT_EQ(ok.error, "");

  // One byte more is refused as soon as its header is read, before the body
  // is buffered.
  Outcome big = Split({"Content-Length: 10485733\r\n\r\n"});
  EXPECT_EQ(big.error, "bufio.Scanner: token too long");
  // A header that never ends is refused at the limit too.
  Outcome endless = Split({std::string(100, 'a')}, 64);
  EXPECT_EQ(endless.error, "bufio.Scanner: token too long");
}

TEST(MessageSplitter, StaysFailedAndFrameRoundTrips) {
  MessageSplitter s;
  s.Feed("Content-Length: -1\r\n\r\n");
  ASSERT_FALSE(s.Next());
  s.Feed(FrameMessage("{}"));
  EXPECT_FALSE(s.Next());

  MessageSplitter t;
  t.Feed(FrameMessage(R"({"é":1})"));
  auto m = t.Next();
  ASSERT_TRUE(m && *m);
  EXPECT_EQ(**m, R"({"é":1})");
  EXPECT_EQ(FrameMessage("{}"), "Content-Length: 2\r\n\r\n{}");
}

// However the stream is cut into reads, each byte is searched for the
// header's end about once: a header that arrives in thousands of small
// reads costs no more than one that arrives whole.
TEST(MessageSplitter, HeaderSearchLooksAtEachByteOnce) {
  constexpr size_t kPiece = 4096;
  struct Case {
    const char* name;
    std::string stream;
  };
  std::string body = "{\"x\":" + std::string(100000, '1') + "}";
  Case cases[] = {
      // Carriage returns only, up to the limit: never a header's end.
      {"carriage returns", std::string(kMaxMessageBytes - 1, '\r')},
      // A long header of unknown lines, then a message with a long body.
      {"long header", std::string(2'000'000, 'h') + "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body + FrameMessage("{}")},
  };
  for (const Case& c : cases) {
    MessageSplitter s;
    size_t pieces = 0;
    size_t bodies = 0;
    for (size_t at = 0; at < c.stream.size(); at += kPiece, ++pieces) {
      s.Feed(std::string_view(c.stream).substr(at, kPiece));
      while (true) {
        auto m = s.Next();
        ASSERT_TRUE(m) << c.name << ": " << m.error().message();
        if (!*m) break;
        ++bodies;
      }
    }
    EXPECT_LE(s.scanned(), c.stream.size() + 3 * pieces) << c.name;
    EXPECT_EQ(bodies, std::string_view(c.name) == "long header" ? 2u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace ferrow::lsp
