/*
 * Tests the jsonx writer and reader. Marshal escapes HTML characters, U+2028 and U+2029, control
 * characters and bad UTF-8. It sorts json maps but keeps ordered_json in insertion order, and
 * writes numbers in fixed forms. MarshalIndent is compared with Go's encoding/json output built
 * during the test, and MarshalIndentWithin refuses text past its bound. Parse repairs bad UTF-8,
 * limits nesting and returns its errors as values.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/interop.h"
#include "support/temp_dir.h"

namespace ferrow {
namespace {

TEST(JsonWriter, EscapesHtmlCharactersAndLineSeparators) {
  // The keys are inserted as b, a, but json sorts them, so "a" comes first in the output.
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
  // The exponent form starts at 1e21 and below 1e-6, and small exponents have no zero padding
  // ("1e-7"), unlike FormatFloat.
  for (const auto& c : cases) EXPECT_EQ(jsonx::Marshal(json(c.v)), c.want) << c.v;
  EXPECT_EQ(jsonx::Marshal(json(int64_t{-7})), "-7");
  // The maximum uint64 is written exactly rather than through a double.
  EXPECT_EQ(jsonx::Marshal(json(uint64_t{18446744073709551615ULL})), "18446744073709551615");
}

// The indented writer against the original encoder's MarshalIndent(v, "", "  ")
// on decoded values (maps sorted, numbers as float64, so the cases keep to
// numbers a float64 holds exactly).
class JsonIndentTest : public testing::TempDirTest {};

TEST_F(JsonIndentTest, IndentedAsTheOriginalEncoderWritesIt) {
  const std::vector<std::string> cases = {
      R"({"b":[1,2,{"c":null,"a":true}],"a":"<x> & y\u2028","e":{},"f":[],"g":[[]],"h":{"i":{"j":{}}}})",
      R"([])", R"({})", R"(null)", R"("\u0001\t\"\\é")", R"(-2.5)", R"(1e21)", R"(123456789012)",
      R"([{"k":[{"m":[0.5,false]}]},"",[null,[1]]])",
  };
  // Without go on the PATH there is nothing to compare against, so the test skips.
  if (testing::RunProgram({"sh", "-c", "command -v go"}, dir_).exit_code != 0) {
    GTEST_SKIP() << "the Go toolchain (golang-go) is not installed";
  }
  // The helper decodes each case into interface{}, so maps come out sorted and numbers become
  // float64, then indents with two spaces and returns an array in the same order.
  Write("main.go", R"(package main

import (
	"encoding/json"
	"os"
)

func main() {
	var cases []string
	if err := json.NewDecoder(os.Stdin).Decode(&cases); err != nil {
		panic(err)
	}
	var outs []string
	for _, c := range cases {
		var v interface{}
		if err := json.Unmarshal([]byte(c), &v); err != nil {
			panic(err)
		}
		b, err := json.MarshalIndent(v, "", "  ")
		if err != nil {
			panic(err)
		}
		outs = append(outs, string(b))
	}
	json.NewEncoder(os.Stdout).Encode(outs)
}
)");
  Write("in.json", json(cases).dump());
  // Caches and GOPATH live inside the temporary directory, and GOPROXY, GO111MODULE and
  // GOTOOLCHAIN keep the build offline and on the installed toolchain.
  std::vector<std::string> env = {"env", "GOCACHE=" + dir_ + "/gocache", "GOPATH=" + dir_ + "/gopath",
                                  "GOPROXY=off", "GO111MODULE=off", "GOTOOLCHAIN=local"};
  auto build = env;
  build.insert(build.end(), {"go", "build", "-o", dir_ + "/indent", dir_ + "/main.go"});
  auto b = testing::RunProgram(build, dir_);
  ASSERT_EQ(b.exit_code, 0) << b.err;
  auto r = testing::RunProgram({"sh", "-c", "./indent < in.json"}, dir_);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto want = jsonx::Parse(r.out);
  ASSERT_TRUE(want) << r.out;
  ASSERT_EQ(want->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    auto v = jsonx::Parse(cases[i]);
    ASSERT_TRUE(v) << cases[i];
    // Index i of Go's output array matches case i, and MarshalIndent's default indent is two
    // spaces.
    EXPECT_EQ(jsonx::MarshalIndent(*v), (*want)[i].get<std::string>()) << cases[i];
  }
}

// Records keep their field order when indented too.
TEST(JsonWriter, IndentedRecordsKeepDeclarationOrder) {
  ordered_json v = ordered_json::object();
  v["z"] = "<b>&\u2028";
  v["list"] = ordered_json::array({1});
  v["a"] = ordered_json::object();
  EXPECT_EQ(jsonx::MarshalIndent(v),
            "{\n  \"z\": \"\\u003cb\\u003e\\u0026\\u2028\",\n  \"list\": [\n    1\n  ],\n  \"a\": {}\n}");
  EXPECT_EQ(jsonx::MarshalIndent(ordered_json()), "null");
  // An empty array stays "[]" with no line breaks, whatever the indent.
  EXPECT_EQ(jsonx::MarshalIndent(ordered_json::array(), "\t"), "[]");
  EXPECT_EQ(jsonx::MarshalIndent(ordered_json::array({1, 2}), "\t"), "[\n\t1,\n\t2\n]");
}

// The bounded writer gives the indented text whole up to its bound, and
// nothing beyond it, however small the value whose indentation outgrows it.
TEST(JsonWriter, IndentedWithinABound) {
  ordered_json v = ordered_json::object();
  v["list"] = ordered_json::array({1, "two", ordered_json::object({{"k", nullptr}})});
  const std::string whole = jsonx::MarshalIndent(v);
  EXPECT_EQ(jsonx::MarshalIndentWithin(v, whole.size()), whole);
  // One byte short of the whole text gives nullopt, not a cut-off text.
  EXPECT_EQ(jsonx::MarshalIndentWithin(v, whole.size() - 1), std::nullopt);
  ordered_json deep = ordered_json::array();
  // The indented size grows with the square of the depth: about 2000 levels times 2 lines times up
  // to 4000 spaces is roughly 8 MB.
  for (int i = 0; i < 2000; ++i) deep = ordered_json::array({deep});
  EXPECT_GT(jsonx::MarshalIndent(deep).size(), size_t{4} << 20);  // from 4 KB of compact JSON
  EXPECT_EQ(jsonx::MarshalIndentWithin(deep, 1 << 20), std::nullopt);
}

TEST(JsonReader, RepairsInvalidUtf8InsteadOfFailing) {
  auto j = jsonx::Parse("{\"a\":\"x\xffy\"}");
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ((*j)["a"], "x\xEF\xBF\xBDy");
}

TEST(JsonReader, RefusesExcessiveNestingWithoutRecursion) {
  // Only openers and no end: the error is about depth, not about the end of input, so depth is
  // checked while scanning.
  std::string deep(200000, '[');
  auto j = jsonx::Parse(deep);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message(), "exceeded max depth");
  // Brackets inside strings do not count.
  std::string ok = "\"" + std::string(20000, '[') + "\"";
  // Brackets inside a string are not counted as nesting.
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
