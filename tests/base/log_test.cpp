#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace ferrow::log {
namespace {

TEST(Logger, JsonLineCarriesTheFixedKeysInOrder) {
  MemorySink mem;
  Logger l(Format::kJSON, Level::kInfo, mem.sink());
  l.info("✅ Tool execution successful", {F("tool_id", "t1"), F("result_blocks", 2), F("ok", true)});
  l.debug("hidden");
  auto lines = mem.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& s = lines[0];
  EXPECT_EQ(s.rfind("{\"ts\":", 0), 0u);
  EXPECT_LT(s.find("\"level\":\"info\""), s.find("\"caller\":"));
  EXPECT_LT(s.find("\"caller\":\"base/log_test.cpp:"), s.find("\"msg\":"));
  EXPECT_NE(s.find(R"("msg":"✅ Tool execution successful","tool_id":"t1","result_blocks":2,"ok":true})"),
            std::string::npos);
  EXPECT_EQ(s.back(), '\n');
  auto j = jsonx::Parse(s);
  ASSERT_TRUE(j);
  EXPECT_TRUE((*j)["ts"].is_number_float());
}

TEST(Logger, ErrorsCarryAStacktraceAndContextFields) {
  MemorySink mem;
  Logger l = Logger(Format::kJSON, Level::kDebug, mem.sink()).with({F("component", "x")});
  l.error("boom", {F("error", Error("bad"))});
  auto found = mem.find("boom");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["component"], "x");
  EXPECT_EQ(found[0]["error"], "bad");
  EXPECT_TRUE(found[0].contains("stacktrace"));
}

// Not inlined, so that its frame is on the stack the log names.
[[gnu::noinline]] void LogAnErrorFromHere(Logger& l) {
  l.error("from here");
  asm volatile("");  // keeps the call from becoming a tail call
}

TEST(Logger, AnErrorsStacktraceNamesTheCallerByNameFileAndLine) {
  MemorySink mem;
  Logger l(Format::kJSON, Level::kInfo, mem.sink());
  LogAnErrorFromHere(l);
  auto found = mem.find("from here");
  ASSERT_EQ(found.size(), 1u);
  std::string trace = found[0]["stacktrace"].get<std::string>();
  // The first line is the caller of the logger, demangled, with a file and
  // line (in an optimised build, where the logger's method is inlined into
  // it, the line of the inlined code: line tables alone do not tell the call
  // site); the logger's own frames are left out.
  std::string first = trace.substr(0, trace.find('\n'));
  EXPECT_EQ(first.rfind("ferrow::log::(anonymous namespace)::LogAnErrorFromHere(", 0), 0u) << trace;
  EXPECT_TRUE(std::regex_search(first, std::regex(R"( \S+\.(cpp|h):[0-9]+ \()"))) << trace;
  EXPECT_NE(trace.find("base/log_test.cpp:"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("_ZN"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("Logger::error"), std::string::npos) << trace;
  // The test body that called it follows.
  EXPECT_NE(trace.find("AnErrorsStacktraceNamesTheCallerByNameFileAndLine"), std::string::npos) << trace;
}

TEST(Logger, ConsoleFormat) {
  MemorySink mem;
  Logger l(Format::kConsole, Level::kDebug, mem.sink());
  l.debug("Reading file", {F("path", "/a"), F("wait", std::chrono::milliseconds(1500))});
  auto lines = mem.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\tDEBUG\tbase/log_test.cpp:"), std::string::npos);
  EXPECT_NE(lines[0].find("\tReading file\t{\"path\":\"/a\",\"wait\":\"1.5s\"}\n"), std::string::npos);
  EXPECT_EQ(lines[0][4], '-');
  EXPECT_EQ(lines[0][10], 'T');
}

TEST(Logger, LikeEntriesBeyondAHundredPerSecondAreThinned) {
  MemorySink mem;
  Logger l(Format::kJSON, Level::kInfo, mem.sink());
  for (int i = 0; i < 350; ++i) l.info("same");
  l.info("other");
  size_t same = mem.find("same").size();
  // 100 pass, then every 100th: 200 and 300 (a second boundary may reset the count once).
  EXPECT_GE(same, 102u);
  EXPECT_LE(same, 250u);
  EXPECT_EQ(mem.find("other").size(), 1u);
}

}  // namespace
}  // namespace ferrow::log
