#pragma once
// Context: the one cancellation type, passed explicitly to every blocking call.
//
// A Context is an immutable handle. Deriving (`child`, `with_deadline`,
// `with_timeout`, `with_value`) returns a new handle that keeps its parent
// alive. Cancelling a scope cancels every scope derived from it; a child never
// outlives the cancellation of an enclosing scope. Values sit under keys that
// carry a type tag and a name, so two packages' keys never collide.
//
// Cancellation is inherently racy: code that requested a cancel must be
// prepared to receive results afterwards.
//
// Thread-safety: every operation is safe from any thread.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrow {

using SteadyClock = std::chrono::steady_clock;

namespace detail {
struct CancelNode;
struct ValueNode;
}  // namespace detail

// Identifies a context value: the tag names the key's type (any unique
// address, usually a static of the package that owns the key).
struct ValueKey {
  const void* tag;
  std::string_view name;
  bool operator==(const ValueKey& o) const { return tag == o.tag && name == o.name; }
};

// Unregisters an `on_cancel` callback when destroyed or reset. When the
// callback is running on another thread at that moment, `reset` waits for it
// to return, so after `reset` the callback never runs and no longer touches
// what it captured: an owner may capture `this` as long as the registration
// ends before the owner does. Reset from inside the callback itself does not
// wait (it would wait for itself).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<detail::CancelNode> node, uint64_t id) : node_(std::move(node)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { reset(); }
  void reset();

 private:
  std::weak_ptr<detail::CancelNode> node_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  Context() = default;
  static Context Background() { return Context(); }

  // A new cancel scope below this one.
  Context child() const;
  // A new cancel scope that ends by itself at `deadline` (or earlier with its parent).
  Context with_deadline(SteadyClock::time_point deadline) const;
  Context with_timeout(SteadyClock::duration d) const;
  Context with_value(ValueKey key, std::any value) const;

  // The value stored under `key` by the nearest `with_value`, or null.
  const std::any* value(ValueKey key) const;
  template <class T>
  const T* value_as(ValueKey key) const {
    const std::any* v = value(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  // Cancels this handle's own scope (and everything below it). On the
  // background context it does nothing.
  void cancel() const;
  bool done() const;
  // "context canceled" or "context deadline exceeded" once done; an empty
  // error before.
  Error err() const;
  // Waits until done or until `d` has passed; returns done().
  bool wait_for(SteadyClock::duration d) const;
  void wait() const;
  std::optional<SteadyClock::time_point> deadline() const;

  // Runs `cb` once when this context is cancelled (at once, on this thread,
  // when it already is).
  //
  // The contract of a callback:
  //  - it runs on the thread that cancels, which may hold locks of its own
  //    (the mission scopes' lock, a deadline timer, another callback's
  //    caller): it never blocks, never waits for another thread, and takes at
  //    most short leaf locks (to set a flag and notify a condition variable,
  //    to signal a process);
  //  - it never calls back into the mission scopes or into the code that
  //    cancels (no acquire, no cancel of an enclosing scope, no reset of
  //    another registration);
  //  - it captures only what outlives its registration: ending the
  //    registration (destroying or resetting it) waits for a run in progress,
  //    so an owner ends the registration before it ends itself.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> cb) const;

  static Error Canceled();
  static Error DeadlineExceeded();

 private:
  std::shared_ptr<detail::CancelNode> node_;
  std::shared_ptr<const detail::ValueNode> values_;
};

// A cancel scope that cancels itself when it goes out of scope.
class ScopedCancel {
 public:
  explicit ScopedCancel(Context ctx) : ctx_(std::move(ctx)) {}
  ~ScopedCancel() { ctx_.cancel(); }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
};

// Deadlines waiting in the timer (for tests: ended scopes leave none).
size_t PendingDeadlinesForTest();

}  // namespace ferrow
