/*
 * Follows the browser's targets and sessions from its Target events: HandleEvent and
 * HandleParsedEvent update a map of targets by id and a map of session id to owning target and
 * context under an exclusive lock. The readers take a shared lock and return copies. Start asks
 * the browser to discover targets and auto-attach, so that these events arrive at all.
 */
#include "browser/targets.h"

#include <mutex>

namespace ferrow::browser {

using log::F;

// sessionId and browserContextId are left out when empty.
ordered_json ToJSON(const TargetInfo& t) {
  ordered_json o;
  o["targetId"] = t.TargetID;
  o["type"] = t.Type;
  o["title"] = t.Title;
  o["url"] = t.URL;
  o["attached"] = t.Attached;
  if (!t.SessionID.empty()) o["sessionId"] = t.SessionID;
  if (!t.BrowserContextID.empty()) o["browserContextId"] = t.BrowserContextID;
  return o;
}

// Missing or non-string fields become empty strings; attached is true only for a JSON true.
std::optional<TargetInfo> TargetInfoFromJSON(const json& v) {
  if (!v.is_object()) return std::nullopt;
  TargetInfo t;
  t.TargetID = StringField(v, "targetId");
  t.Type = StringField(v, "type");
  t.Title = StringField(v, "title");
  t.URL = StringField(v, "url");
  const json* a = jsonx::Find(v, "attached");
  t.Attached = a != nullptr && a->is_boolean() && a->get<bool>();
  t.SessionID = StringField(v, "sessionId");
  t.BrowserContextID = StringField(v, "browserContextId");
  return t;
}

Status TargetTracker::Start(const Context& ctx) {
  // Both are sent with an empty session, to the browser itself. Discovery is turned on first, and
  // the first failure stops Start. flatten lets attached sessions be addressed by session id.
  if (auto r = cdp_->Send(ctx, "Target.setDiscoverTargets", json{{"discover", true}}, ""); !r) return Fail(r.error());
  json aa{{"autoAttach", true}, {"flatten", true}, {"waitForDebuggerOnStart", false}};
  if (auto r = cdp_->Send(ctx, "Target.setAutoAttach", aa, ""); !r) return Fail(r.error());
  logger_.info("Target discovery started");
  return {};
}

// False for a message that does not parse to an object, or for one this tracker does not handle.
bool TargetTracker::HandleEvent(const std::string& raw) {
  auto ev = ParseMessage(raw);
  if (!ev || !ev->is_object()) return false;
  return HandleParsedEvent(*ev);
}

bool TargetTracker::HandleParsedEvent(const json& ev) {
  std::string method = StringField(ev, "method");
  const json* p = jsonx::Find(ev, "params");
  bool paramsOK = p != nullptr && p->is_object();
  static const json kEmpty = json::object();
  const json& params = paramsOK ? *p : kEmpty;

  if (method == "Target.targetCreated") {
    auto ti = TargetInfoFromJSON(params.value("targetInfo", json()));
    // A malformed event of a known kind counts as handled but changes nothing.
    if (!paramsOK || !ti) return true;
    {
      std::unique_lock lk(mu_);
      targets_[ti->TargetID] = *ti;
    }
    logger_.info("Target created", {F("id", ti->TargetID), F("type", ti->Type), F("url", ti->URL),
                                    F("browser_context_id", ti->BrowserContextID)});
    return true;
  }
  if (method == "Target.targetDestroyed") {
    if (!paramsOK) return true;
    std::string id = StringField(params, "targetId");
    {
      std::unique_lock lk(mu_);
      targets_.erase(id);
      // Every session of the destroyed target goes with it.
      std::erase_if(sessions_, [&](const auto& s) { return s.second.target == id; });
    }
    logger_.info("Target destroyed", {F("id", id)});
    return true;
  }
  if (method == "Target.attachedToTarget") {
    auto ti = TargetInfoFromJSON(params.value("targetInfo", json()));
    if (!paramsOK || !ti) return true;
    std::string sid = StringField(params, "sessionId");
    {
      std::unique_lock lk(mu_);
      auto it = targets_.find(ti->TargetID);
      if (it != targets_.end()) {
        // A session already recorded on the target is kept; the new one is still entered in
        // sessions_.
        if (it->second.SessionID.empty()) it->second.SessionID = sid;
        it->second.Attached = true;
      } else {
        TargetInfo t = *ti;
        t.SessionID = sid;
        t.Attached = true;
        targets_[t.TargetID] = t;
      }
      if (!sid.empty()) {
        // The context recorded when the target was created is preferred over the one in this
        // event.
        const std::string& known = targets_[ti->TargetID].BrowserContextID;
        sessions_[sid] = Owner{ti->TargetID, known.empty() ? ti->BrowserContextID : known};
      }
    }
    logger_.info("Attached to target", {F("target_id", ti->TargetID), F("session_id", sid), F("type", ti->Type)});
    return true;
  }
  if (method == "Target.targetInfoChanged") {
    auto ti = TargetInfoFromJSON(params.value("targetInfo", json()));
    if (!paramsOK || !ti) return true;
    {
      std::unique_lock lk(mu_);
      auto it = targets_.find(ti->TargetID);
      if (it != targets_.end()) {
        std::string sid = it->second.SessionID;
        // The event replaces the whole record, Attached included, but the session id is kept.
        it->second = *ti;
        it->second.SessionID = sid;
      }
    }
    logger_.debug("Target info changed", {F("id", ti->TargetID), F("title", ti->Title), F("url", ti->URL)});
    return true;
  }
  if (method == "Target.detachedFromTarget") {
    if (!paramsOK) return true;
    std::string sid = StringField(params, "sessionId");
    {
      std::unique_lock lk(mu_);
      sessions_.erase(sid);
      // Only the first target holding this session is cleared; an empty session id clears none.
      for (auto& [id, t] : targets_) {
        if (!sid.empty() && t.SessionID == sid) {
          t.SessionID.clear();
          t.Attached = false;
          break;
        }
      }
    }
    logger_.info("Detached from target", {F("session_id", sid)});
    return true;
  }
  return false;
}

std::vector<TargetInfo> TargetTracker::List() const {
  std::shared_lock lk(mu_);
  std::vector<TargetInfo> out;
  out.reserve(targets_.size());
  for (const auto& [id, t] : targets_) out.push_back(t);
  return out;
}

// A linear scan over the targets; an empty id never matches.
std::string TargetTracker::TargetForSession(const std::string& session_id) const {
  if (session_id.empty()) return "";
  std::shared_lock lk(mu_);
  for (const auto& [id, t] : targets_) {
    if (t.SessionID == session_id) return id;
  }
  return "";
}

std::optional<TargetInfo> TargetTracker::Find(const std::string& target_id) const {
  std::shared_lock lk(mu_);
  auto it = targets_.find(target_id);
  if (it == targets_.end()) return std::nullopt;
  return it->second;
}

std::optional<TargetTracker::Owner> TargetTracker::SessionOwner(const std::string& session_id) const {
  std::shared_lock lk(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

// The flag is false for an unknown or detached target. An attached target may still give an empty
// session id.
std::pair<std::string, bool> TargetTracker::GetSessionForTarget(const std::string& target_id) const {
  std::shared_lock lk(mu_);
  auto it = targets_.find(target_id);
  if (it == targets_.end() || !it->second.Attached) return {"", false};
  return {it->second.SessionID, true};
}

std::shared_ptr<TargetTracker> NewTargetTracker(std::shared_ptr<CDPClient> cdp, log::Logger logger) {
  return std::make_shared<TargetTracker>(std::move(cdp), std::move(logger));
}

}  // namespace ferrow::browser
