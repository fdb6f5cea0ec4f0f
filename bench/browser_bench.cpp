// The headless browser against the real Chromium, pages on loopback. Each
// round runs every path once, one after another.
//
// cold: from the start to the first page loaded (Page.navigate, then a
// Runtime.evaluate that waits for the load)
//   runner   an in-process runner with --enable-browser: its run launches
//            the browser, connects to the fake platform and says hello; the
//            two calls go as frames 103 and are answered by 104
//   binary   the same with the ferrow-runner binary exec'd with
//            --enable-browser (when FERROW_RUNNER_BIN is set)
//   bare     the floor: the bench launches the same Chromium with the same
//            arguments and a bare Beast WebSocket client sends the same
//            DevTools calls (discovery, auto-attach, the five tab defaults,
//            navigate, evaluate)
// warm: one browser the bench launched, a runner attached to it (--cdp-url)
// and a bare client with its own session on the same tab
//   navigate+evaluate   the load of a page, as above
//   evaluate            one Runtime.evaluate of 1+1
//   evaluate-4MiB       one whose value is a text of 4 MiB
//   relay / manager / bare: through the platform relay (frames 103/104),
//   through the manager's SendCDP alone, and from the bare client
//
// Counters: <path>_p50_<unit> and <path>_p99_<unit> per round.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "../tests/browser/http_server.h"
#include "../tests/browser/own_chromium.h"
#include "base/process.h"
#include "browser/manager.h"
#include "client/frames.h"
#include "main/compose.h"
#include "client/runner.h"
#include "hub/server.h"
#include "resident_memory.h"

namespace {

using namespace ferrow;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace beast = boost::beast;
namespace asio = boost::asio;

constexpr auto kWait = 30s;  // any one step of a round

const char* kPage =
    "<!doctype html><html><head><title>{T}</title></head><body><p>bench page</p>"
    "<script>console.log('loaded', 1)</script></body></html>";
// Resolves with the title once the document has loaded.
const char* kLoaded =
    "new Promise(r => { const f = () => r(document.title); "
    "if (document.readyState === 'complete') f(); else addEventListener('load', f); })";

// The pages and a private TMPDIR for the profiles, one per bench process.
struct Pages {
  testing::HttpServer http;
  std::string tmp;
  Pages() {
    for (const char* t : {"a", "b"}) {
      std::string body = kPage;
      body.replace(body.find("{T}"), 3, t);
      http.Add(std::string("/") + t, {"text/html", body});
    }
    char tmpl[] = "/tmp/ferrow-browser-bench-XXXXXX";
    tmp = mkdtemp(tmpl);
    setenv("TMPDIR", tmp.c_str(), 1);
  }
  ~Pages() { std::filesystem::remove_all(tmp); }
  // Round i loads page "a" or "b", so every navigation changes the document.
  std::string URL(int i) const { return http.URL(i % 2 ? "/b" : "/a"); }
  static std::string Title(int i) { return i % 2 ? "b" : "a"; }
};

Pages& P() {
  static Pages p;
  return p;
}

// --- The floor: a bare DevTools client on one Beast WebSocket ------------

class BareCDP {
 public:
  explicit BareCDP(const std::string& url) : ws_(ioc_) {
    static const std::regex re(R"(ws://([^:/]+):(\d+)(/.*))");
    std::smatch m;
    if (!std::regex_match(url, m, re)) throw std::runtime_error("bad DevTools address " + url);
    asio::ip::tcp::resolver res(ioc_);
    asio::connect(ws_.next_layer(), res.resolve(m[1].str(), m[2].str()));
    ws_.next_layer().set_option(asio::ip::tcp::no_delay(true));
    ws_.read_message_max(100ull << 20);
    ws_.handshake(m[1].str() + ":" + m[2].str(), m[3].str());
    ws_.text(true);
  }
  ~BareCDP() {
    beast::error_code ec;
    ws_.close(beast::websocket::close_code::normal, ec);
  }

  // One command; events read meanwhile go to `events_`.
  json Call(const std::string& method, const json& params = json::object(), const std::string& session = "") {
    int64_t id = ++id_;
    json cmd{{"id", id}, {"method", method}};
    if (!params.empty()) cmd["params"] = params;
    if (!session.empty()) cmd["sessionId"] = session;
    ws_.write(asio::buffer(cmd.dump()));
    for (;;) {
      json m = ReadOne();
      if (m.contains("id") && m["id"] == id) {
        if (m.contains("error")) throw std::runtime_error(method + ": " + m["error"].dump());
        return m.value("result", json::object());
      }
      if (m.contains("method")) events_.push_back(std::move(m));
    }
  }
  // The first event (already read or still to come) that `pred` takes.
  json WaitEvent(const std::function<bool(const json&)>& pred) {
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (pred(*it)) {
          json e = std::move(*it);
          events_.erase(events_.begin(), it + 1);
          return e;
        }
      }
      events_.clear();
      events_.push_back(ReadOne());
    }
  }
  void DropEvents() { events_.clear(); }

 private:
  json ReadOne() {
    buf_.clear();
    ws_.read(buf_);
    return json::parse(beast::buffers_to_string(buf_.data()));
  }
  asio::io_context ioc_;
  beast::websocket::stream<asio::ip::tcp::socket> ws_;
  beast::flat_buffer buf_;
  int64_t id_ = 0;
  std::vector<json> events_;
};

// The five tab defaults the runner applies to every tab.
void ApplyDefaults(BareCDP& c, const std::string& session) {
  c.Call("Network.setUserAgentOverride",
         {{"userAgent", browser::kUserAgent}, {"acceptLanguage", "en-US,en;q=0.9"}, {"platform", "Linux x86_64"}},
         session);
  for (const char* m : {"Runtime.enable", "Log.enable", "Network.enable", "Page.enable"}) c.Call(m, {}, session);
}

json EvalParams() { return {{"expression", kLoaded}, {"awaitPromise", true}, {"returnByValue", true}}; }

void BareLoad(BareCDP& c, const std::string& session, int i) {
  c.Call("Page.navigate", {{"url", P().URL(i)}}, session);
  json r = c.Call("Runtime.evaluate", EvalParams(), session);
  if (r["result"].value("value", "") != Pages::Title(i)) throw std::runtime_error("evaluated in the wrong page");
  c.DropEvents();
}

// A Chromium launched by the bench with the runner's own arguments.
struct Chromium {
  testing::OwnChromium own;
  const std::string& url;
  explicit Chromium(const std::string& profile)
      : own(profile, browser::ChromiumArgs(profile), kWait), url(own.ws()) {
    if (url.empty()) throw std::runtime_error(own.error());
  }
};

// --- The runner's side: the fake platform and one runner ----------------

struct Runner {
  std::unique_ptr<hub::Hub> hub = std::move(*hub::Hub::Start());
  std::shared_ptr<client::Client> client;
  std::unique_ptr<client::RunnerClient> runner;
  Context ctx = Context::Background().child();
  std::thread th;
  std::shared_ptr<hub::HubConn> conn;
  int64_t id = 0;

  // Starts the run (with it the browser) and waits for the hello.
  explicit Runner(const std::string& cdp_url = "") {
    config::Config cfg;
    cfg.ServerURL = hub->URL();
    cfg.AuthString = "bench";
    cfg.EnableBrowser = true;
    cfg.CDPUrl = cdp_url;
    client = app::NewClient(Context::Background(), log::Logger(), cfg).client;
    runner = std::make_unique<client::RunnerClient>(client, "bench");
    th = std::thread([this] { (void)runner->Run(ctx); });
    Hello(*hub, conn);
  }
  ~Runner() {
    ctx.cancel();
    th.join();
    conn.reset();
  }

  static void Hello(hub::Hub& h, std::shared_ptr<hub::HubConn>& conn) {
    conn = h.Accept(kWait);
    if (!conn) throw std::runtime_error("the runner did not connect");
    while (auto m = conn->Next(kWait)) {
      if (m->kind == net::MessageKind::kText) return;
    }
    throw std::runtime_error("no hello");
  }

  // One frame 103 and its answer (events 105 read meanwhile are dropped).
  static json Relay(hub::HubConn& conn, int64_t id, const std::string& method, const json& params) {
    json req{{"id", id}, {"method", method}, {"params", params}};
    if (!conn.SendBinary(client::BuildFrame(client::FrameCDPRequest, req.dump()))) {
      throw std::runtime_error("frame 103 not sent");
    }
    auto end = Clock::now() + kWait;
    while (Clock::now() < end) {
      auto m = conn.Next(kWait);
      if (!m) break;
      if (m->kind != net::MessageKind::kBinary || m->data.empty() ||
          static_cast<uint8_t>(m->data[0]) != client::FrameCDPResponse) {
        continue;
      }
      auto p = client::ReadPayload(m->data);
      if (!p) continue;
      json a = json::parse(p->bytes);
      if (a.value("id", int64_t(-1)) != id) continue;
      if (a.contains("error") || !a["result"].is_object() || a["result"].contains("code")) {
        throw std::runtime_error(method + " through the relay: " + a.dump());
      }
      return a["result"];
    }
    throw std::runtime_error("no answer to " + method);
  }

  static void RelayLoad(hub::HubConn& conn, int64_t& id, int i) {
    Relay(conn, ++id, "Page.navigate", {{"url", P().URL(i)}});
    json r = Relay(conn, ++id, "Runtime.evaluate", EvalParams());
    if (r["result"].value("value", "") != Pages::Title(i)) throw std::runtime_error("evaluated in the wrong page");
  }
};

double Ms(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

template <typename F>
void Guard(benchmark::State& st, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    st.SkipWithError(e.what());
  }
}

// Each round runs every path once, one after another, so that the load of
// the shared machine falls on all of them alike.
struct Paths {
  std::vector<std::string> names;
  std::map<std::string, std::vector<double>> v;
  void Add(const std::string& name, double x) { v[name].push_back(x); }
  void Report(benchmark::State& st, const char* unit) {
    for (auto& [name, xs] : v) {
      std::sort(xs.begin(), xs.end());
      st.counters[name + "_p50_" + unit] = xs[xs.size() / 2];
      st.counters[name + "_p99_" + unit] = xs[std::min(xs.size() - 1, xs.size() * 99 / 100)];
    }
  }
};

// --- Cold ---------------------------------------------------------------

// cold/runner: an in-process runner; cold/binary: the ferrow-runner binary
// (FERROW_RUNNER_BIN); cold/bare: the floor.
void BM_Cold(benchmark::State& st) {
  P();
  const char* bin = std::getenv("FERROW_RUNNER_BIN");
  auto key = std::filesystem::path(P().tmp) / "key";
  std::string bareProfile = browser::ProfileDir("") + "-bare";
  Paths paths;
  Guard(st, [&] {
    int i = 0;
    for (auto _ : st) {
      {
        auto t0 = Clock::now();
        Runner r;
        Runner::RelayLoad(*r.conn, r.id, i);
        paths.Add("runner", Ms(t0));
      }
      if (bin != nullptr) {
        auto h = std::move(*hub::Hub::Start());
        ProcessOptions po;
        po.argv = {bin, "--enable-browser"};
        po.env_add = {"FERROW_CONNECT=ferrowhub://connect?api_key=fhrun_bench_key_000000&server=" + h->URL(),
                      "FERROW_RUNNER_KEY_FILE=" + key.string(), "TMPDIR=" + P().tmp};
        auto t0 = Clock::now();
        auto p = std::move(*Process::Start(po));
        std::shared_ptr<hub::HubConn> conn;
        int64_t id = 0;
        Runner::Hello(*h, conn);
        Runner::RelayLoad(*conn, id, i);
        paths.Add("binary", Ms(t0));
        p->Signal(SIGTERM);
        p->Wait();
      }
      {
        auto t0 = Clock::now();
        Chromium chrome(bareProfile);
        BareCDP c(chrome.url);
        c.Call("Target.setDiscoverTargets", {{"discover", true}});
        c.Call("Target.setAutoAttach", {{"autoAttach", true}, {"flatten", true}, {"waitForDebuggerOnStart", false}});
        json att = c.WaitEvent([](const json& e) {
          return e.value("method", "") == "Target.attachedToTarget" &&
                 e["params"]["targetInfo"].value("type", "") == "page";
        });
        std::string session = att["params"]["sessionId"];
        ApplyDefaults(c, session);
        BareLoad(c, session, i);
        paths.Add("bare", Ms(t0));
      }
      ++i;
    }
  });
  paths.Report(st, "ms");
}

// --- Warm: one browser the bench launched, the runner attached to it ------

struct Warm {
  Chromium chrome{browser::ProfileDir("") + "-warm"};
  Runner runner{chrome.url};
  BareCDP bare{chrome.url};
  std::string bareSession;

  Warm() {
    auto mgr = runner.client->BrowserManager();
    if (!mgr) throw std::runtime_error("the runner did not attach to the browser");
    auto end = Clock::now() + kWait;
    while (mgr->ActiveTargetID().empty() && Clock::now() < end) std::this_thread::sleep_for(10ms);
    std::string target = mgr->ActiveTargetID();
    if (target.empty()) throw std::runtime_error("no active tab");
    // The runner's session has the tab's domains enabled already; the bare
    // session enables none, so the browser does the same work for both.
    bareSession = bare.Call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})["sessionId"];
  }
};

Warm& W() {
  static Warm w;
  return w;
}

// What one warm round does: the load of a page, or one Runtime.evaluate of
// 1+1, or of an expression whose value is a 4 MiB text (the size of the
// screenshots and bodies that travel inside replies).
enum class Round { kLoad, kEval, kBig };
constexpr size_t kBigValue = 4u << 20;

json EvalOf(Round r) {
  if (r == Round::kBig) return {{"expression", "'x'.repeat(" + std::to_string(kBigValue) + ")"}, {"returnByValue", true}};
  return {{"expression", "1+1"}, {"returnByValue", true}};
}
bool Good(Round r, const json& result) {
  const json& v = result["result"]["value"];
  return r == Round::kBig ? v.is_string() && v.get_ref<const std::string&>().size() == kBigValue : v == 2;
}

void WarmRound(Paths& paths, Round kind, int i) {
  Warm& w = W();
  auto mgr = w.runner.client->BrowserManager();
  {
    auto t0 = Clock::now();
    if (kind == Round::kLoad) {
      Runner::RelayLoad(*w.runner.conn, w.runner.id, i);
    } else if (!Good(kind, Runner::Relay(*w.runner.conn, ++w.runner.id, "Runtime.evaluate", EvalOf(kind)))) {
      throw std::runtime_error("relay evaluate failed");
    }
    paths.Add("relay", Ms(t0) * 1000);
  }
  {
    auto t0 = Clock::now();
    Context ctx = Context::Background().with_timeout(kWait);
    if (kind == Round::kLoad) {
      auto nav = mgr->SendCDP(ctx, "Page.navigate", json{{"url", P().URL(i)}}, "");
      if (!nav || nav->find("frameId") == std::string::npos) throw std::runtime_error("navigate failed");
      auto r = mgr->SendCDP(ctx, "Runtime.evaluate", EvalParams(), "");
      if (!r || r->find("\"value\":\"" + Pages::Title(i) + "\"") == std::string::npos) {
        throw std::runtime_error("evaluate failed");
      }
    } else {
      auto r = mgr->SendCDP(ctx, "Runtime.evaluate", EvalOf(kind), "");
      if (!r || !Good(kind, json::parse(*r))) throw std::runtime_error("evaluate failed");
    }
    paths.Add("manager", Ms(t0) * 1000);
  }
  {
    auto t0 = Clock::now();
    if (kind == Round::kLoad) {
      BareLoad(w.bare, w.bareSession, i);
    } else if (!Good(kind, w.bare.Call("Runtime.evaluate", EvalOf(kind), w.bareSession))) {
      throw std::runtime_error("bare evaluate failed");
    }
    paths.Add("bare", Ms(t0) * 1000);
  }
}

void BM_Warm(benchmark::State& st, Round kind) {
  P();
  Paths paths;
  Guard(st, [&] {
    int i = 0;
    for (auto _ : st) WarmRound(paths, kind, i++);
  });
  paths.Report(st, "us");
}

// --- Capture memory --------------------------------------------------------

using bench::ResetPeak;
using bench::StatusKiB;

// capture/console: a page logs 500 lines of 256 KiB into one tab; counters
// are the bytes its console ring holds and the growth of the process's
// resident memory meanwhile. capture/burst: a page fetches 128 resources at
// once; counter bodies is how many of them got their response body.
void BM_Capture(benchmark::State& st, bool console) {
  P();
  static bool added = false;
  if (!added) {
    added = true;
    P().http.Add("/loud", {"text/html",
                           "<html><script>const big = 'x'.repeat(1 << 18);"
                           "(async () => { for (let i = 0; i < 500; i++) { console.log(i + ' ' + big);"
                           "await new Promise(r => setTimeout(r, 20)); } console.log('done'); })();</script></html>"});
    std::string html =
        "<html><script>for (let i = 0; i < 128; i++) fetch('/f' + i).then(r => r.text());</script></html>";
    for (int i = 0; i < 128; ++i) P().http.Add("/f" + std::to_string(i), {"text/plain", "body " + std::to_string(i)});
    P().http.Add("/burst", {"text/html", html});
  }
  Guard(st, [&] {
    for (auto _ : st) {
      Context run = Context().child();
      auto mgr = browser::NewManager(log::Logger(), "capture", browser::NewTargetConsoleBuffers(browser::kConsoleEntriesPerTab),
                                     browser::NewTargetNetworkBuffers(browser::kNetworkRequestsPerTab));
      if (auto s = mgr->Start(run); !s) throw std::runtime_error(s.error().message());
      auto until = [](const std::function<bool()>& f) {
        for (auto end = Clock::now() + 120s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
          if (f()) return true;
        }
        return false;
      };
      if (!until([&] { return !mgr->ActiveTargetID().empty(); })) throw std::runtime_error("no tab");
      std::string tab = mgr->ActiveTargetID();
      size_t base = StatusKiB("VmRSS:");
      ResetPeak();
      std::string path = console ? "/loud" : "/burst";
      if (!mgr->SendCDP(Context().with_timeout(kWait), "Page.navigate", json{{"url", P().http.URL(path)}}, "")) {
        throw std::runtime_error("navigate failed");
      }
      if (console) {
        bool done = until([&] {
          auto b = mgr->ConsoleBuffers()->Find(tab);
          if (!b) return false;
          auto all = b->Search("^done$", "", 0);
          return all && !all->empty();
        });
        if (!done) throw std::runtime_error("the page's lines did not arrive");
        st.counters["ring_kib"] = static_cast<double>(mgr->ConsoleBuffers()->Find(tab)->Bytes()) / 1024;
        st.counters["entries"] = static_cast<double>(mgr->ConsoleBuffers()->Find(tab)->Snapshot().size());
      } else {
        auto bodies = [&] {
          auto b = mgr->NetworkBuffers()->Find(tab);
          size_t n = 0;
          if (!b) return n;
          auto found = b->Search("/f[0-9]+$", "", 0, 0, 0);
          for (const auto& o : found ? *found : std::vector<browser::NetworkEntry>{}) {
            auto e = b->Get(o.RequestID);
            if (e && !e->ResponseBody.empty()) ++n;
          }
          return n;
        };
        until([&] { return bodies() == 128; });
        std::this_thread::sleep_for(1s);
        st.counters["bodies"] = static_cast<double>(bodies());
      }
      st.counters["rss_growth_mib"] = static_cast<double>(StatusKiB("VmRSS:") - std::min(base, StatusKiB("VmRSS:"))) / 1024;
      st.counters["peak_growth_mib"] = static_cast<double>(StatusKiB("VmHWM:") - std::min(base, StatusKiB("VmHWM:"))) / 1024;
      mgr->Stop();
      run.cancel();
    }
  });
}

}  // namespace

BENCHMARK_CAPTURE(BM_Capture, console, true)->Name("capture/console_500x256KiB")->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Capture, burst, false)->Name("capture/burst_128")->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cold)->Name("cold")->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Warm, load, Round::kLoad)->Name("warm/navigate+evaluate")->Iterations(200)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Warm, eval, Round::kEval)->Name("warm/evaluate")->Iterations(2000)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Warm, big, Round::kBig)->Name("warm/evaluate-4MiB")->Iterations(50)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
