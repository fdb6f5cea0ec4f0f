/*
 * Checks the text helpers against fixed expected strings: quoting, list, float, duration, errno
 * and wait-status texts, system error messages, path cleaning and relative paths, and signed
 * decimal parsing. Each test calls a helper directly and compares its exact output, so any change
 * in spacing, escapes or exponent form fails here.
 */
#include "base/gotext.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>

#include "base/error.h"
#include "base/path.h"
#include "base/text.h"

namespace ferrow {
namespace {

TEST(Quote, MatchesTheOriginalQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\n\r\a\b\f\v", "\"\\t\\n\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"h\xc3\xa9llo \xe4\xb8\x96", "\"h\xc3\xa9llo \xe4\xb8\x96\""},
      {"\xff", "\"\\xff\""},
      {"\xc2\xa0", "\"\\u00a0\""},          // no-break space does not print
      {"\xe2\x80\x8b", "\"\\u200b\""},      // zero-width space
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
      {"  indented", "\"  indented\""},
  };
  for (const auto& c : cases) EXPECT_EQ(gotext::Quote(c.in), c.want);
}

TEST(GoText, ListsFloatsErrnoAndExitTexts) {
  EXPECT_EQ(gotext::FormatList({"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(gotext::FormatList({}), "[]");
  // A million switches to exponent form with a two-digit exponent, while 123456 stays in plain
  // form.
  EXPECT_EQ(gotext::FormatFloat(1e6), "1e+06");
  EXPECT_EQ(gotext::FormatFloat(123456), "123456");
  EXPECT_EQ(gotext::FormatFloat(0.5), "0.5");
  EXPECT_EQ(gotext::FormatFloat(1e-5), "1e-05");
  EXPECT_EQ(gotext::ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(gotext::ErrnoText(EACCES), "permission denied");
  // The value is a raw wait status with the exit code in the high byte: 3 << 8 is 768, which gives
  // exit code 3.
  EXPECT_EQ(gotext::ExitText(3 << 8), "exit status 3");
  // A bare signal number, as a status, means the process was ended by that signal.
  EXPECT_EQ(gotext::ExitText(SIGKILL), "signal: killed");
  EXPECT_EQ(gotext::ExitText(SIGTERM), "signal: terminated");
  EXPECT_EQ(SysError("open", "/x", ENOENT).message(), "open /x: no such file or directory");
  EXPECT_TRUE(SysError("open", "/x", ENOENT).is(ErrorKind::kNotExist));
  // Under one second the text is given in milliseconds; 150 s splits into 2m30s; a whole hour
  // still shows zero minutes and zero seconds.
  EXPECT_EQ(gotext::FormatDuration(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(gotext::FormatDuration(std::chrono::milliseconds(300)), "300ms");
  EXPECT_EQ(gotext::FormatDuration(std::chrono::seconds(150)), "2m30s");
  EXPECT_EQ(gotext::FormatDuration(std::chrono::hours(1)), "1h0m0s");
}

TEST(Path, CleanAndRelFollowTheOriginalSemantics) {
  EXPECT_EQ(path::Clean(""), ".");
  EXPECT_EQ(path::Clean("a//b/./c/.."), "a/b");
  // A ".." directly at the root is dropped, but leading ".." parts of a relative path are kept.
  EXPECT_EQ(path::Clean("/../x"), "/x");
  EXPECT_EQ(path::Clean("../../x"), "../../x");
  EXPECT_EQ(path::Clean("/a/b/"), "/a/b");
  struct Case {
    const char *base, *targ, *want;
  } rel[] = {{"/a/b", "/a/b/c", "c"},       {"/a/b", "/a/b", "."},      {"/a/b", "/a", ".."},
             {"/a/b", "/a/c/d", "../c/d"}, {"/a/b", "/a/..b", "../..b"}, {"/a", "/a/..cache/x", "..cache/x"},
             {"/", "/x", "x"}};
  // "..b" and "..cache" are ordinary names, not parent steps, so they pass through unchanged.
  for (const auto& c : rel) {
    auto r = path::Rel(c.base, c.targ);
    ASSERT_TRUE(r) << c.base << " " << c.targ;
    EXPECT_EQ(*r, c.want) << c.base << " " << c.targ;
  }
  // An absolute base with a relative target has no answer, and the result is empty.
  EXPECT_FALSE(path::Rel("/a", "b"));
  EXPECT_TRUE(path::ClimbsOut(".."));
  EXPECT_TRUE(path::ClimbsOut("../x"));
  EXPECT_FALSE(path::ClimbsOut("..cache/x"));
}

TEST(Text, ParseInt64AcceptsOnlyWholeSignedDecimals) {
  long long v = 0;
  EXPECT_TRUE(text::ParseInt64("12", &v));
  EXPECT_EQ(v, 12);
  EXPECT_TRUE(text::ParseInt64("-9223372036854775808", &v));
  EXPECT_EQ(v, INT64_MIN);
  EXPECT_TRUE(text::ParseInt64("+7", &v));
  EXPECT_EQ(v, 7);
  // The bad inputs are empty text, a bare sign, trailing junk, a leading space, one past
  // INT64_MAX, and a fraction.
  for (const char* bad : {"", "+", "12abc", " 12", "9223372036854775808", "1.5"})
    EXPECT_FALSE(text::ParseInt64(bad, &v)) << bad;
}

}  // namespace
}  // namespace ferrow
