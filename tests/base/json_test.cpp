#include "base/json.h"

#include <gtest/gtest.h>

namespace ferrow {
namespace {

TEST(JsonWriter, EscapesHtmlCharactersAndLineSeparators) {
  json v = {{"b", "<a & b>\xE2\x80\xA8"}, {"a", 1}};
  EXPECT_EQ(jsonx::Marshal(v), R"({"a":1,"b":"\u003ca \u0026 b\u003e\u2028"})");
}

}  // namespace
}  // namespace ferrow
