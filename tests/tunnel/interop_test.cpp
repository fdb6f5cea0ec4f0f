// The tunnel client against a real yamux peer: the npm multiplexer acting as
// the tunnel server over a `ws` WebSocket (tests/interop/tunnel_server.mjs).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "support/eventually.h"
#include "support/interop.h"
#include "support/loopback.h"
#include "tunnel/client.h"

namespace ferrow::tunnel {
namespace {

using namespace std::chrono_literals;

TEST(TunnelInterop, AgainstTheNpmYamuxServer) {
  if (auto why = testing::NodeInteropSkipReason({"@chainsafe/libp2p-yamux", "@libp2p/logger", "ws"}))
    GTEST_SKIP() << *why;
  // The info file is named by process id, so parallel runs on one machine do not share it. It is
  // removed first so the poll below cannot parse a file left behind by an earlier run that had the
  // same id.
  auto info = std::filesystem::temp_directory_path() / ("ferrow_tunnel_interop_" + std::to_string(::getpid()));
  std::filesystem::remove(info);
  // The port where nothing listens, held here: node cannot hold a port
  // without listening, and one it closed again could reach the server of a
  // test running beside.
  const testing::RefusedLoopbackPort closed;
  testing::ProgramOutput out;
  // The server program runs on its own thread and returns only once it has finished. Its output,
  // error text and exit code land in `out`, which is read only after `server.join()`.
  std::thread server([&] {
    out = testing::RunProgram(
        {"node", testing::InteropDir() + "/tunnel_server.mjs", info.string(), std::to_string(closed.port())},
        testing::InteropDir());
  });
  json ports;
  // Waits until the info file parses as a JSON object. An absent or half-written file yields no
  // object, so the poll keeps going; if it gives up, `ports` stays null.
  testing::Eventually([&] {
    std::ifstream in(info);
    std::stringstream ss;
    ss << in.rdbuf();
    if (auto j = jsonx::Parse(ss.str()); j && j->is_object()) ports = *j;
    return !ports.is_null();
  });
  // The server thread is joined before FAIL() returns from the test, because destroying a joinable
  // std::thread calls std::terminate.
  if (ports.is_null()) {
    server.join();
    FAIL() << "the server did not start: " << out.err;
  }
  log::MemorySink logs;
  // The offered ports include the "closed" one, where nothing listens. Dialing it is what produces
  // the "dial failed" log line checked at the end.
  std::vector<std::string> offered = {std::to_string(ports["http"].get<int>()), std::to_string(ports["echo"].get<int>()),
                                      std::to_string(ports["closed"].get<int>())};
  Config cfg{"ws://127.0.0.1:" + std::to_string(ports["ws"].get<int>()), "runner-interop", "tok", offered, {}, {}};
  log::Logger logger(log::Format::kJSON, log::Level::kInfo, logs.sink());
  Client client(cfg, logger);
  Context ctx = Context::Background().child();
  std::thread loop([&] { (void)RunLoop(ctx, client, logger, 200ms, 1s); });
  server.join();
  ctx.cancel();
  loop.join();
  std::filesystem::remove(info);

  // Each output line that parses as a JSON object is one check result, keyed by its "name". Other
  // lines are skipped, and a later line with the same name replaces an earlier one.
  std::map<std::string, json> checks;
  std::istringstream lines(out.out);
  for (std::string line; std::getline(lines, line);)
    if (auto j = jsonx::Parse(line); j && j->is_object()) checks[j->value("name", "")] = *j;
  for (const char* name : {"registration", "http", "bulk_17mib_each_way", "parallel_32", "fin_outside_to_local",
                           "rst_outside_to_local", "rst_local_to_outside", "refused_port", "ping", "reconnect"}) {
    ASSERT_TRUE(checks.count(name)) << name << "\n" << out.out << "\n" << out.err;
    EXPECT_TRUE(checks[name].value("ok", false)) << name << ": " << checks[name].dump();
  }
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_FALSE(logs.find("tunnel stream: dial failed").empty());
  EXPECT_FALSE(logs.find("tunnel stream: port not exposed, refusing").empty());
}

}  // namespace
}  // namespace ferrow::tunnel
