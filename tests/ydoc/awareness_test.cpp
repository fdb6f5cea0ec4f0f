/*
 * Checks the bytes that EncodeAwarenessMessage and EncodeDisconnectAwarenessMessage produce. Fixed
 * cases are compared as hex, and a long frame is read back varint by varint. Each frame is a type
 * byte and a varint update length, followed by the count, id, clock, state length and JSON state.
 */
#include "ydoc/awareness.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "base/varint.h"

namespace ferrow::ydoc {
namespace {

std::string Hex(std::string_view s) { return text::HexEncode(s); }

TEST(AwarenessFrame, BytesMatchTheLayout) {
  struct Case {
    const char* name;
    std::string frame;
    std::string hex;
  };
  // In "small state", 0b is 11 bytes (count, id, clock, length 7, then {"a":1}); in "escapes",
  // clock 128 takes two bytes (80 01); UINT64_MAX takes ten.
  const Case cases[] = {
      // type 1, update length 6, count 1, id 1,000,000 (C0 84 3D), clock 5, empty state.
      {"disconnect", EncodeDisconnectAwarenessMessage(1000000, 5), "010601c0843d0500"},
      {"small state", EncodeAwarenessMessage(1, json{{"a", 1}}, 2), "010b010102077b2261223a317d"},
      // Keys sorted, and <, >, & escaped the way every other payload of the link is.
      {"escapes", EncodeAwarenessMessage(127, json{{"b", "<&>"}, {"a", true}}, 128),
       "01" "28" "01" "7f" "8001" "23" + Hex(R"({"a":true,"b":"\u003c\u0026\u003e"})")},
      {"largest id", EncodeDisconnectAwarenessMessage(UINT64_MAX, 2), "010d01ffffffffffffffffff010200"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.frame), c.hex) << c.name;
}

TEST(AwarenessFrame, LongStatesGetMultiByteLengths) {
  // 200000 bytes force multi-byte varints for both the update length and the state length.
  json state = {{"prompt", std::string(200000, 'p')}};
  std::string f = EncodeAwarenessMessage(9999998, state, 300);
  ASSERT_EQ(f[0], 1);
  auto update_len = varint::Read(f, 1);
  ASSERT_TRUE(update_len);
  // The update length must cover exactly the bytes after its own varint.
  EXPECT_EQ(update_len->next + update_len->value, f.size());
  size_t off = update_len->next;
  uint64_t want[] = {1, 9999998, 300, jsonx::Marshal(state).size()};
  for (uint64_t w : want) {
    auto v = varint::Read(f, off);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->value, w);
    off = v->next;
  }
  EXPECT_EQ(f.substr(off), jsonx::Marshal(state));
}

}  // namespace
}  // namespace ferrow::ydoc
