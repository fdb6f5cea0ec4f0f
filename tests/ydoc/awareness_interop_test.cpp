// The presence frames as a real awareness reader (y-protocols) decodes them.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "support/interop.h"
#include "ydoc/awareness.h"

namespace ferrow::ydoc {
namespace {

// Applies the frames in order to one Awareness instance and returns the
// decoder's report, one object per frame.
json Decode(const std::vector<std::string>& frames) {
  json hex = json::array();
  for (const auto& f : frames) hex.push_back(text::HexEncode(f));
  auto dir = std::filesystem::temp_directory_path() /
             ("ferrow-awareness-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(&frames)));
  std::filesystem::create_directories(dir);
  std::string input = (dir / "frames.json").string();
  std::ofstream(input) << hex.dump();
  auto out = testing::RunProgram({"node", testing::InteropDir() + "/awareness_decode.mjs", input}, testing::InteropDir());
  std::filesystem::remove_all(dir);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  auto j = jsonx::Parse(out.out);
  EXPECT_TRUE(j) << out.out << out.err;
  return j ? *j : json::array();
}

class AwarenessInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::NodeInteropSkipReason({"y-protocols", "yjs", "lib0"})) GTEST_SKIP() << *why;
  }
};

json State(const std::string& prompt) {
  return json{{"prompt", prompt},
              {"skills", {{"echo", {{"tools", json::array({{{"name", "echo"}, {"description", "Echo <back> & \"quote\""},
                                                             {"arguments", json::object()}}})}}}}},
              {"tunnel_url", ""},
              {"user", {{"color", "#ff6b35"}, {"cursor", nullptr}, {"name", "Ferrow Runner"}, {"status", "idle"}}}};
}

TEST_F(AwarenessInterop, FullAndHeartbeatFramesAreAppliedInOrder) {
  const uint64_t id = 4242424;
  // A prompt long enough for three-byte lengths, with text that needs escapes
  // and multi-byte UTF-8.
  std::string prompt = "Über <mission> & \"runner\"\n\t" + std::string(70000, 'x') + " ✓";
  json s = State(prompt);
  auto r = Decode({EncodeAwarenessMessage(id, s, 2), EncodeAwarenessMessage(id, s, 3),
                   EncodeAwarenessMessage(id, s, 3)});  // same clock again: ignored
  ASSERT_EQ(r.size(), 3u);
  std::string key = std::to_string(id);
  for (const auto& f : r) {
    ASSERT_FALSE(f.contains("error")) << f.dump();
    EXPECT_EQ(f["type"], 1);
    EXPECT_EQ(f["trailing"], false);
    EXPECT_EQ(f["updateTrailing"], false);
    ASSERT_EQ(f["entries"].size(), 1u);
    EXPECT_EQ(f["entries"][0]["id"], id);
  }
  EXPECT_EQ(r[0]["change"]["added"], json::array({id}));
  EXPECT_EQ(r[0]["states"][key], s);
  EXPECT_EQ(r[0]["states"][key]["prompt"], prompt);
  EXPECT_EQ(r[0]["clocks"][key], 2);
  // The heartbeat refreshes the entry without a change.
  EXPECT_TRUE(r[1]["change"].is_null());
  EXPECT_EQ(r[1]["clocks"][key], 3);
  EXPECT_EQ(r[2]["clocks"][key], 3);
}

// The disconnect frame is read entry by entry like any other (count 1, the
// id, the clock, a state of length 0), but a stock reader refuses to apply it
// because it parses the empty state as JSON: the layout the platform's room
// expects, which such a reader does not share.
TEST_F(AwarenessInterop, DisconnectFrameCarriesAnEmptyState) {
  const uint64_t id = 1000000;
  auto r = Decode({EncodeAwarenessMessage(id, State("p"), 2), EncodeDisconnectAwarenessMessage(id, 3)});
  ASSERT_EQ(r.size(), 2u);
  ASSERT_FALSE(r[0].contains("error")) << r[0].dump();
  ASSERT_EQ(r[1]["entries"].size(), 1u);
  EXPECT_EQ(r[1]["entries"][0]["id"], id);
  EXPECT_EQ(r[1]["entries"][0]["clock"], 3);
  EXPECT_EQ(r[1]["entries"][0]["text"], "");
  EXPECT_EQ(r[1]["updateTrailing"], false);
  ASSERT_TRUE(r[1].contains("error")) << r[1].dump();
}

}  // namespace
}  // namespace ferrow::ydoc
