// Attaching to a DevTools endpoint the user names (--cdp-url): a Chromium
// the test launches itself, reached by each address form, used for tabs,
// recovered after it restarts, and left running when the runner stops.
#include <signal.h>


#include "browser_fixture.h"
#include "own_chromium.h"
#include "client/client.h"
#include "main/compose.h"
#include "skills/registry.h"

namespace ferrow::browser {
namespace {

using namespace std::chrono_literals;
using testing::BrowserTest;
using testing::Eventually;

// 'R', 'S', ... for a live process, 'Z' for a zombie, 'X' when gone.
char ProcState(pid_t pid) {
  auto s = fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!s) return 'X';
  size_t p = s->rfind(')');
  return p + 2 < s->size() ? (*s)[p + 2] : '?';
}
bool Running(pid_t pid) {
  char c = ProcState(pid);
  return c != 'X' && c != 'Z';
}

using testing::OwnChromium;

// A plain browser the test starts itself.
std::unique_ptr<OwnChromium> Own(const std::string& profile, int port = 0) {
  return std::make_unique<OwnChromium>(profile, OwnChromium::PlainArgs(profile, port));
}

class ExternalTest : public BrowserTest {
 protected:
  std::shared_ptr<Manager> Attach(const std::string& url) {
    auto m = NewManager(log::Logger(), "", NewTargetConsoleBuffers(500), NewTargetNetworkBuffers(200));
    auto st = m->Connect(run_, url);
    EXPECT_TRUE(st) << url << ": " << st.error().message();
    managers_.push_back(m);
    return m;
  }
  static std::string Eval(Manager& m, const std::string& expr) {
    auto r = m.SendCDP(Context().with_timeout(10s), "Runtime.evaluate",
                       json{{"expression", expr}, {"returnByValue", true}}, "");
    if (!r) return "error: " + r.error().message();
    auto v = json::parse(*r);
    return v["result"].contains("value") ? v["result"]["value"].dump() : v.dump();
  }
};

TEST_F(ExternalTest, EveryAddressFormAttachesAndStopLeavesTheBrowserRunning) {
  auto own = Own(tmpdir_ + "/own");
  OwnChromium& chrome = *own;
  ASSERT_FALSE(chrome.ws().empty()) << chrome.error();
  server_.Add("/page", {"text/html", "<html><head><title>external</title></head></html>"});
  const std::string forms[] = {
      chrome.ws(),                                        // the DevTools address itself
      "ws://" + chrome.hostPort(),                        // host and port: looked up
      "http://" + chrome.hostPort(),                      //
      "http://" + chrome.hostPort() + "/json/version",    //
  };
  for (const auto& url : forms) {
    SCOPED_TRACE(url);
    auto m = Attach(url);
    EXPECT_EQ(m->BrowserPID(), 0);
    ASSERT_TRUE(Eventually([&] { return !m->ActiveTargetID().empty(); }));
    EXPECT_EQ(Eval(*m, "6*7"), "42");
    ASSERT_TRUE(Navigate(*m, server_.URL("/page")));
    EXPECT_TRUE(Eventually([&] { return Eval(*m, "document.title") == "\"external\""; }, 10s));
    // A tab of its own through the manager, closed again.
    auto made = m->SendCDP(Context().with_timeout(10s), "Target.createTarget", json{{"url", "about:blank"}}, "");
    ASSERT_TRUE(made) << made.error().message();
    std::string tab = json::parse(*made).value("targetId", "");
    ASSERT_FALSE(tab.empty()) << *made;
    EXPECT_TRUE(Eventually([&] { return m->Targets()->GetSessionForTarget(tab).second; }));
    ASSERT_TRUE(m->SendCDP(Context().with_timeout(10s), "Target.closeTarget", json{{"targetId", tab}}, ""));
    EXPECT_TRUE(Eventually([&] {
      for (auto& t : m->Targets()->List()) {
        if (t.TargetID == tab) return false;
      }
      return true;
    }));

    m->Stop();
    // Not ours: still running, and the next form reaches it.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(Running(chrome.pid())) << "state " << ProcState(chrome.pid());
  }
}

TEST_F(ExternalTest, ReattachesToARestartedBrowserOnTheSamePort) {
  auto first = Own(tmpdir_ + "/own");
  ASSERT_FALSE(first->ws().empty());
  int port = first->port();
  std::string oldWS = first->ws();
  auto m = Attach("http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(Eventually([&] { return !m->ActiveTargetID().empty(); }));
  EXPECT_EQ(Eval(*m, "1+1"), "2");

  first->Kill();
  auto own = Own(tmpdir_ + "/own", port);
  OwnChromium& second = *own;
  ASSERT_FALSE(second.ws().empty());
  ASSERT_NE(second.ws(), oldWS);  // a new browser id behind the same port
  // The next command finds the link dead, looks the endpoint up again and
  // attaches to the new browser; nothing is launched.
  EXPECT_TRUE(Eventually([&] { return Eval(*m, "1+2") == "3"; }));
  EXPECT_EQ(m->BrowserPID(), 0);
  ASSERT_TRUE(Eventually([&] { return !m->ActiveTargetID().empty(); }));
  m->Stop();
  EXPECT_TRUE(Running(second.pid()));
}

TEST_F(ExternalTest, ClientAttachesWithCdpURLAndKeepsTheBrowserAtTheEnd) {
  auto own = Own(tmpdir_ + "/own");
  OwnChromium& chrome = *own;
  ASSERT_FALSE(chrome.ws().empty()) << chrome.error();
  config::Config cfg;
  cfg.CDPUrl = "ws://" + chrome.hostPort();  // the form the flag's help shows
  auto c = std::make_unique<client::Client>(log::Logger(), cfg, skills::NewRegistry(log::Logger()));
  c->CreateBrowserManager(app::BrowserSkills(log::Logger(), cfg));
  ASSERT_TRUE(c->BrowserManager());
  c->StartBrowser(run_);
  ASSERT_TRUE(c->BrowserManager()) << "did not attach";
  auto mgr = c->BrowserManager();
  ASSERT_TRUE(Eventually([&] { return !mgr->ActiveTargetID().empty(); }));
  auto r = c->SkillRegistry()->Execute(Context(), "tab_list", "", json::object());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_NE(r->at(0).Text.find(mgr->ActiveTargetID()), std::string::npos) << r->at(0).Text;
  c->StopBrowser();
  c.reset();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Running(chrome.pid())) << "state " << ProcState(chrome.pid());
}

// Addresses that cannot name an endpoint fail clearly, without a browser.
TEST(ExternalAddressTest, BadAddressesGiveClearErrors) {
  testing::HttpServer http;
  http.Add("/json/version", {"application/json", R"({"Browser":"x"})"});
  std::string noWS = "http://" + http.URL("/").substr(7, http.URL("/").size() - 8);
  struct Case {
    std::string url, want;
  } cases[] = {
      {"ftp://127.0.0.1:1", "unsupported DevTools address ftp://127.0.0.1:1 (want ws://, wss://, http:// or https://)"},
      {"http://127.0.0.1:1/devtools", "unsupported DevTools address http://127.0.0.1:1/devtools (want host and port, or /json/version)"},
      {"not an address", "invalid DevTools address"},
      {noWS, "DevTools discovery at " + noWS + "/json/version: no webSocketDebuggerUrl in the answer"},
      {"http://127.0.0.1:1", "DevTools discovery at http://127.0.0.1:1/json/version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto m = NewManager(log::Logger(), "", NewTargetConsoleBuffers(500), NewTargetNetworkBuffers(200));
    auto st = m->Connect(Context().with_timeout(20s), c.url);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("failed to connect CDP: " + c.want)) << st.error().message();
    EXPECT_FALSE(m->SendCDP(Context().with_timeout(2s), "Target.getTargets", nullptr, ""));
    m->Stop();
  }
}

}  // namespace
}  // namespace ferrow::browser
