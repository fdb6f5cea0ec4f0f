/*
 * Tests the per-tab capture store. It covers response bodies cut at a byte limit without splitting
 * a UTF-8 character, and a console ring that keeps the newest entries and searches text and level
 * with case-insensitive patterns. It also covers a network buffer keyed by request id that evicts
 * the first-seen id, JSON records that drop some empty fields, and per-target buffer sets. Each
 * test builds its own buffers, so no state is shared between them.
 */
#include "browser/capture.h"

#include <gtest/gtest.h>

namespace ferrow::browser {
namespace {

// Sets only text and level; every other field keeps its default, so the JSON test sees a zero
// timestamp and an empty url.
ConsoleEntry Line(std::string text, std::string level = "log") {
  ConsoleEntry e;
  e.Text = std::move(text);
  e.Level = std::move(level);
  return e;
}

TEST(CaptureTest, TruncateBodyNeverSplitsACharacter) {
  const std::string marker(kTruncatedMarker);
  struct Case {
    std::string body;
    std::string want;
  };
  std::string e2 = "\xc3\xa9", e3 = "\xe2\x82\xac", e4 = "\xf0\x9f\x98\x80";
  // The limit is 65536 bytes: 65535 'a' plus a 2-byte character makes 65537, and the cut at 65536
  // would split that character, so it is dropped and the marker follows. With 65532 'a' plus a
  // 4-byte character the total is exactly 65536, so only the trailing "b" is cut.
  const Case cases[] = {
      {std::string(65536, 'a'), std::string(65536, 'a')},
      {std::string(65537, 'a'), std::string(65536, 'a') + marker},
      // A 2-, 3- and 4-byte character straddling the cut is left out whole.
      {std::string(65534, 'a') + e2, std::string(65534, 'a') + e2},
      {std::string(65535, 'a') + e2, std::string(65535, 'a') + marker},
      {std::string(65535, 'a') + e2 + "b", std::string(65535, 'a') + marker},
      {std::string(65534, 'a') + e3 + "b", std::string(65534, 'a') + marker},
      {std::string(65533, 'a') + e4 + "b", std::string(65533, 'a') + marker},
      {std::string(65532, 'a') + e4 + "b", std::string(65532, 'a') + e4 + marker},
      {"", ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string got = TruncateBody(cases[i].body);
    // Compares with == so a failure prints only sizes, not 64 KiB strings.
    EXPECT_TRUE(got == cases[i].want) << "case " << i << ": got " << got.size() << " bytes, want " << cases[i].want.size();
  }
}

TEST(CaptureTest, ConsoleRingKeepsTheLast500OldestFirst) {
  ConsoleBuffer b(kConsoleEntriesPerTab);
  for (int i = 1; i <= 501; ++i) b.Add(Line("line " + std::to_string(i), i % 2 ? "warning" : "log"));
  auto all = b.Search("", "", 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 500u);
  EXPECT_EQ(all->front().Text, "line 2");
  EXPECT_EQ(all->back().Text, "line 501");
  auto warn = b.Search("LINE 3", "WARNING", 2);
  ASSERT_TRUE(warn);
  ASSERT_EQ(warn->size(), 2u);
  EXPECT_EQ((*warn)[0].Text, "line 3");
  EXPECT_EQ((*warn)[1].Text, "line 31");
  auto bad = b.Search("(", "", 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid pattern: ")) << bad.error().message();
}

TEST(CaptureTest, NetworkBufferEvictsFirstSeenAndSearchesNewestFirst) {
  NetworkBuffer b(kNetworkRequestsPerTab);
  for (int i = 1; i <= 201; ++i) {
    b.Update("r" + std::to_string(i), [&](NetworkEntry& e) {
      e.URL = "http://x/" + std::to_string(i);
      e.Method = "GET";
      e.Status = i % 3 == 0 ? 404 : (i % 3 == 1 ? 200 : 0);
      e.ResponseBody = "body";
    });
  }
  EXPECT_EQ(b.size(), 200u);
  EXPECT_FALSE(b.Get("r1"));
  // With 201 ids in 200 slots, r1 is evicted. A newest-first search with limit 50 runs from r201
  // down to r152, and it leaves out response bodies.
  auto found = b.Search("", "get", 0, 0, 50);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 50u);
  EXPECT_EQ(found->front().RequestID, "r201");
  EXPECT_EQ(found->back().RequestID, "r152");
  EXPECT_TRUE(found->front().ResponseBody.empty());
  auto errors = b.Search("", "", 400, 499, 0);
  ASSERT_TRUE(errors);
  for (const auto& e : *errors) EXPECT_EQ(e.Status, 404);
  // Status cycles 200, 0, 404, and the bound 0..299 keeps both 200 and 0, which is every entry
  // except the 404s.
  auto upTo = b.Search("", "", 0, 299, 0);  // a highest bound alone keeps status 0
  ASSERT_TRUE(upTo);
  EXPECT_EQ(upTo->size(), 200u - errors->size());
  // A later event for the evicted id makes a fresh, empty entry.
  b.Update("r1", [](NetworkEntry&) {});
  EXPECT_EQ(b.Get("r1")->URL, "");
  // The fresh r1 fills the buffer again, so r2, now the first-seen, is evicted.
  EXPECT_FALSE(b.Get("r2"));
  auto bad = b.Search("(", "", 0, 0, 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid url_pattern: "));
}

TEST(CaptureTest, RecordsLeaveOutEmptyFields) {
  ConsoleEntry c = Line("hi");
  c.Source = "console-api";
  EXPECT_EQ(jsonx::Marshal(ToJSON(c)),
            R"({"timestamp":"0001-01-01T00:00:00Z","level":"log","text":"hi","source":"console-api","url":""})");
  NetworkEntry n;
  n.RequestID = "1";
  n.Finished = true;
  // The response body is absent, while method, url, status and mime type stay even when empty.
  EXPECT_EQ(jsonx::Marshal(ToJSON(n)),
            R"({"request_id":"1","method":"","url":"","status":0,"mime_type":"","started_at":"0001-01-01T00:00:00Z"})");
}

// Find never creates a buffer; Get makes it once and returns the same pointer afterwards.
TEST(CaptureTest, TargetBuffersMakeOnlyOnGet) {
  TargetConsoleBuffers sets(3);
  EXPECT_EQ(sets.Find("t"), nullptr);
  auto b = sets.Get("t");
  EXPECT_EQ(sets.Get("t"), b);
  EXPECT_EQ(sets.Find("t"), b);
  sets.Delete("t");
  EXPECT_EQ(sets.Find("t"), nullptr);
}

}  // namespace
}  // namespace ferrow::browser
