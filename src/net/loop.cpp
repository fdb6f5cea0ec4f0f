#include "net/loop.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <thread>

#include "base/thread.h"
#include "net/asio.h"

namespace ferrow::net {

namespace asio = boost::asio;

struct Loop::Impl {
  // One thread runs the context, so the context itself serialises every
  // handler: no strand is needed per connection.
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>(1);
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(*ioc);
  std::thread thread;
};

Loop::Loop() : impl_(std::make_unique<Impl>()) {}

Loop::~Loop() {
  impl_->work.reset();
  impl_->ioc->stop();
  if (std::this_thread::get_id() == impl_->thread.get_id()) {
    // The last holder let go from a handler on the loop itself: the running
    // context cannot be destroyed under its own feet, so it is left to the
    // end of the process.
    impl_->thread.detach();
    (void)impl_->ioc.release();
    return;
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::shared_ptr<Loop>> Loop::Shared() {
  // OpenSSL's base first: its clean-up at exit then runs after the loop's
  // thread has been joined, so the thread's own OpenSSL state is still
  // released. Only the base: the TLS library proper (configuration,
  // providers, error texts; about 2 MiB resident) is set up by the first
  // wss:// dial (websocket.cpp), and a runner on a plain link never pays it.
  // (A call with no option at all returns before doing anything; the fork
  // handlers are the cheapest option that gets the base and its clean-up
  // registered.)
  static const bool crypto_ready = OPENSSL_init_crypto(OPENSSL_INIT_ATFORK, nullptr) == 1;
  (void)crypto_ready;
  static std::mutex mu;
  static std::shared_ptr<Loop> loop;
  std::lock_guard<std::mutex> lk(mu);
  if (!loop) {
    std::shared_ptr<Loop> made(new Loop());
    auto t = StartThread([ioc = made->impl_->ioc.get()] {
      ioc->run();
      OPENSSL_thread_stop();
    });
    // Not kept: the next caller tries again.
    if (!t) return Fail(Wrap(t.error(), "network loop"));
    made->impl_->thread = std::move(*t);
    loop = std::move(made);
  }
  return loop;
}

void Loop::Post(std::function<void()> fn) { asio::post(*impl_->ioc, std::move(fn)); }

bool Loop::OnLoop() const { return std::this_thread::get_id() == impl_->thread.get_id(); }

asio::io_context& IoContext(Loop& loop) { return *loop.impl().ioc; }

}  // namespace ferrow::net
