#include "base/text.h"

#include <gtest/gtest.h>

namespace ferrow {
namespace {

// A text cut for showing never ends inside a character: the character the
// cut would split is left out whole, and a byte that is no character (it
// would become U+FFFD anyway) may be cut anywhere.
TEST(CutUTF8, EndsBetweenCharacters) {
  const std::string e = "\xc3\xa9";          // é, 2 bytes
  const std::string han = "\xe4\xb8\x96";    // 世, 3 bytes
  const std::string emoji = "\xf0\x9f\x98\x80";  // 😀, 4 bytes
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"short", 10, "short"},
      {"exact", 5, "exact"},
      {"abcdef", 3, "abc"},
      {"abcdef", 0, ""},
      {"a" + e + "b", 2, "a"},
      {"a" + e + "b", 3, "a" + e},
      {"ab" + han, 3, "ab"},
      {"ab" + han, 4, "ab"},
      {"ab" + han, 5, "ab" + han},
      {emoji + emoji, 7, emoji},
      {emoji + emoji, 4, emoji},
      {emoji, 3, ""},
      // Not characters: stray continuation bytes, a truncated sequence, a lone lead byte.
      {"a\x80\x80\x80\x80", 3, "a\x80\x80"},
      {"ab\xe4\xb8", 3, "ab\xe4"},
      {"a\xff" "b", 2, "a\xff"},
      {"\xe4\xb8" "x", 1, "\xe4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::CutUTF8(c.in, c.max), c.want) << testing::PrintToString(c.in) << " at " << c.max;
    EXPECT_LE(text::CutUTF8(c.in, c.max).size(), c.max);
  }
}

TEST(CutUTF8, MarkSaysHowLongTheTextWas) {
  const std::string s(1000, 'x');
  EXPECT_EQ(text::CutMark(s, text::CutUTF8(s, 2000)), "");
  EXPECT_EQ(text::CutMark(s, text::CutUTF8(s, 10)), "... (cut, 1000 bytes in all)");
}

}  // namespace
}  // namespace ferrow
