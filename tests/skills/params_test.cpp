// The argument readers: one table per rule. Each row is the value a peer
// sends under the key (absent when empty) and what the rule makes of it.
#include "skills/params.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace ferrow::skills {
namespace {

// kMax and kMin are where out-of-range numbers are held.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Arguments as the link decodes them from text, so numbers take the kinds a
// peer's JSON gives them (integer, unsigned, float).
Args ArgsWith(const std::optional<std::string>& value_text) {
  // An absent value gives an object without the key "k".
  if (!value_text) return json::object();
  // The value text is spliced in as raw JSON, so "\"12\"" becomes a JSON string and "12" becomes a
  // number.
  return json::parse("{\"k\":" + *value_text + "}");
}

// Numbers are cut toward zero (2.9 gives 2, -2.9 gives -2), and numbers beyond the range are held
// at kMax or kMin. A string counts only when all of it is a signed decimal integer that fits; a
// leading space, trailing letters, a fraction or a bare sign give the default -1.
TEST(IntParam, NumbersAndWholeDecimalTexts) {
  struct Case {
    std::optional<std::string> value;
    int64_t want;
  } cases[] = {
      {"2.9", 2},
      {"-2.9", -2},
      {"12", 12},
      {"1e3", 1000},
      {"\"12\"", 12},
      {"\"+5\"", 5},
      {"\"-5\"", -5},
      {"\"-9223372036854775808\"", kMin},
      {"\"9223372036854775808\"", -1},  // beyond the range: not an integer text
      {"\"12abc\"", -1},
      {"\" 12\"", -1},
      {"\"\"", -1},
      {"\"+\"", -1},
      {"\"1.5\"", -1},
      {"true", -1},
      {"null", -1},
      {"[]", -1},
      {"{}", -1},
      {"1e300", kMax},
      {"-1e300", kMin},
      {"18446744073709551615", kMax},
      {"-9223372036854775808", kMin},
      {std::nullopt, -1},
  };
  // Each failure prints the row's value text, or "absent", to show which row failed.
  for (const auto& c : cases) EXPECT_EQ(getIntParam(ArgsWith(c.value), "k", -1), c.want) << c.value.value_or("absent");
}

// Works like getIntParam, except that a string such as "\"12\"" never counts and gives the
// default.
TEST(NumberParam, NumbersOnlyHeldAtTheEnds) {
  struct Case {
    std::optional<std::string> value;
    int64_t want;
  } cases[] = {
      {"2.9", 2},       {"-2.9", -2},  {"0", 0},       {"12", 12},         {"\"12\"", -1},
      {"true", -1},     {"null", -1},  {"[1]", -1},    {"1e300", kMax},    {"-1e300", kMin},
      {"9.2e18", 9200000000000000000}, {"18446744073709551615", kMax},     {std::nullopt, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getNumberParam(ArgsWith(c.value), "k", -1), c.want) << c.value.value_or("absent");
  }
}

// Returns nullopt where the other readers return a default. A float near the end of the range is
// not held: 9.1e18 comes back, but 9.2e18, though below kMax, counts as none. Integer kinds are
// still held, so 18446744073709551615 gives kMax.
TEST(FindNumberParam, NumbersOnlyAndHugeFractionsCountAsNone) {
  struct Case {
    std::optional<std::string> value;
    std::optional<int64_t> want;
  } cases[] = {
      {"2.9", 2},
      {"-2.9", -2},
      {"0.5", 0},
      {"12", 12},
      {"9.1e18", 9100000000000000000},
      {"-9.1e18", -9100000000000000000},
      {"9.2e18", std::nullopt},
      {"1e19", std::nullopt},
      {"-1e19", std::nullopt},
      // Integers are held at the end of the range, however large.
      {"18446744073709551615", kMax},
      {"-9223372036854775808", kMin},
      {"\"10\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"{}", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(findNumberParam(ArgsWith(c.value), "k"), c.want) << c.value.value_or("absent");
}

// Returns the parsed double without cutting or holding, so the unsigned maximum comes back as
// 18446744073709551615.0.
TEST(FindNumberAsGiven, TheNumberBeforeAnyCut) {
  struct Case {
    std::optional<std::string> value;
    std::optional<double> want;
  } cases[] = {
      {"100.5", 100.5}, {"7", 7.0}, {"-0.25", -0.25}, {"18446744073709551615", 18446744073709551615.0},
      {"\"7\"", std::nullopt}, {"false", std::nullopt}, {"null", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findNumberAsGiven(ArgsWith(c.value), "k"), c.want) << c.value.value_or("absent");
  }
}

// In a string, leading spaces are skipped and the leading signed integer is read, ignoring the
// rest: "  -7xyz" gives -7. A string with no digits, or one beyond the range, is an error. An
// unsigned number above the signed range keeps its bits, so 18446744073709551615 gives -1.
TEST(RequiredIntParam, LeadingIntegersAndErrorsThatNameTheFault) {
  struct Case {
    std::optional<std::string> value;
    std::string want;  // the number, or the error text
  } cases[] = {
      {"12", "12"},
      {"\"12\"", "12"},
      {"\"  -7xyz\"", "-7"},
      {"\"+42 rest\"", "42"},
      {"3.9", "3"},
      {"-3.9", "-3"},
      {"1e300", std::to_string(kMax)},
      {"-1e300", std::to_string(kMin)},
      // Taken as it is: the bits of an unsigned integer above the signed range.
      {"18446744073709551615", "-1"},
      {"\"x1\"", "invalid integer value for 'k': x1"},
      {"\"\"", "invalid integer value for 'k': "},
      {"\"-\"", "invalid integer value for 'k': -"},
      {"\"99999999999999999999\"", "invalid integer value for 'k': 99999999999999999999"},
      {"true", "invalid type for 'k': expected integer, got bool"},
      {"null", "invalid type for 'k': expected integer, got <nil>"},
      {"{}", "invalid type for 'k': expected integer, got map[string]interface {}"},
      {"[]", "invalid type for 'k': expected integer, got []interface {}"},
      {std::nullopt, "missing 'k' parameter"},
  };
  for (const auto& c : cases) {
    auto r = getRequiredIntParam(ArgsWith(c.value), "k");
    // A success prints its number and a failure prints its error message, so both can be compared
    // with the one want text.
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.want) << c.value.value_or("absent");
  }
}

// Only JSON true and false count. A string "true", 1, null or an array return the default, which
// is false when it is not given.
TEST(BoolParam, OnlyJSONBooleansCount) {
  struct Case {
    std::optional<std::string> value;
    bool with_false_default;
    bool with_true_default;
  } cases[] = {
      {"true", true, true},      {"false", false, false}, {"\"true\"", false, true}, {"1", false, true},
      {"0", false, true},        {"null", false, true},   {"[true]", false, true},  {std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    Args args = ArgsWith(c.value);
    EXPECT_EQ(getBoolParam(args, "k"), c.with_false_default) << c.value.value_or("absent");
    EXPECT_EQ(getBoolParam(args, "k", true), c.with_true_default) << c.value.value_or("absent");
  }
}

// Besides JSON true, only the exact lowercase text "true" counts, with no trimming: "TRUE" and
// "true " give false.
TEST(BoolOrTrueText, JSONTrueOrTheExactTextTrue) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  } cases[] = {
      {"true", true},       {"\"true\"", true},  {"false", false}, {"\"false\"", false}, {"\"TRUE\"", false},
      {"\"true \"", false}, {"\"yes\"", false},  {"1", false},     {"null", false},      {std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(getBoolOrTrueText(ArgsWith(c.value), "k"), c.want) << c.value.value_or("absent");
}

TEST(StringParam, OnlyJSONStringsCount) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  } cases[] = {
      {"\"x\"", "x"}, {"\"\"", ""}, {"\"a\\u0000b\"", std::string("a\0b", 3)}, {"5", ""},
      {"true", ""},   {"null", ""}, {"[\"a\"]", ""},                             {std::nullopt, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(getStringParam(ArgsWith(c.value), "k"), c.want) << c.value.value_or("absent");
}

// A map that is not an object (a list, a text, null) reads as one with no
// keys under every rule, and nothing throws.
TEST(ArgumentReaders, MapsThatAreNoObjectsHoldNoKeys) {
  // The inputs are an array, a string, null and a number.
  for (const json& args : {json::array({"k", 1}), json("k"), json(), json(3)}) {
    EXPECT_EQ(getIntParam(args, "k", -1), -1) << args.dump();
    EXPECT_EQ(getNumberParam(args, "k", -1), -1) << args.dump();
    EXPECT_EQ(findNumberParam(args, "k"), std::nullopt) << args.dump();
    EXPECT_EQ(findNumberAsGiven(args, "k"), std::nullopt) << args.dump();
    // A map that is not an object gives the missing-parameter error, not an invalid-type error.
    EXPECT_EQ(getRequiredIntParam(args, "k").error().message(), "missing 'k' parameter") << args.dump();
    EXPECT_TRUE(getBoolParam(args, "k", true)) << args.dump();
    EXPECT_FALSE(getBoolOrTrueText(args, "k")) << args.dump();
    EXPECT_EQ(getStringParam(args, "k"), "") << args.dump();
  }
}

}  // namespace
}  // namespace ferrow::skills
