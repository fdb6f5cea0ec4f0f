/*
 * Checks the tunnel's port rules. ParsePorts turns --tunnel-ports entries into three results: the
 * offered port list, a map from port to a remapped dial target, and the entries it dropped.
 * RouteStream then picks the dial target for an incoming stream's port from that list and map.
 * DialGate caps concurrent dials per target and queues the callbacks that go past the cap.
 * DialFailureLog rate-limits failure lines per target. Both are driven here with explicit calls
 * and explicit times.
 */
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
    Strings dropped;
  };
  // Empty or blank input offers "*". Any "*" collapses the list to "*", while mappings still enter
  // the map. An entry whose port does not parse stays in `ports` as written. The map key is read
  // leniently, so "+81x:h:2" maps port 81. When the same port appears twice, both entries stay
  // listed and the later target wins.
  std::vector<Case> cases = {
      {{}, {"*"}, {}, {}},
      {{"", "  "}, {"*"}, {}, {}},
      {{"3000", "8080:db:5432"}, {"3000", "8080"}, {{8080, "db:5432"}}, {}},
      {{"8080:db:5432", "*", "3000"}, {"*"}, {{8080, "db:5432"}}, {}},
      {{":3000"}, {":3000"}, {}, {}},
      {{" 3000 ", " 9000:h:1 "}, {"3000", "9000"}, {{9000, "h:1"}}, {}},
      {{"+81x:h:2"}, {"+81x"}, {{81, "h:2"}}, {}},
      {{"-5:h:1", "abc"}, {"abc"}, {}, {"-5:h:1"}},
      {{"4000:a", "4000:b"}, {"4000", "4000"}, {{4000, "b"}}, {}},
      // A mapping whose port is out of range is dropped; the rest stands.
      {{"3000", "70000:db:5432", " 0:x "}, {"3000"}, {}, {"70000:db:5432", "0:x"}},
      // Every port only where "*" itself asks for it.
      {{"70000:x", "*"}, {"*"}, {}, {"70000:x"}},
  };
  // ASSERT stops the loop at the first case that fails to parse, so the cases after it go
  // unchecked in that run.
  for (const auto& c : cases) {
    auto rules = ParsePorts(c.in);
    ASSERT_TRUE(rules) << testing::PrintToString(c.in) << ": " << rules.error().message();
    EXPECT_EQ(rules->ports, c.ports) << testing::PrintToString(c.in);
    EXPECT_EQ(rules->map, c.map) << testing::PrintToString(c.in);
    EXPECT_EQ(rules->dropped, c.dropped) << testing::PrintToString(c.in);
  }
}

// Entries given, none of them usable: falling back to "*" would offer the
// whole machine for a typo, so the list is refused, naming what it holds.
TEST(ParsePorts, EntriesThatAllFailAreRefusedNotReadAsEveryPort) {
  struct Case {
    Strings in;
    std::string error;
  } cases[] = {
      {{"70000:db:5432"}, R"(--tunnel-ports offers no port: "70000:db:5432" does not name a port from 1 to 65535)"},
      {{"0:x", " ", "db:5432"},
       R"(--tunnel-ports offers no port: "0:x", "db:5432" do not name a port from 1 to 65535)"},
  };
  for (const auto& c : cases) {
    auto rules = ParsePorts(c.in);
    ASSERT_FALSE(rules) << testing::PrintToString(c.in) << " gave " << testing::PrintToString(rules->ports);
    EXPECT_EQ(rules.error().message(), c.error);
  }
}

TEST(RouteStream, OfferedPortsOnly) {
  auto some = ParsePorts({"3000", "8080:db:5432"});
  ASSERT_TRUE(some);
  // A mapped port gives its mapped target. An offered port without a mapping gives
  // "localhost:<port>". A port not offered gives nullopt.
  EXPECT_EQ(RouteStream(some->ports, some->map, 8080), "db:5432");
  EXPECT_EQ(RouteStream(some->ports, some->map, 3000), "localhost:3000");
  EXPECT_EQ(RouteStream(some->ports, some->map, 22), std::nullopt);
  auto all = ParsePorts({"9000:h:1", "*"});
  ASSERT_TRUE(all);
  // Under "*" every port routes to localhost, but a mapping still takes precedence.
  EXPECT_EQ(RouteStream(all->ports, all->map, 22), "localhost:22");
  EXPECT_EQ(RouteStream(all->ports, all->map, 9000), "h:1");
  // The two bytes are read big-endian: 0x1f,0x90 is 0x1f90 = 8080, and 0xff,0xff is 65535.
  EXPECT_EQ(ReadStreamPort(std::string("\x1f\x90", 2)), 8080);
  EXPECT_EQ(ReadStreamPort(std::string("\xff\xff", 2)), 65535);
}

TEST(DialGate, The33rdDialWaitsForASlot) {
  DialGate gate;
  int started = 0;
  // The first 32 acquires for "t" run their callback at once. The 33rd is queued.
  for (int i = 0; i < 33; ++i) gate.Acquire("t", [&] { ++started; });
  EXPECT_EQ(started, 32);
  EXPECT_EQ(gate.Waiting("t"), 1u);
  int other = 0;
  // The cap is per target: "u" has its own count, so its callback runs immediately.
  gate.Acquire("u", [&] { ++other; });
  EXPECT_EQ(other, 1);
  // Releasing a slot runs the queued callback in it, so InProgress stays at 32.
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
  // Times are passed explicitly, so the ten-second window is exercised without waiting.
  auto t0 = DialFailureLog::Clock::time_point{} + std::chrono::hours(1);
  Error err("connection refused");
  // Failures at 0 to 9 s on one target give one line, with the other nine suppressed. "other:1" is
  // a separate target and logs its own line, so there are two in all.
  for (int i = 0; i < 10; ++i) dl.Record("localhost:3000", 3000, err, t0 + std::chrono::seconds(i));
  dl.Record("other:1", 1, err, t0);
  auto first = mem.find("tunnel stream: dial failed");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["target"], "localhost:3000");
  EXPECT_EQ(first[0]["port"], 3000);
  EXPECT_EQ(first[0]["error"], "connection refused");
  EXPECT_TRUE(mem.find("tunnel stream: dial failed (repeated)").empty());
  // At 11 s the window has passed, so one "(repeated)" line reports the 9 suppressed failures.
  dl.Record("localhost:3000", 3000, err, t0 + std::chrono::seconds(11));
  auto rep = mem.find("tunnel stream: dial failed (repeated)");
  ASSERT_EQ(rep.size(), 1u);
  EXPECT_EQ(rep[0]["suppressed"], 9);
  EXPECT_EQ(rep[0]["target"], "localhost:3000");
}

}  // namespace
}  // namespace ferrow::tunnel
