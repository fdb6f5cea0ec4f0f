#include "client/scopes.h"

#include <atomic>

namespace ferrow::client {

std::shared_ptr<missionScopes::missionScope> missionScopes::newScope() const {
  auto s = std::make_shared<missionScope>();
  s->ctx = Context::Background().child();
  s->lastUsed = sh_->now();
  s->cage = ProcessCages::Get().New();
  return s;
}

missionScopes::Release missionScopes::beginLocked(const std::shared_ptr<Shared>& sh,
                                                  const std::shared_ptr<missionScope>& s, Holder holder) {
  const bool call = holder == Holder::kCall;
  ++s->busy;
  if (call) ++s->calls;
  auto once = std::make_shared<std::atomic<bool>>(false);
  // The release refers to the scope object, never to the table entry, so it
  // stays harmless after the scope was replaced or evicted, or the table
  // itself destroyed.
  return [sh, s, once, call] {
    if (once->exchange(true)) return;
    std::lock_guard<std::mutex> lk(sh->mu);
    --s->busy;
    if (call) --s->calls;
    s->lastUsed = sh->now();
  };
}

void missionScopes::evictIdleLocked(const std::string& keep) {
  auto now = sh_->now();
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
  std::lock_guard<std::mutex> lk(sh_->mu);
  return acquireLocked(id, Holder::kWork);
}

std::optional<missionScopes::Acquired> missionScopes::acquireCall(const std::string& id, size_t limit) {
  std::lock_guard<std::mutex> lk(sh_->mu);
  if (auto it = scopes_.find(id); it != scopes_.end() && it->second->calls >= limit) return std::nullopt;
  return acquireLocked(id, Holder::kCall);
}

missionScopes::Acquired missionScopes::acquireLocked(const std::string& id, Holder holder) {
  evictIdleLocked(id);
  auto& slot = scopes_[id];
  if (!slot) slot = newScope();
  std::shared_ptr<missionScope> s = slot;
  Acquired a;
  a.ctx = s->ctx;
  a.release = beginLocked(sh_, s, holder);
  a.cage = s->cage;
  a.track = [sh = sh_, s]() -> Release {
    std::lock_guard<std::mutex> lk2(sh->mu);
    return beginLocked(sh, s, Holder::kWork);
  };
  return a;
}

bool missionScopes::cancel(const std::string& id) {
  std::lock_guard<std::mutex> lk(sh_->mu);
  auto it = scopes_.find(id);
  bool existed = it != scopes_.end();
  if (existed) it->second->end();
  scopes_[id] = newScope();
  return existed;
}

void missionScopes::closeAll() {
  std::lock_guard<std::mutex> lk(sh_->mu);
  for (auto& [id, s] : scopes_) s->end();
  scopes_.clear();
}

size_t missionScopes::size() const {
  std::lock_guard<std::mutex> lk(sh_->mu);
  return scopes_.size();
}

bool missionScopes::has(const std::string& id) const {
  std::lock_guard<std::mutex> lk(sh_->mu);
  return scopes_.count(id) != 0;
}

}  // namespace ferrow::client
