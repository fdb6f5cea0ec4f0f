// The libcurl client: a request ends at once when its context ends, even
// while the peer says nothing; only http and https are spoken.
#include "base/http.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/http_store.h"
#include "support/loopback.h"

namespace ferrow::http {
namespace {

// A listener that never accepts: connections complete in the kernel and
// then hear nothing.
struct SilentListener {
  int fd = -1;
  int port = 0;
  SilentListener() {
    const testing::LoopbackListener l = testing::ListenLoopback(8);
    fd = l.fd;
    port = l.port;
  }
  ~SilentListener() { ::close(fd); }
};

TEST(HttpClient, CancelEndsAWaitingRequestAtOnce) {
  SilentListener l;
  Client c;
  Context ctx = Context().child();
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.cancel();
  });
  Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(l.port) + "/mcp";
  req.body = "{}";
  auto t0 = SteadyClock::now();
  auto r = c.Do(ctx, req);
  stop.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kCanceled)) << r.error().message();
  EXPECT_LT(SteadyClock::now() - t0, std::chrono::milliseconds(800));
}

TEST(HttpClient, TimeLimitAndProtocols) {
  SilentListener l;
  Client c;
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(l.port) + "/";
  req.timeout = std::chrono::milliseconds(150);
  auto r = c.Do(Context(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kTimeout)) << r.error().message();

  req.url = "file:///etc/passwd";
  auto f = c.Do(Context(), req);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is(ErrorKind::kClosed)) << f.error().message();
}

// A request that must stay encrypted refuses a redirect to plain http; the
// same redirect is followed otherwise.
TEST(HttpClient, RedirectsCanBeHeldToHttps) {
  testing::HttpStore store;
  store.Set("/moved", {302, "", testing::StoreAnswer::Cut::kNone, 0, "", store.base() + "/here"});
  store.Set("/here", {200, "arrived"});
  Client c;
  Request req;
  req.url = store.base() + "/moved";
  auto followed = c.Do(Context(), req);
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->body, "arrived");

  req.redirect_https_only = true;
  auto held = c.Do(Context(), req);
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().is(ErrorKind::kClosed)) << held.error().message();
  EXPECT_EQ(store.Requests("/here"), 1);
}

}  // namespace
}  // namespace ferrow::http
