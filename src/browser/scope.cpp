// A mission's reach in the shared browser: a request that names a mission
// acts only on the targets, sessions and browser context of that mission,
// sees only them listed, and may not end or crash what every mission
// shares (what its pages may load is url_policy.h's); the browser's events
// are told to the mission they belong to.
#include "base/gotext.h"
#include "browser/manager.h"
#include "browser/url_policy.h"

namespace ferrow::browser {

using log::F;

namespace {

constexpr std::string_view kSendMessage = "Target.sendMessageToTarget";
// How deep messages inside messages are looked into; a deeper one is refused.
constexpr int kMaxInnerMessages = 8;
// Downloads whose events are told to their mission, beyond which the
// oldest is forgotten (its later events go untold).
constexpr size_t kMaxDownloadOwners = 4 * kMaxTrackedDownloads;

// Commands that end, crash or reach past the browser context of every
// mission, or change how the runner itself follows the browser.
constexpr std::string_view kBrowserWide[] = {
    "Browser.close",
    "Browser.crash",
    "Browser.crashGpuProcess",
    "Browser.executeBrowserCommand",
    "Browser.getBrowserCommandLine",
    "Browser.setDockTile",
    "Target.attachToBrowserTarget",
    "Target.createBrowserContext",
    "Target.disposeBrowserContext",
    "Target.exposeDevToolsProtocol",
    "Target.openDevTools",
    "Target.setDiscoverTargets",
    "Target.setRemoteLocations",
};

// Commands that act on the default context unless they name one: for a
// mission they name its own.
constexpr std::string_view kContextDefaulted[] = {
    "Target.createTarget",     "Browser.grantPermissions", "Browser.setPermission", "Browser.resetPermissions",
    "Browser.cancelDownload",  "Storage.getCookies",       "Storage.setCookies",    "Storage.clearCookies",
};

// Lists of the whole browser, which a mission gets filtered.
bool Filtered(std::string_view method) { return method == "Target.getTargets" || method == "Target.getBrowserContexts"; }

template <size_t N>
bool In(const std::string_view (&set)[N], std::string_view m) {
  for (auto s : set) {
    if (s == m) return true;
  }
  return false;
}

}  // namespace

Result<bool> Manager::ConfineMissionCommand(const std::string& mission_id, CDPClient::Command& cmd) {
  // A mission's page loads no file and none of the browser's own pages.
  if (!mission_id.empty()) {
    if (auto st = CheckMissionCommand(cmd.method, cmd.params); !st) return Fail(st.error());
  }
  auto downloads = confineDownloads(mission_id, cmd);
  if (!downloads || mission_id.empty()) return downloads;
  if (auto st = confineScope(mission_id, cmd, 0); !st) return Fail(st.error());
  return *downloads;
}

Status Manager::confineScope(const std::string& mission, CDPClient::Command& cmd, int depth) const {
  auto refuse = [&](const std::string& why) { return Failf("{} refused: {}", cmd.method, why); };
  std::string context = GetContextID(mission);
  if (context.empty()) return refuse(fmt::format("mission {} has no browser context", mission));
  auto tracker = Targets();
  auto ownsTarget = [&](const std::string& id) {
    auto t = tracker ? tracker->Find(id) : std::nullopt;
    return t && t->BrowserContextID == context;
  };
  auto ownsSession = [&](const std::string& sid) {
    auto o = tracker ? tracker->SessionOwner(sid) : std::nullopt;
    return o && o->context == context;
  };

  if (In(kBrowserWide, cmd.method)) return refuse("it acts on the whole browser, which every mission shares");
  if (!cmd.session.empty() && !ownsSession(cmd.session)) {
    return refuse(fmt::format("session {} is not one of mission {}", cmd.session, mission));
  }
  if (cmd.session.empty()) {
    // Without a session the browser itself answers, or the manager picks
    // the browser-wide active tab, which is no mission's.
    if (!isBrowserLevelMethod(cmd.method)) {
      return refuse(fmt::format("mission {} has no tab of its own; open one with Target.createTarget", mission));
    }
    if (cmd.method == "Target.setAutoAttach") return refuse("it acts on the whole browser, which every mission shares");
  }
  if (depth > 0 && Filtered(cmd.method)) return refuse("a mission's list is answered only to the command itself");

  if (!cmd.params.is_null() && !cmd.params.is_object()) return {};  // the browser refuses it as it is
  if (In(kContextDefaulted, cmd.method)) {
    if (cmd.params.is_null()) cmd.params = json::object();
    if (!cmd.params.contains("browserContextId")) cmd.params["browserContextId"] = context;
  }
  if (cmd.params.is_null()) return {};
  json& params = cmd.params;
  for (const char* key : {"targetId", "sessionId", "browserContextId"}) {
    const json* v = jsonx::Find(params, key);
    if (v == nullptr) continue;
    std::string id = v->is_string() ? v->get<std::string>() : v->dump();
    bool own = v->is_string() && (key == std::string_view("targetId")    ? ownsTarget(id)
                                  : key == std::string_view("sessionId") ? ownsSession(id)
                                                                         : id == context);
    if (!own) return refuse(fmt::format("{} {} is not of mission {}", key, gotext::Quote(id), mission));
  }
  if (cmd.method == kSendMessage) {
    // The message inside goes to a session of the mission's (checked above)
    // and is held to the same rules.
    const json* inner = jsonx::Find(params, "message");
    if (inner == nullptr || !inner->is_string()) return {};
    auto m = ParseMessage(inner->get_ref<const std::string&>());
    if (!m || !m->is_object()) return {};  // the browser refuses it as it is
    if (depth + 1 >= kMaxInnerMessages) return refuse("messages inside messages nest too deep");
    CDPClient::Command in{StringField(*m, "method"), m->value("params", json()),
                          StringField(params, "sessionId").empty() ? StringField(params, "targetId")
                                                                   : StringField(params, "sessionId")};
    if (auto st = confineScope(mission, in, depth + 1); !st) return Fail(Wrap(st.error(), cmd.method + " refused"));
    if (!in.params.is_null()) (*m)["params"] = std::move(in.params);
    params["message"] = jsonx::Marshal(*m);
  }
  return {};
}

std::string Manager::FilterMissionResult(const std::string& mission_id, std::string_view method,
                                         const std::string& result) const {
  if (mission_id.empty() || !Filtered(method)) return result;
  std::string context = GetContextID(mission_id);
  auto parsed = ParseMessage(result);
  if (!parsed || !parsed->is_object()) return result;
  for (const char* key : {"targetInfos", "browserContextIds"}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_array()) continue;
    json* list = &*it;
    json kept = json::array();
    for (auto& item : *list) {
      const json& ctx = item.is_object() ? item.value("browserContextId", json()) : item;
      if (ctx.is_string() && ctx.get_ref<const std::string&>() == context) kept.push_back(std::move(item));
    }
    *list = std::move(kept);
  }
  return jsonx::Marshal(*parsed);
}

Status Manager::CheckMissionTarget(const std::string& mission_id, const std::string& target_id) const {
  if (mission_id.empty()) return {};
  std::string context = GetContextID(mission_id);
  auto tracker = Targets();
  auto t = tracker ? tracker->Find(target_id) : std::nullopt;
  if (context.empty() || !t || t->BrowserContextID != context) {
    return Failf("target {} is not a tab of mission {}", gotext::Quote(target_id), mission_id);
  }
  return {};
}

Result<std::string> Manager::MissionTab(const std::string& mission_id, const std::string& target_id) const {
  if (!target_id.empty()) {
    if (auto st = CheckMissionTarget(mission_id, target_id); !st) return Fail(st.error());
    return target_id;
  }
  return mission_id.empty() ? ActiveTargetID() : GetMissionTargetID(mission_id);
}

std::pair<std::string, std::string> Manager::ownTab(const std::string& mission_id) const {
  std::string context, session, target;
  {
    std::lock_guard lk(contextMu_);
    auto c = missionContexts_.find(mission_id);
    if (c != missionContexts_.end()) context = c->second;
    if (auto s = missionSessions_.find(mission_id); s != missionSessions_.end()) session = s->second;
    if (auto t = missionTargets_.find(mission_id); t != missionTargets_.end()) target = t->second;
  }
  auto tracker = Targets();
  if (context.empty() || !tracker) return {};
  auto owner = session.empty() ? std::nullopt : tracker->SessionOwner(session);
  if (owner && owner->context == context) return {session, owner->target};
  // The recorded session is gone (or there was none): the recorded tab, the
  // active tab when it lies in the mission's context, else a page there.
  if (auto t = target.empty() ? std::nullopt : tracker->Find(target); t && t->BrowserContextID == context) {
    return {t->Attached ? t->SessionID : std::string(), target};
  }
  std::string active = ActiveSessionID();
  if (auto o = active.empty() ? std::nullopt : tracker->SessionOwner(active); o && o->context == context) {
    return {active, o->target};
  }
  for (const auto& t : tracker->List()) {
    if (t.Type == "page" && t.Attached && !t.SessionID.empty() && t.BrowserContextID == context) {
      return {t.SessionID, t.TargetID};
    }
  }
  return {};
}

std::string Manager::eventMission(const json& ev, std::string_view method, const json* params,
                                  const TargetTracker& tracker) {
  std::string sid = StringField(ev, "sessionId");
  if (!sid.empty()) return MissionForSession(sid);
  if (params == nullptr || !params->is_object()) return "";
  // The browser's own events of a mission's target, download or context.
  std::string context;
  if (const json* ti = jsonx::Find(*params, "targetInfo"); ti != nullptr && ti->is_object()) {
    context = StringField(*ti, "browserContextId");
  } else if (std::string s = StringField(*params, "sessionId"); !s.empty()) {
    if (auto o = tracker.SessionOwner(s)) context = o->context;
  } else if (std::string id = StringField(*params, "targetId"); !id.empty()) {
    if (auto t = tracker.Find(id)) context = t->BrowserContextID;
  } else if (method.starts_with("Browser.download")) {
    std::string guid = StringField(*params, "guid");
    std::lock_guard lk(downloadOwnersMu_);
    if (method == "Browser.downloadWillBegin") {
      // A main frame's id is its tab's.
      if (auto t = tracker.Find(StringField(*params, "frameId"))) context = t->BrowserContextID;
      std::string mission = missionOfContext(context);
      if (!mission.empty() && !guid.empty()) {
        if (downloadOwners_.size() >= kMaxDownloadOwners) downloadOwners_.pop_front();
        downloadOwners_.emplace_back(guid, mission);
      }
      return mission;
    }
    for (const auto& [g, mission] : downloadOwners_) {
      if (g == guid) return mission;
    }
    return "";
  } else {
    context = StringField(*params, "browserContextId");
  }
  return missionOfContext(context);
}

std::string Manager::missionOfContext(const std::string& context) const {
  if (context.empty()) return "";
  std::lock_guard lk(contextMu_);
  for (const auto& [mission, c] : missionContexts_) {
    if (c == context) return mission;
  }
  return "";
}

}  // namespace ferrow::browser
