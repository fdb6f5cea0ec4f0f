#include "tunnel/ports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrow::tunnel {
namespace {

using Strings = std::vector<std::string>;

TEST(ParsePorts, Table) {
  struct Case {
    Strings in;
    Strings ports;
    PortMap map;
  };
  std::vector<Case> cases = {
      {{}, {"*"}, {}},
      {{"", "  "}, {"*"}, {}},
      {{"3000", "8080:db:5432"}, {"3000", "8080"}, {{8080, "db:5432"}}},
      {{"8080:db:5432", "*", "3000"}, {"*"}, {{8080, "db:5432"}}},
      {{"0:x"}, {"*"}, {}},
      {{"70000:x"}, {"*"}, {}},
      {{":3000"}, {":3000"}, {}},
      {{" 3000 ", " 9000:h:1 "}, {"3000", "9000"}, {{9000, "h:1"}}},
      {{"+81x:h:2"}, {"+81x"}, {{81, "h:2"}}},
      {{"-5:h:1", "abc"}, {"abc"}, {}},
      {{"4000:a", "4000:b"}, {"4000", "4000"}, {{4000, "b"}}},
  };
  for (const auto& c : cases) {
    auto [ports, map] = ParsePorts(c.in);
    EXPECT_EQ(ports, c.ports) << testing::PrintToString(c.in);
    EXPECT_EQ(map, c.map) << testing::PrintToString(c.in);
  }
}

TEST(RouteStream, OfferedPortsOnly) {
  auto [ports, map] = ParsePorts({"3000", "8080:db:5432"});
  EXPECT_EQ(RouteStream(ports, map, 8080), "db:5432");
  EXPECT_EQ(RouteStream(ports, map, 3000), "localhost:3000");
  EXPECT_EQ(RouteStream(ports, map, 22), std::nullopt);
  auto [all, m2] = ParsePorts({"9000:h:1", "*"});
  EXPECT_EQ(RouteStream(all, m2, 22), "localhost:22");
  EXPECT_EQ(RouteStream(all, m2, 9000), "h:1");
  EXPECT_EQ(ReadStreamPort(std::string("\x1f\x90", 2)), 8080);
  EXPECT_EQ(ReadStreamPort(std::string("\xff\xff", 2)), 65535);
}

TEST(DialGate, The33rdDialWaitsForASlot) {
  DialGate gate;
  int started = 0;
  for (int i = 0; i < 33; ++i) gate.Acquire("t", [&] { ++started; });
  EXPECT_EQ(started, 32);
  EXPECT_EQ(gate.Waiting("t"), 1u);
  int other = 0;
  gate.Acquire("u", [&] { ++other; });
  EXPECT_EQ(other, 1);
  gate.Release("t");
  EXPECT_EQ(started, 33);
  EXPECT_EQ(gate.InProgress("t"), 32u);
  for (int i = 0; i < 32; ++i) gate.Release("t");
  EXPECT_EQ(gate.InProgress("t"), 0u);
  gate.Release("t");  // one too many does no harm
  EXPECT_EQ(gate.InProgress("t"), 0u);
}

TEST(DialFailureLog, OneLinePerTargetPerTenSeconds) {
  log::MemorySink mem;
  DialFailureLog dl(log::Logger(log::Format::kJSON, log::Level::kDebug, mem.sink()));
  auto t0 = DialFailureLog::Clock::time_point{} + std::chrono::hours(1);
  Error err("connection refused");
  for (int i = 0; i < 10; ++i) dl.Record("localhost:3000", 3000, err, t0 + std::chrono::seconds(i));
  dl.Record("other:1", 1, err, t0);
  auto first = mem.find("tunnel stream: dial failed");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["target"], "localhost:3000");
  EXPECT_EQ(first[0]["port"], 3000);
  EXPECT_EQ(first[0]["error"], "connection refused");
  EXPECT_TRUE(mem.find("tunnel stream: dial failed (repeated)").empty());
  dl.Record("localhost:3000", 3000, err, t0 + std::chrono::seconds(11));
  auto rep = mem.find("tunnel stream: dial failed (repeated)");
  ASSERT_EQ(rep.size(), 1u);
  EXPECT_EQ(rep[0]["suppressed"], 9);
  EXPECT_EQ(rep[0]["target"], "localhost:3000");
}

}  // namespace
}  // namespace ferrow::tunnel
