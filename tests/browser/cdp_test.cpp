// The DevTools client on an in-memory connection: ids, replies, errors,
// the bounded event queue and closing.
#include "browser/cdp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "support/eventually.h"
#include "support/memory_conn.h"

namespace ferrow::browser {
namespace {

using testing::MemoryConnection;
using namespace std::chrono_literals;

json Written(const MemoryConnection& c, size_t i) { return json::parse(c.written().at(i).data); }

bool WaitWritten(const MemoryConnection& c, size_t n) {
  return c.wait_written([n](const auto& w) { return w.size() >= n; });
}

void Reply(MemoryConnection& c, const std::string& text) { c.push({client::MessageKind::kText, text}); }

TEST(CDPClientTest, IdsRepliesAndErrorObjects) {
  auto conn = std::make_shared<MemoryConnection>();
  auto c = CDPClient::Wrap(Context(), conn, log::Logger()).value();

  auto first = std::async(std::launch::async, [&] { return c->Send(Context(), "Target.getTargets", nullptr, ""); });
  ASSERT_TRUE(WaitWritten(*conn, 1));
  json w = Written(*conn, 0);
  EXPECT_EQ(w["id"], 1);
  EXPECT_EQ(w["method"], "Target.getTargets");
  EXPECT_FALSE(w.contains("params"));
  EXPECT_FALSE(w.contains("sessionId"));
  // An unknown id and a message with neither id nor method change nothing.
  Reply(*conn, R"({"id":77,"result":{}})");
  Reply(*conn, R"({"foo":1})");
  Reply(*conn, R"({"id":1,"result":{"targetInfos":[]}})");
  auto r = first.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, R"({"targetInfos":[]})");

  // An error reply is a result holding only code and message.
  auto second = std::async(std::launch::async, [&] {
    return c->Send(Context(), "Page.navigate", json{{"url", "x"}, {"a", 1}}, "S1");
  });
  ASSERT_TRUE(WaitWritten(*conn, 2));
  EXPECT_EQ(conn->written()[1].data, R"({"id":2,"method":"Page.navigate","params":{"a":1,"url":"x"},"sessionId":"S1"})");
  Reply(*conn, R"({"id":2,"error":{"code":-32000,"message":"Cannot navigate","data":"more"}})");
  r = second.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"code":-32000,"message":"Cannot navigate"})");

  // A reply without a result is empty bytes.
  auto third = std::async(std::launch::async, [&] { return c->Send(Context(), "Page.enable", nullptr, ""); });
  ASSERT_TRUE(WaitWritten(*conn, 3));
  Reply(*conn, R"({"id":3})");
  r = third.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
}

// An error code reaches the caller as the peer wrote it, whatever number it
// is: an external endpoint may write a float or one out of any integer's range.
TEST(CDPClientTest, ErrorCodesAreKeptAsWritten) {
  auto conn = std::make_shared<MemoryConnection>();
  auto c = CDPClient::Wrap(Context(), conn, log::Logger()).value();
  struct Case {
    std::string code, want;
  } cases[] = {
      {"1e300", "1e300"},
      {"-32000", "-32000"},
      {"12.5", "12.5"},
      {"9223372036854775808", "9223372036854775808"},
      {"-1E+400", "-1E+400"},
      {"\"text\"", "0"},
      {"null", "0"},
  };
  int64_t id = 0;
  for (const auto& cs : cases) {
    ++id;
    auto f = std::async(std::launch::async, [&] { return c->Send(Context(), "Page.enable", nullptr, ""); });
    ASSERT_TRUE(WaitWritten(*conn, static_cast<size_t>(id)));
    Reply(*conn, "{\"id\":" + std::to_string(id) + ",\"error\":{\"message\":\"m\",\"code\": " + cs.code + " }}");
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "{\"code\":" + cs.want + ",\"message\":\"m\"}") << cs.code;
  }
}

TEST(CDPClientTest, SendRawUsesOwnIdAndDropsNonObjectParams) {
  auto conn = std::make_shared<MemoryConnection>();
  auto c = CDPClient::Wrap(Context(), conn, log::Logger()).value();
  auto f = std::async(std::launch::async, [&] {
    return c->SendRaw(Context(), R"({"id":99,"method":"Page.stopScreencast","params":[1,2]})");
  });
  ASSERT_TRUE(WaitWritten(*conn, 1));
  EXPECT_EQ(conn->written()[0].data, R"({"id":1,"method":"Page.stopScreencast"})");
  Reply(*conn, R"({"id":1,"result":{}})");
  EXPECT_TRUE(f.get());

  auto bad = c->SendRaw(Context(), "[1]");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid CDP JSON: ")) << bad.error().message();
  // Nesting beyond the bound is refused before any encoder sees it.
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_FALSE(c->SendRaw(Context(), R"({"method":"X","params":{"a":)" + deep + "}}"));
}

// The reader routes by the top level alone; what it cannot take as one
// object is skipped, and a result reaches its caller byte for byte.
TEST(CDPClientTest, ScanMessageReadsTheTopLevelOnly) {
  std::string deep = std::string(1001, '[') + std::string(1001, ']');
  std::string ok = std::string(999, '[') + std::string(999, ']');
  struct Case {
    std::string text;
    bool parses;
    std::string id, method, result;
  } cases[] = {
      {R"({"id":7,"result":{"b":"x\"}]","a":[1,{"c":2}]}})", true, "7", "", R"({"b":"x\"}]","a":[1,{"c":2}]})"},
      {R"( { "method" : "Page.loadEventFired" , "params" : {"id":3} } )", true, "", R"("Page.loadEventFired")", ""},
      {R"({"result":"a\\","id":null})", true, "null", "", R"("a\\")"},
      {R"({})", true, "", "", ""},
      {R"({"id":1,"result":)" + ok + "}", true, "1", "", ok},
      {R"({"id":1,"result":)" + deep + "}", false, "", "", ""},
      {R"({"id":1,"result":{"a":[1}]})", false, "", "", ""},
      {R"({"id":1,"result":"open})", false, "", "", ""},
      {R"({"id":1} trailing)", false, "", "", ""},
      {R"([1])", false, "", "", ""},
      {R"({"id":})", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    auto m = ScanMessage(c.text);
    ASSERT_EQ(m.has_value(), c.parses);
    if (!m) continue;
    EXPECT_EQ(m->id, c.id);
    EXPECT_EQ(m->method, c.method);
    EXPECT_EQ(m->result, c.result);
  }

  auto conn = std::make_shared<MemoryConnection>();
  auto cl = CDPClient::Wrap(Context(), conn, log::Logger(), CDPTimeouts{2s}).value();
  auto f = std::async(std::launch::async, [&] { return cl->Send(Context(), "Runtime.evaluate", nullptr, ""); });
  ASSERT_TRUE(WaitWritten(*conn, 1));
  Reply(*conn, R"({"id":1,"result":)" + deep + "}");  // skipped: the call still waits
  Reply(*conn, R"({"id":1.0,"result":{}})");          // not an integer id: not a reply
  Reply(*conn, R"({"result":{"z":1, "a":"\u00e9"},"id":1})");
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, R"({"z":1, "a":"\u00e9"})");
}

TEST(CDPClientTest, TimeoutAndCancelFreeTheirIds) {
  auto conn = std::make_shared<MemoryConnection>();
  auto c = CDPClient::Wrap(Context(), conn, log::Logger(), CDPTimeouts{50ms}).value();
  auto r = c->Send(Context(), "Slow.method", nullptr, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "CDP timeout waiting for response to Slow.method (id=1)");
  Context ctx = Context().child();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  r = c->Send(ctx, "Other.method", nullptr, "");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  // The late reply is dropped, the client stays usable.
  Reply(*conn, R"({"id":1,"result":{}})");
  auto f = std::async(std::launch::async, [&] { return c->Send(Context(), "Third", nullptr, ""); });
  ASSERT_TRUE(WaitWritten(*conn, 3));
  Reply(*conn, R"({"id":3,"result":{"ok":true}})");
  auto ok = f.get();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, R"({"ok":true})");
}

// Holds the handler on a first event, offers `events` behind it, and returns
// the numbers the handler saw, in order. A reply written behind the events
// proves the reader went past all of them without waiting for the handler.
// Once `queued` of them are handled the queue is empty, and a last event
// marks the end: any beyond `queued` would come before it.
std::vector<int> SeenBehindABlockedHandler(const std::vector<std::string>& events, size_t queued) {
  auto conn = std::make_shared<MemoryConnection>();
  auto c = CDPClient::Wrap(Context(), conn, log::Logger()).value();
  std::latch release(1);
  std::mutex mu;
  std::vector<int> seen;
  c->SetEventHandler([&](const std::string& raw) {
    // The number leads the params; the padding after it is not parsed.
    int n = std::stoi(raw.substr(raw.find("\"n\":") + 4, 12));
    {
      std::lock_guard lk(mu);
      seen.push_back(n);
    }
    if (n == 0) release.wait();
  });
  auto count = [&] {
    std::lock_guard lk(mu);
    return seen.size();
  };
  Reply(*conn, R"({"method":"E.e","params":{"n":0}})");
  EXPECT_TRUE(testing::Eventually([&] { return count() == 1; }));
  for (const auto& e : events) Reply(*conn, e);
  auto f = std::async(std::launch::async, [&] { return c->Send(Context(), "Ping", nullptr, ""); });
  EXPECT_TRUE(WaitWritten(*conn, 1));
  Reply(*conn, R"({"id":1,"result":{}})");
  EXPECT_TRUE(f.get());
  release.count_down();
  EXPECT_TRUE(testing::Eventually([&] { return count() >= 1 + queued; }, 60s));
  Reply(*conn, R"({"method":"E.e","params":{"n":-1}})");
  EXPECT_TRUE(testing::Eventually([&] {
    std::lock_guard lk(mu);
    return !seen.empty() && seen.back() == -1;
  }));
  c->Close();
  std::lock_guard lk(mu);
  if (!seen.empty() && seen.back() == -1) seen.pop_back();
  return seen;
}

// The queue is bounded in events and in bytes; what it takes is delivered
// in order, what it cannot take is the newest, dropped.
TEST(CDPClientTest, EventQueueBoundedAndInOrder) {
  auto event = [](int n, size_t pad) {
    return R"({"method":"E.e","params":{"n":)" + std::to_string(n) + R"(,"p":")" + std::string(pad, 'x') + "\"}}";
  };
  struct Case {
    size_t pad;       // bytes of padding per event
    size_t offered;   // events behind the held one
    size_t queued;    // of them, taken
  };
  const size_t big = 1 << 20;
  const size_t bigEvent = event(1, big).size();
  const Case cases[] = {
      {0, kEventQueueCapacity + 10, kEventQueueCapacity},
      {big, kEventQueueBytes / bigEvent + 5, kEventQueueBytes / bigEvent},
  };
  for (const auto& c : cases) {
    std::vector<std::string> events;
    for (size_t i = 1; i <= c.offered; ++i) events.push_back(event(static_cast<int>(i), c.pad));
    auto seen = SeenBehindABlockedHandler(events, c.queued);
    ASSERT_EQ(seen.size(), c.queued + 1) << "padding " << c.pad;
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int>(i)) << "padding " << c.pad;
  }
  // One event larger than the byte bound is still taken when none waits.
  auto seen = SeenBehindABlockedHandler({event(1, kEventQueueBytes)}, 1);
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));
}

TEST(CDPClientTest, CloseWakesEveryWaiterAndRefusesLaterCalls) {
  auto conn = std::make_shared<MemoryConnection>();
  auto c = CDPClient::Wrap(Context(), conn, log::Logger()).value();
  std::vector<std::future<Result<std::string>>> calls;
  for (const char* m : {"A.a", "B.b", "C.c"}) {
    calls.push_back(std::async(std::launch::async, [&c, m] { return c->Send(Context(), m, nullptr, ""); }));
  }
  ASSERT_TRUE(WaitWritten(*conn, 3));
  c->Close();
  std::set<std::string> errs;
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_FALSE(r);
    errs.insert(r.error().message());
  }
  EXPECT_EQ(errs, (std::set<std::string>{"CDP connection closed while waiting for A.a",
                                         "CDP connection closed while waiting for B.b",
                                         "CDP connection closed while waiting for C.c"}));
  EXPECT_TRUE(c->IsDead());
  auto r = c->Send(Context(), "D.d", nullptr, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "CDP connection closed");
  EXPECT_EQ(conn->written().size(), 3u);
}

}  // namespace
}  // namespace ferrow::browser
