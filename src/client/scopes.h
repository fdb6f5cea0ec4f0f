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
#include <string>

#include "base/context.h"

namespace ferrow::client {

inline constexpr std::chrono::hours kScopeIdleLimit{1};

class missionScopes {
 public:
  // Steady time: an idle limit must not jump with the wall clock.
  using TimePoint = SteadyClock::time_point;
  using NowFn = std::function<TimePoint()>;
  using Release = std::function<void()>;

  explicit missionScopes(NowFn now = [] { return SteadyClock::now(); }) : now_(std::move(now)) {}

  struct Acquired {
    Context ctx;
    std::function<Release()> track;
    Release release;
  };
  Acquired acquire(const std::string& id);
  bool cancel(const std::string& id);
  void closeAll();
  size_t size() const;
  bool has(const std::string& id) const;

 private:
  struct missionScope {
    Context ctx;
    int64_t busy = 0;
    TimePoint lastUsed;
  };
  std::shared_ptr<missionScope> newScope() const;
  void evictIdleLocked(const std::string& keep);
  Release beginLocked(const std::shared_ptr<missionScope>& s);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<missionScope>> scopes_;
  NowFn now_;
};

}  // namespace ferrow::client
