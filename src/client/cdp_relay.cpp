// The browser of a run: StartBrowser, and the DevTools relay of frames 103
// (requests), 104 (answers) and 105 (events), which keeps each mission in
// its own browser context.
#include <fcntl.h>

#include "base/fs_view.h"
#include "base/path.h"
#include "browser/confine.h"
#include "browser/manager.h"
#include "client/client.h"

namespace ferrow::client {

using log::F;
using browser::StringField;

namespace {

// Lets tool dispatch prepare a mission's browser context.
class BrowserContexts : public BrowserContextProvider {
 public:
  explicit BrowserContexts(std::shared_ptr<browser::Manager> m) : m_(std::move(m)) {}
  Result<std::string> GetOrCreateContext(const std::string& mission_id) override {
    return m_->GetOrCreateContext(mission_id);
  }

 private:
  std::shared_ptr<browser::Manager> m_;
};


// The directory of a mission's downloads inside its view, as its shell sees
// the project.
constexpr const char* kViewDownloads = ".ferrow-downloads";

// Entered through the view: a link the mission planted there (in place of
// the directory or below it) is followed inside the view or refused, never
// out of it.
Result<browser::DownloadDir> ViewDownloads(const std::string& dir, const std::string& shown) {
  std::string in_view = path::Join(shown, kViewDownloads);
  fs::View view(dir, shown);
  browser::DownloadDir d{in_view, [view, in_view](const std::string& rest) -> Result<fs::UniqueFd> {
                           std::string p = rest.empty() ? in_view : path::Join(in_view, rest);
                           if (auto st = view.MkdirAll(p, 0755); !st) return Fail(st.error());
                           return view.Open(p, O_PATH | O_DIRECTORY);
                         }};
  // Made now, so that the mission sees where its downloads will be.
  if (auto fd = d.open(""); !fd) return Fail(fd.error());
  return d;
}

}  // namespace

browser::DownloadPlaces Client::downloadPlaces() const {
  browser::DownloadPlaces places = browser::DefaultDownloadPlaces();
  // A mission with a view of its own downloads into it; any other into a
  // directory of its own beside the others'. The browser writes neither:
  // the runner moves each finished download there.
  places.dirFor = [overlays = overlays_, worktrees = worktrees_,
                   plain = places.dirFor](const std::string& mission) -> Result<browser::DownloadDir> {
    if (overlays) {
      auto ov = overlays->GetOrCreate(mission);
      if (!ov) return Fail(ov.error());
      return ViewDownloads((*ov)->MergedDir, (*ov)->BaseDir);
    }
    if (worktrees) {
      auto wt = worktrees->GetOrCreate(mission);
      if (!wt) return Fail(wt.error());
      return ViewDownloads((*wt)->WorktreeDir, (*wt)->RepoDir);
    }
    return plain(mission);
  };
  return places;
}

void Client::CreateBrowserManager(BrowserSkills skills) {
  if (!cfg_.EnableBrowser && cfg_.CDPUrl.empty()) return;
  browserSkills_ = std::move(skills);
  browserMgr_ = browser::NewManager(logger_, cfg_.MissionID, browser::NewTargetConsoleBuffers(browser::kConsoleEntriesPerTab),
                                   browser::NewTargetNetworkBuffers(browser::kNetworkRequestsPerTab));
  browserContexts_ = std::make_shared<client::BrowserContexts>(browserMgr_);
  logger_.info("🌐 Browser skill enabled (will start on connect)");
}

void Client::StartBrowser(const Context& run_ctx) {
  if (!browserMgr_) return;
  auto mgr = browserMgr_;
  // The manager outlives no client: the handler holds the client weakly
  // through the run context's lifetime, and Stop ends the events first.
  mgr->SetEventHandler(
      [this, run_ctx](const std::string& raw, const std::string& mission) { ForwardCDPEvent(run_ctx, raw, mission); });
  if (cfg_.CDPUrl.empty()) mgr->SetDownloadPlaces(downloadPlaces());
  Status st = cfg_.CDPUrl.empty() ? mgr->Start(run_ctx) : mgr->Connect(run_ctx, cfg_.CDPUrl);
  if (!st) {
    logger_.error(cfg_.CDPUrl.empty() ? "Failed to start browser (continuing without browser)"
                                       : "Failed to connect to external CDP (continuing without browser)",
                 {F("error", st.error())});
    mgr->Stop();
    browserMgr_.reset();
    browserContexts_.reset();
    return;
  }
  if (browserSkills_) browserSkills_(*registry_, mgr);
  logger_.info("🌐 Browser started, browser skills registered");
}

void Client::StopBrowser() {
  if (browserMgr_) browserMgr_->Stop();
}

void Client::HandleCDPRequest(const Context& conn_ctx, std::string_view frame) {
  auto mgr = browserMgr_;
  if (!mgr) {
    logger_.warn("CDP request received but browser not enabled");
    return;
  }
  if (frame.size() < 2) return;
  auto payload = ReadPayload(frame);
  if (!payload || payload->truncated) {
    logger_.warn("Invalid CDP request message");
    return;
  }
  std::string_view body = payload->bytes;
  auto parsed = browser::ParseMessage(body);
  bool isObject = parsed && parsed->is_object();
  json id;  // null when absent
  bool hasID = false;
  std::string method, mission;
  if (isObject) {
    if (const json* v = jsonx::Find(*parsed, "id")) {
      id = *v;
      hasID = true;
    }
    method = StringField(*parsed, "method");
    mission = StringField(*parsed, "mission_id");
  }
  logger_.info("🌐 CDP request", {F("size", body.size()), F("method", method), F("mission_id", mission)});

  if (!mission.empty()) {
    auto bc = mgr->GetOrCreateContext(mission);
    if (!bc) {
      logger_.warn("Failed to create browser context for CDP", {F("mission_id", mission), F("error", bc.error())});
    } else {
      logger_.info("🌐 CDP browser context", {F("mission_id", mission), F("browser_context_id", *bc)});
    }
  } else {
    logger_.warn("🌐 CDP request has NO mission_id", {F("method", method)});
  }

  if (method == "Agent.getTargets") {
    std::vector<browser::TargetInfo> list;
    bool chosen = false;
    if (!mission.empty()) {
      std::string contextID = mgr->GetContextID(mission);
      if (!contextID.empty()) {
        list = mgr->TargetsForContext(contextID);
        chosen = true;
        logger_.info("🌐 Agent.getTargets filtered", {F("mission_id", mission), F("browser_context_id", contextID),
                                                     F("filtered_targets", list.size())});
        if (auto tracker = mgr->Targets()) {
          for (const auto& t : tracker->List()) {
            logger_.info("🌐 target in tracker",
                        {F("target_id", t.TargetID), F("type", t.Type), F("url", t.URL),
                         F("browser_context_id", t.BrowserContextID), F("matches_mission", t.BrowserContextID == contextID)});
          }
        }
      } else {
        // Nothing is the mission's: it is shown no one else's tabs.
        chosen = true;
        logger_.warn("🌐 Agent.getTargets: mission has no browser context", {F("mission_id", mission)});
      }
    }
    if (!chosen) {
      if (auto tracker = mgr->Targets()) list = tracker->List();
      logger_.info("🌐 Agent.getTargets: returning ALL targets (no mission context)", {F("count", list.size())});
    }
    json infos = json::array();
    for (const auto& t : list) infos.push_back(json(browser::ToJSON(t)));
    json result{{"activeTargetId", mission.empty() ? mgr->ActiveTargetID() : mgr->GetMissionTargetID(mission)},
                {"targetInfos", std::move(infos)}};
    SendCDPResponse(conn_ctx, jsonx::Marshal(json{{"id", id}, {"result", std::move(result)}}), mission);
    return;
  }

  if (method == "Agent.setActiveTarget") {
    std::string target;
    if (const json* p = jsonx::Find(*parsed, "params"); p != nullptr && p->is_object()) target = StringField(*p, "targetId");
    // A mission makes only a tab of its own its tab.
    if (auto st = target.empty() ? Status() : mgr->CheckMissionTarget(mission, target); !st) {
      Error why = Wrap(st.error(), method + " refused");
      logger_.warn("CDP request refused", {F("method", method), F("mission_id", mission), F("error", why)});
      SendCDPResponse(conn_ctx, jsonx::Marshal(json{{"error", {{"message", why.message()}}}, {"id", id}}), mission);
      return;
    }
    if (!target.empty()) {
      std::string session;
      for (int i = 0; i < kSetActiveTargetTries && session.empty(); ++i) {
        if (auto tracker = mgr->Targets()) {
          auto [sid, ok] = tracker->GetSessionForTarget(target);
          if (ok) session = sid;
        }
        if (session.empty() && conn_ctx.wait_for(kSetActiveTargetRetry)) break;
      }
      if (session.empty()) {
        logger_.warn("No session found for target", {F("target_id", target)});
      } else if (!mission.empty()) {
        mgr->SetMissionSessionID(mission, session, target);
      } else {
        mgr->SetActiveSessionID(session, target);
      }
    }
    SendCDPResponse(conn_ctx, jsonx::Marshal(json{{"id", id}, {"result", json::object()}}), mission);
    return;
  }

  std::string command(body);
  if (isObject) {
    json& req = *parsed;
    req.erase("mission_id");
    if (!mission.empty() && browser::NoSessionID(jsonx::Find(req, "sessionId"))) {
      if (std::string sid = mgr->GetMissionSessionID(mission); !sid.empty()) req["sessionId"] = sid;
    }
    // A mission's command stays in its own browser context, and a download
    // lands in the mission's own directory, or not at all.
    const json* sid = jsonx::Find(req, "sessionId");
    browser::CDPClient::Command cmd{method, jsonx::Find(req, "params") ? req["params"] : json(),
                                    sid != nullptr && sid->is_string() ? sid->get<std::string>() : std::string()};
    auto confined = !mission.empty() && !browser::NoSessionID(sid) && !sid->is_string()
                        ? Result<bool>(Failf("{} refused: sessionId is not a text", method))
                        : mgr->ConfineMissionCommand(mission, cmd);
    if (!confined) {
      logger_.warn("CDP request refused", {F("method", method), F("mission_id", mission), F("error", confined.error())});
      if (hasID) {
        SendCDPResponse(conn_ctx, jsonx::Marshal(json{{"error", {{"message", confined.error().message()}}}, {"id", id}}),
                        mission);
      }
      return;
    }
    if (*confined) {
      req["method"] = cmd.method;
      req["params"] = std::move(cmd.params);
      req.erase("sessionId");
    } else if (!mission.empty() && !cmd.params.is_null()) {
      req["params"] = std::move(cmd.params);
    }
    command = jsonx::Marshal(req);
  }
  auto r = mgr->SendCDPRaw(conn_ctx, command);
  if (!r) {
    logger_.error("CDP request failed", {F("error", r.error())});
    if (!hasID) return;
    SendCDPResponse(conn_ctx, jsonx::Marshal(json{{"error", {{"message", r.error().message()}}}, {"id", id}}),
                    mission);
    return;
  }
  // The browser's result goes out as it came, unparsed: a screenshot or a
  // body of many megabytes is copied, never decoded and encoded again. The
  // members stand in the order of the other answers.
  // Only the browser's lists are decoded, to leave out what is not the
  // mission's.
  std::string filtered = mgr->FilterMissionResult(mission, method, *r);
  std::string answer = "{\"id\":" + jsonx::Marshal(id);
  if (!mission.empty()) {
    answer += ",\"mission_id\":";
    jsonx::AppendString(answer, mission);
  }
  answer += ",\"result\":";
  answer += filtered.empty() ? std::string_view("null") : std::string_view(filtered);
  answer += '}';
  WriteCDPResponse(conn_ctx, answer);
}

void Client::RefuseCDPRequest(const Context& conn_ctx, std::string_view frame, const Error& why) {
  // Without a browser no frame 103 is answered, refused or not.
  if (!browserMgr_ || frame.size() < 2) return;
  auto payload = ReadPayload(frame);
  if (!payload || payload->truncated) return;
  auto parsed = browser::ParseMessage(payload->bytes);
  if (!parsed || !parsed->is_object()) return;
  const json* id = jsonx::Find(*parsed, "id");
  if (id == nullptr) return;  // nothing to answer, as for a failed command
  SendCDPResponse(conn_ctx, jsonx::Marshal(json{{"error", {{"message", why.message()}}}, {"id", *id}}),
                  StringField(*parsed, "mission_id"));
}

void Client::SendCDPResponse(const Context& ctx, std::string_view answer, const std::string& mission_id) {
  if (!Conn()) return;
  std::string payload(answer);
  if (!mission_id.empty()) {
    if (auto v = browser::ParseMessage(answer); v && v->is_object()) {
      (*v)["mission_id"] = mission_id;
      payload = jsonx::Marshal(*v);
    }
  }
  WriteCDPResponse(ctx, payload);
}

void Client::WriteCDPResponse(const Context& ctx, std::string_view payload) {
  if (!Conn()) return;
  if (auto st = WriteMessage(ctx, MessageKind::kBinary, BuildFrame(FrameCDPResponse, payload)); !st) {
    logger_.debug("Failed to send CDP response", {F("error", st.error())});
  }
}

void Client::ForwardCDPEvent(const Context& run_ctx, std::string_view event, const std::string& mission) {
  if (!Conn()) return;
  std::string payload(event);
  if (!mission.empty()) {
    if (auto v = browser::ParseMessage(event); v && v->is_object()) {
      (*v)["mission_id"] = mission;
      payload = jsonx::Marshal(*v);
    }
  }
  Context ctx = run_ctx.with_timeout(kCDPEventWriteTimeout);
  ScopedCancel end(ctx);
  if (auto st = WriteMessage(ctx, MessageKind::kBinary, BuildFrame(FrameCDPEvent, payload)); !st) {
    logger_.debug("Failed to forward CDP event", {F("error", st.error())});
  }
}

}  // namespace ferrow::client
