/*
 * Checks base64::Encode byte for byte against the coreutils base64 tool, run as a child process
 * over random input, and checks that Decode turns the tool's output back into that input. It also
 * checks that Decode refuses malformed text with a message that names the input byte where
 * decoding stopped.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>

#include "base/process.h"

namespace ferrow {
namespace {

// coreutils' base64 is the reference encoder.
TEST(Base64Test, MatchesCoreutils) {
  std::mt19937 rng(7);
  // Lengths 0 to 5 cover every remainder modulo 3, so each padding form appears; -w0 stops the
  // tool from wrapping its output.
  for (size_t len : {0, 1, 2, 3, 4, 5, 57, 1000}) {
    std::string data(len, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    ProcessOptions o;
    o.argv = {"base64", "-w0"};
    o.in = Stdio::kPipe;
    o.out = Stdio::kPipe;
    auto p = Process::Start(o);
    ASSERT_TRUE(p) << p.error().message();
    std::string want;
    // Feeds data to the tool's stdin and appends what comes back into want; the second sink
    // accepts and drops what it gets.
    Communicate(**p, Context(), data, [&](std::string_view s) { want.append(s); return true; },
                [](std::string_view) { return true; }, std::chrono::seconds(5));
    ASSERT_TRUE(ExitedOK((*p)->Wait()));
    EXPECT_EQ(base64::Encode(data), want) << len;
    auto back = base64::Decode(want);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, data);
  }
}

TEST(Base64Test, RefusesMalformedText) {
  struct Case {
    std::string text, err;
  } cases[] = {
      {"QQ", "illegal base64 data at input byte 2"},
      {"QQ=", "illegal base64 data at input byte 3"},
      {"Q===", "illegal base64 data at input byte 1"},
      {"QQ==QQ==", "illegal base64 data at input byte 4"},
      {"QU*=", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    auto r = base64::Decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.err) << c.text;
  }
  // A well-formed padded input still decodes, so the refusals above come from the malformed text
  // alone.
  EXPECT_EQ(*base64::Decode("QUI="), "AB");
}

}  // namespace
}  // namespace ferrow
