#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace ferrow {
namespace {

TEST(JsonWriter, EscapesHtmlCharactersAndLineSeparators) {
  json v = {{"b", "<a & b>\xE2\x80\xA8\xE2\x80\xA9"}, {"a", 1}};
  EXPECT_EQ(jsonx::Marshal(v), R"({"a":1,"b":"\u003ca \u0026 b\u003e\u2028\u2029"})");
}

TEST(JsonWriter, ControlCharactersAndInvalidUtf8) {
  std::string s = std::string("a\x01\t\n\r\b\f\"\\z", 10) + "\xff" + "é";
  EXPECT_EQ(jsonx::Marshal(json(s)), "\"a\\u0001\\t\\n\\r\\b\\f\\\"\\\\z\\ufffdé\"");
}

TEST(JsonWriter, RecordsKeepDeclarationOrderMapsAreSorted) {
  ordered_json rec;
  rec["type"] = "text";
  rec["text"] = "";
  EXPECT_EQ(jsonx::Marshal(rec), R"({"type":"text","text":""})");
  json map;
  map["type"] = "text";
  map["text"] = "";
  EXPECT_EQ(jsonx::Marshal(map), R"({"text":"","type":"text"})");
}

TEST(JsonWriter, NumbersAsTheOriginalEncoderWritesThem) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{1.0, "1"},       {0.5, "0.5"},     {1e21, "1e+21"},       {1e20, "100000000000000000000"},
               {1e-7, "1e-7"},   {0.000001, "0.000001"}, {-2.5, "-2.5"}, {123456789.125, "123456789.125"},
               {0.1, "0.1"},     {1.5e300, "1.5e+300"}};
  for (const auto& c : cases) EXPECT_EQ(jsonx::Marshal(json(c.v)), c.want) << c.v;
  EXPECT_EQ(jsonx::Marshal(json(int64_t{-7})), "-7");
  EXPECT_EQ(jsonx::Marshal(json(uint64_t{18446744073709551615ULL})), "18446744073709551615");
}

TEST(JsonReader, RepairsInvalidUtf8InsteadOfFailing) {
  auto j = jsonx::Parse("{\"a\":\"x\xffy\"}");
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ((*j)["a"], "x\xEF\xBF\xBDy");
}

TEST(JsonReader, RefusesExcessiveNestingWithoutRecursion) {
  std::string deep(200000, '[');
  auto j = jsonx::Parse(deep);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message(), "exceeded max depth");
  // Brackets inside strings do not count.
  std::string ok = "\"" + std::string(20000, '[') + "\"";
  EXPECT_TRUE(jsonx::Parse(ok));
}

TEST(JsonReader, ErrorsAreValues) {
  auto a = jsonx::Parse("{\"a\":");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "unexpected end of JSON input");
  auto b = jsonx::Parse("{x}");
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message().find("invalid character 'x'"), std::string::npos);
  EXPECT_FALSE(jsonx::Parse(""));
}

}  // namespace
}  // namespace ferrow
