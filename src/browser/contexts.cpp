// Mission browser contexts: per mission an isolated context with one blank
// tab, that tab's session and target.
#include "browser/manager.h"

namespace ferrow::browser {

using log::F;

Result<std::string> Manager::GetOrCreateContext(const std::string& mission_id) {
  if (std::string id = GetContextID(mission_id); !id.empty()) return id;
  // Creations are serialised among themselves but not under contextMu_: the
  // event thread reads the maps for every event and must never wait for a
  // creation (the new tab's own attachment arrives meanwhile).
  std::lock_guard create(createMu_);
  if (std::string id = GetContextID(mission_id); !id.empty()) return id;
  auto c = getCDP();
  if (!c) return Failf("browser not connected");
  Context ctx = run_.with_timeout(t_.contextCreate);
  ScopedCancel end(ctx);

  auto r = c->Send(ctx, "Target.createBrowserContext", json{{"disposeOnDetach", false}}, "");
  if (!r) return Fail(Wrap(r.error(), "Target.createBrowserContext failed"));
  std::string contextID;
  if (auto parsed = ParseMessage(*r); parsed && parsed->is_object()) {
    if (const std::string* s = jsonx::FindString(*parsed, "browserContextId")) contextID = *s;
  }
  if (contextID.empty()) return Failf("invalid createBrowserContext response: {}", *r);
  if (launched()) setDownloadBehavior(ctx, *c, contextID, mission_id);

  std::string session, target;
  auto t = c->Send(ctx, "Target.createTarget", json{{"browserContextId", contextID}, {"url", "about:blank"}}, "");
  if (!t && closing(*c)) {
    logger_.debug("Failed to create initial tab for mission context", {F("mission_id", mission_id), F("error", t.error())});
  } else if (!t) {
    logger_.warn("Failed to create initial tab for mission context", {F("mission_id", mission_id), F("error", t.error())});
  } else if (auto parsed = ParseMessage(*t); parsed && parsed->is_object()) {
    const std::string* tid = jsonx::FindString(*parsed, "targetId");
    if (tid != nullptr && !tid->empty()) {
      // The browser's automatic attachment of the new tab reaches the
      // tracker on its own time (late on a loaded machine): without its
      // session the mission would have no tab at all, so it is waited for
      // within the creation's deadline.
      for (;;) {
        bool ended = ctx.wait_for(t_.attachSettle);
        auto tracker = Targets();
        auto [sid, ok] = tracker ? tracker->GetSessionForTarget(*tid) : std::pair<std::string, bool>();
        if (ok && !sid.empty()) {
          session = sid;
          target = *tid;
        }
        if (!session.empty() || ended) break;
      }
    }
  }
  {
    std::lock_guard lk(contextMu_);
    if (!session.empty()) {
      missionSessions_[mission_id] = session;
      missionTargets_[mission_id] = target;
    }
    missionContexts_[mission_id] = contextID;
  }
  logger_.info("Created browser context for mission", {F("mission_id", mission_id), F("browser_context_id", contextID),
                                                       F("active_session", session), F("active_target", target)});
  return contextID;
}

std::string Manager::GetContextID(const std::string& mission_id) const {
  std::lock_guard lk(contextMu_);
  auto it = missionContexts_.find(mission_id);
  return it == missionContexts_.end() ? std::string() : it->second;
}

std::vector<TargetInfo> Manager::TargetsForContext(const std::string& context_id) const {
  std::vector<TargetInfo> out;
  auto t = Targets();
  if (!t) return out;
  for (auto& ti : t->List()) {
    if (ti.BrowserContextID == context_id) out.push_back(std::move(ti));
  }
  return out;
}

std::string Manager::GetMissionSessionID(const std::string& mission_id) const { return ownTab(mission_id).first; }

void Manager::SetMissionSessionID(const std::string& mission_id, const std::string& session_id,
                                  const std::string& target_id) {
  std::string target = resolveTargetID(session_id);
  if (target.empty()) target = target_id;
  std::lock_guard lk(contextMu_);
  missionSessions_[mission_id] = session_id;
  if (!target.empty()) missionTargets_[mission_id] = target;
}

std::string Manager::GetMissionTargetID(const std::string& mission_id) const { return ownTab(mission_id).second; }

std::string Manager::MissionForSession(const std::string& session_id) const {
  if (session_id.empty()) return "";
  std::lock_guard lk(contextMu_);
  for (const auto& [mission, sid] : missionSessions_) {
    if (sid == session_id) return mission;
  }
  // Any session of a tab in a mission's context (a second attach to it
  // included).
  auto t = Targets();
  auto owner = t ? t->SessionOwner(session_id) : std::nullopt;
  if (!owner || owner->context.empty()) return "";
  for (const auto& [mission, ctx] : missionContexts_) {
    if (ctx == owner->context) return mission;
  }
  return "";
}

}  // namespace ferrow::browser
