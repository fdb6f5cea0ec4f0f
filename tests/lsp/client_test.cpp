#include "lsp/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lsp/manager.h"
#include "lsp_fixture.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace ferrow::lsp {
namespace {

using testing::FakeServer;
using testing::Logs;
using testing::ShortTimeouts;

class FakeServerTest : public ferrow::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (auto why = ferrow::testing::NodeInteropSkipReason({}); why) GTEST_SKIP() << *why;
    file_ = Write("a.py", "x = 1\n");
  }
  std::shared_ptr<SimpleClient> Start(const std::string& mode) {
    auto c = SimpleClient::Start("python", dir_, logs_.logger, FakeServer(mode), ShortTimeouts());
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? *c : nullptr;
  }
  Logs logs_;
  std::string file_;
};

// The fake echoes each request's method, id and params as its result.
TEST_F(FakeServerTest, AnswersArriveWholeWhateverTheFraming) {
  for (const char* mode : {"echo", "split", "two", "ctype"}) {
    SCOPED_TRACE(mode);
    auto c = Start(mode);
    ASSERT_TRUE(c);
    auto r = c->sendRequest(Context::Background(), "custom/ping", json{{"k", "v"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["method"], "custom/ping");
    EXPECT_EQ((*r)["id"], 2);  // "initialize" took id 1
    EXPECT_EQ((*r)["params"], (json{{"k", "v"}}));
    auto h = c->Hover(Context::Background(), file_, 0, 0, Files());
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_TRUE(c->alive());
    if (std::string(mode) == "two") {
      // The publication in the same read as the answer was filed first.
      EXPECT_TRUE(c->storedDiagnostics(file_).has_value());
    }
    EXPECT_TRUE(c->Close());
  }
}

// A bad length or a dead server fails the waiting request at once and every
// later one, instead of leaving them to wait for answers that cannot come.
TEST_F(FakeServerTest, BrokenStreamFailsPendingAndLaterRequestsAtOnce) {
  for (const char* mode : {"negative", "toolong", "die"}) {
    SCOPED_TRACE(mode);
    auto c = Start(mode);
    ASSERT_TRUE(c);
    auto t0 = SteadyClock::now();
    auto h = c->Hover(Context::Background(), file_, 0, 0, Files());
    ASSERT_FALSE(h);
    EXPECT_NE(h.error().message().find("stopped answering"), std::string::npos) << h.error().message();
    auto again = c->sendRequest(Context::Background(), "custom/ping", std::nullopt);
    EXPECT_FALSE(again);
    EXPECT_LT(SteadyClock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(c->alive());
    (void)c->Close();
  }
  EXPECT_TRUE(logs_.sink.contains("invalid Content-Length: negative length -5"));
  EXPECT_TRUE(logs_.sink.contains("bufio.Scanner: token too long"));
}

TEST_F(FakeServerTest, CallerContextEndsTheWait) {
  auto c = Start("silent");
  ASSERT_TRUE(c);
  Context ctx = Context::Background().with_timeout(std::chrono::milliseconds(200));
  auto h = c->Hover(ctx, file_, 0, 0, Files());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "context deadline exceeded");
  // The client is still usable.
  EXPECT_TRUE(c->sendRequest(Context::Background(), "custom/ping", std::nullopt));
}

TEST_F(FakeServerTest, StartFailsForUnknownLanguageAndMissingProgram) {
  auto none = SimpleClient::Start("java", dir_, logs_.logger);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no LSP server configured for language: java");
  auto missing = SimpleClient::Start("python", dir_, logs_.logger, ServerConfig{"no-such-lsp-xyz", {}, "python"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to start LSP server: ")) << missing.error().message();
}

// The pool hands out a new server when the old one died between requests.
TEST_F(FakeServerTest, PoolReplacesDeadServer) {
  ManagerOptions opts;
  opts.client_timeouts = ShortTimeouts();
  opts.servers["python"] = FakeServer("die");
  opts.auto_install = false;
  Manager m(dir_, logs_.logger, opts);
  auto first = m.GetOrCreateClient(Context::Background(), "python", file_);
  ASSERT_TRUE(first);
  EXPECT_FALSE(m.Hover(Context::Background(), file_, 0, 0));  // the fake exits on hover
  auto second = m.GetOrCreateClient(Context::Background(), "python", file_);
  ASSERT_TRUE(second);
  EXPECT_NE(first->get(), second->get());
  EXPECT_TRUE((*second)->alive());
  EXPECT_TRUE((*second)->sendRequest(Context::Background(), "custom/ping", std::nullopt));
  EXPECT_EQ(m.clientCount(), 1u);
}

TEST_F(FakeServerTest, IdleReaperClosesUnusedServers) {
  ManagerOptions opts;
  opts.client_timeouts = ShortTimeouts();
  opts.servers["python"] = FakeServer("echo");
  opts.idle_timeout = std::chrono::milliseconds(100);
  opts.reap_interval = std::chrono::milliseconds(50);
  Manager m(dir_, logs_.logger, opts);
  ASSERT_TRUE(m.GetOrCreateClient(Context::Background(), "python", file_));
  EXPECT_TRUE(ferrow::testing::Eventually([&] { return m.clientCount() == 0; }));
  // The reaper takes the entry out of the table first and logs as it
  // closes the client after.
  EXPECT_TRUE(ferrow::testing::Eventually([&] { return !logs_.sink.find("Closing idle LSP client").empty(); }));
}

}  // namespace
}  // namespace ferrow::lsp
