/*
 * Tests the varint and frame codecs: appendVarInt writes seven-bit groups low first with a
 * continuation bit, readVarInt returns the value and the offset after it, and BuildFrame and
 * ReadPayload use a type byte, a varint length and the payload.
 */
#include "client/frames.h"

#include <gtest/gtest.h>

namespace ferrow::client {
namespace {

// Narrows each int to char so table entries above 0x7f can be written.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(VarInt, EncodingTable) {
  struct Case {
    uint64_t v;
    std::string want;
  } cases[] = {{0, Bytes({0})},
               {127, Bytes({0x7f})},
               {128, Bytes({0x80, 0x01})},
               {300, Bytes({0xac, 0x02})},
               {UINT64_MAX, Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})}};
  // Each case round-trips: 300 encodes as 0xac (low seven bits 0x2c plus continuation) then 0x02,
  // and reading consumes the whole buffer.
  for (const auto& c : cases) {
    std::string buf;
    appendVarInt(buf, c.v);
    EXPECT_EQ(buf, c.want) << c.v;
    auto back = readVarInt(buf, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, c.v);
    EXPECT_EQ(back->next, buf.size());
  }
}

TEST(VarInt, ReadingEdgeCases) {
  auto r = readVarInt(Bytes({0x01, 0x7f}), 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, 127u);
  EXPECT_EQ(r->next, 2u);
  // Both bytes carry the continuation bit, so no final group arrives before the data ends.
  auto end = readVarInt(Bytes({0x80, 0x80}), 0);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "unexpected end of data");
  EXPECT_FALSE(readVarInt("", 0));
  // Groups beyond the 64th bit add nothing but are consumed.
  std::string long_form = Bytes({0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00});
  auto lf = readVarInt(long_form, 0);
  ASSERT_TRUE(lf);
  EXPECT_EQ(lf->value, 1u);
  EXPECT_EQ(lf->next, long_form.size());
}

TEST(Frame, LayoutIsByteExact) {
  std::string payload(300, 'x');
  std::string f = BuildFrame(FrameToolExecute, payload);
  // One type byte, two length bytes for 300, then the payload: 1 + 2 + 300 = 303.
  ASSERT_EQ(f.size(), 303u);
  EXPECT_EQ(static_cast<unsigned char>(f[0]), 100);
  EXPECT_EQ(static_cast<unsigned char>(f[1]), 0xac);
  EXPECT_EQ(static_cast<unsigned char>(f[2]), 0x02);
  EXPECT_EQ(f.substr(3), payload);
  EXPECT_GE(f.capacity(), payload.size() + 10);
  std::string with_trailing = f + "trailing";  // bytes after the payload are ignored
  auto p = ReadPayload(with_trailing);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->truncated);
  EXPECT_EQ(p->bytes, payload);
}

TEST(Frame, TruncatedAndHugeDeclaredLengthsAreRefusedWithoutWrapAround) {
  auto shorter = ReadPayload(Bytes({100, 0x05, '{', '}'}));
  ASSERT_TRUE(shorter);
  EXPECT_TRUE(shorter->truncated);
  // A length of 5 read at offset 1 puts the payload at offset 2, so end is 2 + 5 = 7, past the
  // four bytes present.
  EXPECT_EQ(shorter->end, 7u);
  // 2^64 - 1 declared: offset + length would wrap to a small number.
  std::string huge = Bytes({100, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, '{', '}'});
  auto h = ReadPayload(huge);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->truncated);
  // 2^64 - 2 plus the payload offset 11 also wraps, to 9.
  std::string almost = Bytes({100, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, '{', '}'});
  EXPECT_TRUE(ReadPayload(almost)->truncated);
}

}  // namespace
}  // namespace ferrow::client
