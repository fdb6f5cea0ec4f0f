#include "client/scopes.h"

#include <atomic>

namespace ferrow::client {

std::shared_ptr<missionScopes::missionScope> missionScopes::newScope() const {
  auto s = std::make_shared<missionScope>();
  s->ctx = Context::Background().child();
  s->lastUsed = now_();
  s->cage = ProcessCages::Get().New();
  return s;
}

missionScopes::Release missionScopes::beginLocked(const std::shared_ptr<missionScope>& s) {
  ++s->busy;
  auto once = std::make_shared<std::atomic<bool>>(false);
  // The release refers to the scope object, never to the table entry, so it
  // stays harmless after the scope was replaced or evicted.
  return [this, s, once] {
    if (once->exchange(true)) return;
    std::lock_guard<std::mutex> lk(mu_);
    --s->busy;
    s->lastUsed = now_();
  };
}

void missionScopes::evictIdleLocked(const std::string& keep) {
  auto now = now_();
  for (auto it = scopes_.begin(); it != scopes_.end();) {
    auto& s = it->second;
    if (it->first != keep && s->busy == 0 && now - s->lastUsed > kScopeIdleLimit) {
      s->end();
      it = scopes_.erase(it);
    } else {
      ++it;
    }
  }
}

missionScopes::Acquired missionScopes::acquire(const std::string& id) {
  std::lock_guard<std::mutex> lk(mu_);
  evictIdleLocked(id);
  auto& slot = scopes_[id];
  if (!slot) slot = newScope();
  std::shared_ptr<missionScope> s = slot;
  Acquired a;
  a.ctx = s->ctx;
  a.release = beginLocked(s);
  a.cage = s->cage;
  a.track = [this, s]() -> Release {
    std::lock_guard<std::mutex> lk2(mu_);
    return beginLocked(s);
  };
  return a;
}

bool missionScopes::cancel(const std::string& id) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = scopes_.find(id);
  bool existed = it != scopes_.end();
  if (existed) it->second->end();
  scopes_[id] = newScope();
  return existed;
}

void missionScopes::closeAll() {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& [id, s] : scopes_) s->end();
  scopes_.clear();
}

size_t missionScopes::size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return scopes_.size();
}

bool missionScopes::has(const std::string& id) const {
  std::lock_guard<std::mutex> lk(mu_);
  return scopes_.count(id) != 0;
}

}  // namespace ferrow::client
