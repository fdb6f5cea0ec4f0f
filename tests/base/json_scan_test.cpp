#include "base/json_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace ferrow {
namespace {

constexpr size_t npos = std::string_view::npos;

// Each value is skipped to its end (or refused) without being built; what
// follows it is left for the caller.
TEST(JsonScan, SkipValueFindsTheEndOfOneValue) {
  const std::string ok = std::string(8, '[') + std::string(8, ']');
  const std::string deep = std::string(9, '[') + std::string(9, ']');
  struct {
    std::string text;
    size_t end;
  } cases[] = {
      {R"("a\"b",1)", 6},
      {R"("a\\",1)", 5},
      {R"({"k":"}]","l":[1,{"m":2}]} x)", 26},
      {R"([1, 2 ,"]"])", 11},
      {"-12.5e3,", 7},
      {"true}", 4},
      {"null\t", 4},
      {ok + ",", ok.size()},
      {deep, npos},
      {R"({"a":[1}])", npos},
      {R"({"a":"open)", npos},
      {R"("\")", npos},
      {"", npos},
      {",", npos},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonx::SkipValue(c.text, 0, 8), c.end) << c.text;
  EXPECT_EQ(jsonx::SkipSpace(" \t\r\n x", 0), 5u);
  EXPECT_EQ(jsonx::SkipSpace("  ", 1), 2u);
}

}  // namespace
}  // namespace ferrow
