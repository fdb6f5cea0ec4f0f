// The launched browser's DevTools link on its two pipes, with this test in
// the browser's place (it holds the browser's ends): NUL-ended messages in
// any cut, the bound on what the browser sends, the end of the stream, and
// the DevTools client on top of it.
#include "browser/devtools_pipe.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "browser/cdp.h"
#include "support/eventually.h"

namespace ferrow::browser {
namespace {

using namespace std::chrono_literals;

// The browser's side: its ends of the two pipes, at the numbers the runner
// hands over.
struct FakeBrowser {
  explicit FakeBrowser(DevToolsPipe& p) {
    for (auto [fd, at] : p.ChildFds()) {
      int mine = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      (at == kPipeCommandFd ? commands : answers) = mine;
    }
    p.CloseChildEnds();
  }
  ~FakeBrowser() {
    if (commands >= 0) ::close(commands);
    if (answers >= 0) ::close(answers);
  }
  void Send(std::string_view bytes) const {
    while (!bytes.empty()) {
      ssize_t n = ::write(answers, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // The next NUL-ended command.
  std::string Command() {
    for (;;) {
      if (size_t z = pending.find('\0'); z != std::string::npos) {
        std::string m = pending.substr(0, z);
        pending.erase(0, z + 1);
        return m;
      }
      char buf[4096];
      ssize_t n = ::read(commands, buf, sizeof buf);
      if (n <= 0) return "<end>";
      pending.append(buf, static_cast<size_t>(n));
    }
  }
  void EndAnswers() {
    ::close(answers);
    answers = -1;
  }
  int commands = -1, answers = -1;
  std::string pending;
};

std::string ReadText(DevToolsPipe& p) {
  auto m = p.Read(Context());
  return m ? m->data : "ERROR: " + m.error().message();
}

TEST(DevToolsPipeTest, MessagesInAnyCutAndTheEndOfTheStream) {
  auto p = DevToolsPipe::Open().value();
  FakeBrowser b(*p);
  // Two messages in one write, one cut in three, an empty one.
  b.Send(std::string("{\"id\":1}\0{\"id\":2}\0{\"meth", 24));
  EXPECT_EQ(ReadText(*p), "{\"id\":1}");
  EXPECT_EQ(ReadText(*p), "{\"id\":2}");
  auto later = std::async(std::launch::async, [&] { return ReadText(*p); });
  b.Send("od\":");
  b.Send(std::string("\"X\"}\0\0", 6));
  EXPECT_EQ(later.get(), "{\"method\":\"X\"}");
  EXPECT_EQ(ReadText(*p), "");
  // What came before the end is still read; then the end, for good.
  b.Send(std::string("{\"id\":3}\0", 9));
  b.EndAnswers();
  EXPECT_EQ(ReadText(*p), "{\"id\":3}");
  EXPECT_EQ(ReadText(*p), "ERROR: DevTools pipe closed by the browser");
  EXPECT_EQ(ReadText(*p), "ERROR: DevTools pipe closed by the browser");
  // A deadline with nothing there gives up without a message lost.
  auto q = DevToolsPipe::Open().value();
  FakeBrowser b2(*q);
  EXPECT_FALSE(q->ReadUntil(Context(), SteadyClock::now() + 20ms).has_value());
  b2.Send(std::string("{}\0", 3));
  EXPECT_EQ(ReadText(*q), "{}");
}

// A browser that never ends its message cannot grow the runner's memory
// beyond the bound: the link breaks once the message is longer.
TEST(DevToolsPipeTest, AMessageOverTheLimitBreaksTheLink) {
  auto p = DevToolsPipe::Open(1024).value();
  FakeBrowser b(*p);
  std::string exact(1024, 'x');
  b.Send(exact + std::string(1, '\0'));
  EXPECT_EQ(ReadText(*p), exact);
  auto reading = std::async(std::launch::async, [&] { return ReadText(*p); });
  // Written in pieces, as a browser would, and never ended.
  for (int i = 0; i < 3; ++i) b.Send(std::string(512, 'y'));
  EXPECT_EQ(reading.get(), "ERROR: DevTools message larger than the read limit of 1024 bytes");
  EXPECT_EQ(ReadText(*p), "ERROR: DevTools message larger than the read limit of 1024 bytes");
  EXPECT_FALSE(p->Write(Context(), net::MessageKind::kText, "{}"));
}

TEST(DevToolsPipeTest, WritesAreWholeAndCloseWakesEveryone) {
  auto p = DevToolsPipe::Open().value();
  FakeBrowser b(*p);
  ASSERT_TRUE(p->Write(Context(), net::MessageKind::kText, "{\"id\":1}"));
  EXPECT_EQ(b.Command(), "{\"id\":1}");
  auto nul = p->Write(Context(), net::MessageKind::kText, std::string("{\"a\":\"\0\"}", 9));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "a DevTools message must not hold a NUL byte");

  // A writer the browser does not read waits until its context ends; half
  // a message went out, so the link is broken for good.
  std::string big(8 << 20, 'z');
  Context ctx = Context().child();
  auto stuck = std::async(std::launch::async, [&] { return p->Write(ctx, net::MessageKind::kText, big); });
  ASSERT_TRUE(testing::Eventually([&] {
    int queued = 0;
    return ::ioctl(b.commands, FIONREAD, &queued) == 0 && queued > 0;
  }));
  ctx.cancel();
  auto w = stuck.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "context canceled");
  const std::string cut = "DevTools pipe broken: a command was cut off (context canceled)";
  auto again = p->Write(Context(), net::MessageKind::kText, "{}");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), cut);
  EXPECT_EQ(ReadText(*p), "ERROR: " + cut);
  ASSERT_TRUE(p->Close(1000, ""));
  // The browser sees the end of its command stream (after the torn piece).
  EXPECT_EQ(b.Command(), "<end>");

  // Close wakes a reader and a writer that wait, and ends the command stream.
  auto q = DevToolsPipe::Open().value();
  FakeBrowser b2(*q);
  auto reading = std::async(std::launch::async, [&] { return ReadText(*q); });
  auto writing = std::async(std::launch::async, [&] { return q->Write(Context(), net::MessageKind::kText, big); });
  ASSERT_TRUE(q->Close(1000, ""));
  EXPECT_EQ(reading.get(), "ERROR: DevTools pipe closed");
  auto wr = writing.get();
  ASSERT_FALSE(wr);
  EXPECT_EQ(wr.error().message(), "DevTools pipe closed");
  EXPECT_EQ(b2.Command(), "<end>");
}

// The DevTools client over the pipe: a command and its reply, an event,
// and a browser that ends makes every waiting call fail and the client dead.
TEST(DevToolsPipeTest, TheClientOverThePipe) {
  auto p = DevToolsPipe::Open().value();
  FakeBrowser b(*p);
  auto c = CDPClient::Wrap(Context(), p, log::Logger()).value();
  std::promise<std::string> event;
  c->SetEventHandler([&](const std::string& raw) { event.set_value(raw); });
  auto call = std::async(std::launch::async, [&] { return c->Send(Context(), "Target.getTargets", nullptr, ""); });
  EXPECT_EQ(b.Command(), R"({"id":1,"method":"Target.getTargets"})");
  b.Send(std::string(R"({"method":"Target.targetCreated","params":{}})") + '\0' + R"({"id":1,"result":{"a":1}})" + '\0');
  auto r = call.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, R"({"a":1})");
  EXPECT_EQ(event.get_future().get(), R"({"method":"Target.targetCreated","params":{}})");

  auto waiting = std::async(std::launch::async, [&] { return c->Send(Context(), "Page.enable", nullptr, "S"); });
  EXPECT_EQ(b.Command(), R"({"id":2,"method":"Page.enable","sessionId":"S"})");
  b.EndAnswers();
  auto w = waiting.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "CDP connection closed while waiting for Page.enable");
  EXPECT_TRUE(c->IsDead());
  c->Close();  // joins the reader, which has ended by itself
}

}  // namespace
}  // namespace ferrow::browser
