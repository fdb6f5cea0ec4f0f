// The real ferrow-runner binary against the fake hub: hello, tools, the
// acknowledgement with its key file, a token refresh, reconnects with growing
// waits, and a clean stop on SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "hub/server.h"
#include "support/eventually.h"
#include "support/runner_process.h"

namespace ferrow {
namespace {

using namespace std::chrono_literals;
using testing::RunnerBinary;
using testing::RunnerProcess;

constexpr const char* kAPIKey = "fhrun_e2e_connection_key_0001";

// Returns the first text frame parsed as JSON, skipping any other frame kind, or null if none
// arrives within limit; each Next call already waits up to 100 ms, so the poll needs no extra
// pause.
json NextText(hub::HubConn& c, std::chrono::milliseconds limit = testing::kRunnerWait) {
  json text = nullptr;
  testing::Eventually(
      [&] {
        auto m = c.Next(100ms);
        if (m && m->kind == net::MessageKind::kText) text = json::parse(m->data);
        return !text.is_null();
      },
      limit, 0ms);
  return text;
}

// A missing field reads as null and maps to -1, so a failed back-off check prints that value
// rather than throwing from get<double>.
double Seconds(const json& v) {
  if (v.is_number()) return v.get<double>();
  return -1;
}

TEST(RunnerEndToEnd, HelloToolsAckRefreshReconnectAndSigterm) {
  if (RunnerBinary().empty()) GTEST_SKIP() << "FERROW_RUNNER_BIN is not set to the binary";

  // The pid in the name keeps concurrent runs of this test out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("ferrow_e2e_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The state directory is never made here, so the later exists check also shows that the runner
  // creates the key file's parent.
  std::string key_file = (dir / "state" / "key").string();
  std::string data_file = (dir / "notes.txt").string();
  std::ofstream(data_file) << "alpha\nbeta\ngamma\n";

  // Away, the platform refuses every handshake rather than closing its
  // listener: a port it gave up would go to the next server on the machine,
  // often a test's running beside, which would then get the runner's dials
  // (and the platform could not have its port back).
  std::atomic<bool> away{false};
  hub::HubOptions opts;
  // The handshake path is ignored; while away is set every handshake gets 503, and nullopt accepts
  // it.
  opts.refuse = [&away](const std::string&) -> std::optional<hub::HubOptions::Refusal> {
    if (away) return hub::HubOptions::Refusal{503, ""};
    return std::nullopt;
  };
  auto h = hub::Hub::Start(opts);
  ASSERT_TRUE(h) << h.error().message();
  std::string connect = std::string("ferrowhub://connect?api_key=") + kAPIKey + "&server=" + (*h)->URL();

  RunnerProcess runner;
  // No arguments: the runner learns the hub and its key file only from the environment.
  ASSERT_TRUE(runner.Start({}, {"FERROW_CONNECT=" + connect, "FERROW_RUNNER_KEY_FILE=" + key_file}));

  auto conn = (*h)->Accept(testing::kRunnerWait);
  ASSERT_NE(conn, nullptr) << runner.Log();
  // The first session authenticates with the connect key as its token query parameter.
  EXPECT_EQ(conn->Query()["token"], kAPIKey);
  json hello = NextText(*conn);
  ASSERT_TRUE(hello.is_object()) << runner.Log();
  EXPECT_EQ(hello["type"], "runner.hello");
  // The runner makes a key of its own: the fhrun_ prefix plus 64 more characters, 70 in all.
  std::string runner_key = hello.value("api_key", "");
  EXPECT_EQ(runner_key.rfind("fhrun_", 0), 0u) << runner_key;
  EXPECT_EQ(runner_key.size(), 70u);
  EXPECT_TRUE(hello["skills"].contains("echo"));
  EXPECT_TRUE(hello["skills"].contains("read_file"));
  EXPECT_FALSE(hello.value("prompt", "").empty());

  auto echo = hub::CallTool(*conn, "e1", "echo", json{{"message", "over the wire"}}, testing::kRunnerWait);
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ((*echo)["result"][0]["text"], "Echo: over the wire");
  auto read = hub::CallTool(*conn, "r1", "read_file", json{{"path", data_file}}, testing::kRunnerWait);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_NE((*read)["result"][0]["text"].get<std::string>().find("beta"), std::string::npos) << read->dump();
  {
    // No HTTP request yet: libcurl, and the TLS, LDAP and SSH libraries it
    // would bring in, are not loaded.
    std::ifstream in("/proc/" + std::to_string(runner.proc().pid()) + "/maps");
    // An empty read means the maps file could not be opened, which would make the two absence
    // checks below pass for the wrong reason.
    std::string maps((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(maps.empty());
    EXPECT_EQ(maps.find("libcurl"), std::string::npos);
    EXPECT_EQ(maps.find("libgnutls"), std::string::npos);
  }

  // The ack names the runner; the key file then holds that id, a colon and the runner's own key.
  // Waiting for the later refresh's log line gives the earlier ack time to be handled before the
  // file is read.
  ASSERT_TRUE(conn->SendText(R"({"type":"runner.ack","runner_id":"runner-e2e"})"));
  ASSERT_TRUE(conn->SendText(R"({"type":"runner.token_refresh","token":"rest-token-e2e-refreshed"})"));
  ASSERT_TRUE(runner.WaitLines("← runner.token_refresh: REST auth token updated", 1, testing::kRunnerWait)) << runner.Log();
  ASSERT_TRUE(std::filesystem::exists(key_file));
  {
    std::ifstream in(key_file);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "runner-e2e:" + runner_key);
  }
  // Masking with perms::all drops the special bits, so the file must be exactly 0600.
  EXPECT_EQ(std::filesystem::status(key_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The platform goes away; the runner retries with growing waits.
  away = true;
  // 1001 is the WebSocket going-away close code.
  conn->Close(1001, "going away");
  conn.reset();
  ASSERT_TRUE(runner.WaitLines("Connection lost, will reconnect", 3, testing::kRunnerWait)) << runner.Log();
  auto lost = runner.Lines("Connection lost, will reconnect");
  // Each wait is 1.5 times the one before: 1.0, then 1.5, then 2.25 seconds; attempts count from
  // 1, so the second line reports 2.
  double b0 = Seconds(lost[0]["backoff"]), b1 = Seconds(lost[1]["backoff"]), b2 = Seconds(lost[2]["backoff"]);
  EXPECT_DOUBLE_EQ(b0, 1.0) << lost[0].dump();
  EXPECT_DOUBLE_EQ(b1, 1.5) << lost[1].dump();
  EXPECT_DOUBLE_EQ(b2, 2.25) << lost[2].dump();
  EXPECT_EQ(lost[1]["attempt"], 2);

  // Back on the same port: the runner now presents its own key.
  away = false;
  // The hub never gave up its port, so the runner's next dial reaches the same listener once away
  // is cleared.
  auto conn2 = (*h)->Accept(testing::kRunnerWait);
  ASSERT_NE(conn2, nullptr) << runner.Log();
  // After the ack, reconnects present the runner's own key instead of the connect key.
  EXPECT_EQ(conn2->Query()["token"], runner_key);
  ASSERT_TRUE(NextText(*conn2).is_object());

  runner.proc().Signal(SIGTERM);
  int status = runner.proc().Wait();
  // SIGTERM must give a normal exit with status 0, and the session a 1000 normal close.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << runner.Log();
  EXPECT_EQ(conn2->WaitClosed(5s), 1000);

  conn2.reset();
  std::string log = runner.Log();
  // Neither key nor the refreshed token may ever reach the runner's log.
  EXPECT_EQ(log.find(kAPIKey), std::string::npos);
  EXPECT_EQ(log.find(runner_key), std::string::npos);
  EXPECT_EQ(log.find("rest-token-e2e-refreshed"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(RunnerEndToEnd, TunnelRegistersAnnouncesItsAddressAndReconnects) {
  if (RunnerBinary().empty()) GTEST_SKIP() << "FERROW_RUNNER_BIN is not set to the binary";
  // A prefix apart from the first test's, so the two never share a directory.
  auto dir = std::filesystem::temp_directory_path() / ("ferrow_e2e_tunnel_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // h plays the platform; th plays the tunnel server the runner registers with.
  auto h = hub::Hub::Start();
  ASSERT_TRUE(h) << h.error().message();
  auto th = hub::Hub::Start();
  ASSERT_TRUE(th) << th.error().message();
  std::string connect = std::string("ferrowhub://connect?api_key=") + kAPIKey + "&server=" + (*h)->URL();

  RunnerProcess runner;
  ASSERT_TRUE(runner.Start({"--tunnel", "--tunnel-server", (*th)->URL("/ws"), "--tunnel-ports", "8080:127.0.0.1:1"},
                           {"FERROW_CONNECT=" + connect, "FERROW_RUNNER_KEY_FILE=" + (dir / "key").string()}));

  auto tconn = (*th)->Accept(testing::kRunnerWait);
  ASSERT_NE(tconn, nullptr) << runner.Log();
  json reg = NextText(*tconn);
  ASSERT_TRUE(reg.is_object()) << runner.Log();
  // Comparing dumps checks the exact set of keys, so nothing beyond ports, runner_id and token is
  // sent; runner_id is copied from the message itself and only its prefix is checked next.
  EXPECT_EQ(reg.dump(), json({{"ports", {"8080"}}, {"runner_id", reg["runner_id"]}, {"token", kAPIKey}}).dump());
  EXPECT_EQ(reg["runner_id"].get<std::string>().rfind("fhrun_", 0), 0u);
  ASSERT_TRUE(tconn->SendText(R"({"url":"https://first.tunnel.example","ipv6":""})"));

  // The runner task waited for the address: the first prompt names it.
  auto conn = (*h)->Accept(testing::kRunnerWait);
  ASSERT_NE(conn, nullptr) << runner.Log();
  json hello = NextText(*conn);
  ASSERT_TRUE(hello.is_object()) << runner.Log();
  EXPECT_NE(hello.value("prompt", "").find("https://first.tunnel.example"), std::string::npos);

  // The tunnel server drops: a new session after the back-off announces its
  // address to the platform.
  tconn->Close(1000);
  auto tconn2 = (*th)->Accept(testing::kRunnerWait);
  ASSERT_NE(tconn2, nullptr) << runner.Log();
  ASSERT_TRUE(NextText(*tconn2).is_object());
  ASSERT_TRUE(tconn2->SendText(R"({"url":"https://second.tunnel.example"})"));
  json notice = json::object();
  // Reads platform frames for up to 1 s each and discards them until a runner.tunnel notice
  // arrives.
  testing::Eventually([&] {
    json m = NextText(*conn, 1s);
    if (m.is_object()) notice = m;
    return notice.value("type", "") == "runner.tunnel";
  });
  EXPECT_EQ(notice.value("url", ""), "https://second.tunnel.example") << runner.Log();
  // The single drop must cause exactly one reconnect.
  EXPECT_EQ(runner.Lines("Tunnel connection lost, reconnecting...").size(), 1u);

  runner.proc().Signal(SIGTERM);
  int status = runner.proc().Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << runner.Log();
  EXPECT_EQ(runner.Log().find(kAPIKey), std::string::npos);
  // Reached only when every ASSERT held; an early return leaves the directory behind.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ferrow
