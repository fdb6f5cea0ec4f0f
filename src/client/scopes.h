#pragma once
// One long-lived, cancellable context per mission. A scope outlives
// connections and single tool calls; it ends on STOP (replaced by a fresh
// one), on eviction when idle for more than an hour at another mission's
// request, or when the client closes.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/process_cage.h"

namespace ferrow::client {

inline constexpr std::chrono::hours kScopeIdleLimit{1};

class missionScopes {
 public:
  // Steady time: an idle limit must not jump with the wall clock.
  using TimePoint = SteadyClock::time_point;
  using NowFn = std::function<TimePoint()>;
  using Release = std::function<void()>;

  explicit missionScopes(NowFn now = [] { return SteadyClock::now(); })
      : sh_(std::make_shared<Shared>(std::move(now))) {}

  struct Acquired {
    Context ctx;
    std::function<Release()> track;
    Release release;
    std::shared_ptr<ProcessCage> cage;  // null when the mission has none
  };
  Acquired acquire(const std::string& id);
  // acquire for a tool call, which holds the scope until its release: none
  // while `limit` calls of the mission hold it already (the mission's share
  // of the client's tasks).
  std::optional<Acquired> acquireCall(const std::string& id, size_t limit);
  bool cancel(const std::string& id);
  void closeAll();
  size_t size() const;
  bool has(const std::string& id) const;

 private:
  struct missionScope {
    Context ctx;
    int64_t busy = 0;
    size_t calls = 0;  // tool calls holding the scope (acquireCall)
    TimePoint lastUsed;
    // The processes the mission's commands started: they end with the
    // scope, also those that left their process group.
    std::shared_ptr<ProcessCage> cage;
    void end() {
      ctx.cancel();
      if (cage) cage->Kill();
    }
  };
  // What releases and `track` functions use: they share it, so one called
  // after the table is gone (a background waiter ending late) still finds
  // its lock and clock.
  struct Shared {
    explicit Shared(NowFn n) : now(std::move(n)) {}
    std::mutex mu;
    NowFn now;
  };
  std::shared_ptr<missionScope> newScope() const;
  void evictIdleLocked(const std::string& keep);
  // Who holds a scope: a tool call is also counted in `calls`.
  enum class Holder { kWork, kCall };
  Acquired acquireLocked(const std::string& id, Holder holder);
  static Release beginLocked(const std::shared_ptr<Shared>& sh, const std::shared_ptr<missionScope>& s, Holder holder);

  std::shared_ptr<Shared> sh_;
  std::map<std::string, std::shared_ptr<missionScope>> scopes_;
};

}  // namespace ferrow::client
