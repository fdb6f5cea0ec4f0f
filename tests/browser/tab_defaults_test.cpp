// The defaults every tab gets, against the real Chromium: what a page's
// request carries, and a shutdown while tabs are being set up.
#include <signal.h>

#include "base/defer.h"
#include "base/text.h"
#include "browser_fixture.h"

namespace ferrow::browser {
namespace {

using testing::BrowserTest;
using testing::Eventually;
using namespace std::chrono_literals;

// The value of header `name` in a request head, "" when it has none.
std::string Header(const std::string& head, std::string_view name) {
  for (std::string_view line : text::Split(head, '\n')) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || text::ToLower(line.substr(0, colon)) != name) continue;
    return std::string(text::TrimSpace(line.substr(colon + 1)));
  }
  return "";
}

using TabDefaultsTest = BrowserTest;

// The browser weighs the languages itself: the header is the intended one,
// not the fixed value with a second weight of the browser's.
TEST_F(TabDefaultsTest, PagesAskForTheIntendedLanguages) {
  server_.Add("/lang", {"text/html", "<html>languages</html>"});
  auto m = Launch();
  ASSERT_TRUE(Eventually([&] { return !m->ActiveSessionID().empty(); }));
  // A navigation waits for the tab's defaults.
  ASSERT_TRUE(Navigate(*m, server_.URL("/lang")));
  ASSERT_TRUE(Eventually([&] { return !server_.Heads("/lang").empty(); }));
  for (const auto& head : server_.Heads("/lang")) {
    EXPECT_EQ(Header(head, "accept-language"), "en-US,en;q=0.9") << head;
    EXPECT_EQ(Header(head, "user-agent"), kUserAgent) << head;
  }
}

// A runner that stops while a tab's defaults are still unanswered logs no
// warning: the defaults fail because the connection is closing.
TEST_F(TabDefaultsTest, NoWarningAtAShutdownDuringSetUp) {
  log::MemorySink sink;
  auto m = NewManager(log::Logger(log::Format::kJSON, log::Level::kDebug, sink.sink()), "",
                      NewTargetConsoleBuffers(500), NewTargetNetworkBuffers(200));
  managers_.push_back(m);
  // The event thread is held at the new tab's creation until the browser is
  // frozen: its attachment, which the browser sends before it answers the
  // creation, is handled after, so the tab's defaults go to a browser that
  // never answers them.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false, held = false, frozen = false;
    void release() {
      std::lock_guard lk(mu);
      frozen = true;
      cv.notify_all();
    }
  };
  auto hold = std::make_shared<Hold>();
  auto release = Defer([hold] { hold->release(); });
  m->SetEventHandler([hold](const std::string& raw, const std::string&) {
    if (raw.find("\"Target.targetCreated\"") == std::string::npos || raw.find("\"page\"") == std::string::npos) return;
    std::unique_lock lk(hold->mu);
    if (!hold->armed || hold->held) return;
    hold->held = true;
    hold->cv.notify_all();
    hold->cv.wait(lk, [&] { return hold->frozen; });
  });
  ASSERT_TRUE(m->Start(run_));
  ASSERT_TRUE(Eventually([&] { return !m->ActiveSessionID().empty(); }));
  {
    std::lock_guard lk(hold->mu);
    hold->armed = true;
  }
  auto created = m->SendCDP(Context().with_timeout(60s), "Target.createTarget", json{{"url", "about:blank"}}, "");
  ASSERT_TRUE(created) << created.error().message();
  std::string tab = json::parse(*created).value("targetId", "");
  {
    std::unique_lock lk(hold->mu);
    ASSERT_TRUE(hold->cv.wait_for(lk, 60s, [&] { return hold->held; })) << "the new tab was never announced";
    ASSERT_EQ(::kill(-m->BrowserPID(), SIGSTOP), 0);
  }
  hold->release();
  ASSERT_TRUE(Eventually([&] { return m->Targets()->GetSessionForTarget(tab).second; }))
      << "the tab's attachment did not come before the answer";
  m->Stop();
  for (const auto& line : sink.lines()) {
    auto v = json::parse(line);
    EXPECT_NE(v.value("level", ""), "warn") << line;
    EXPECT_NE(v.value("level", ""), "error") << line;
  }
  EXPECT_TRUE(sink.contains("Failed to override user-agent")) << "the defaults were not under way at the end";
}

}  // namespace
}  // namespace ferrow::browser
