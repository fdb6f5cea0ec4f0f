// Missions' downloads: where they land, the download behaviours that the
// runner sets itself or lets a mission set, and the browser's download
// events, which move a finished download out of the staging (downloads.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/gotext.h"
#include "base/path.h"
#include "base/text.h"
#include "browser/confine.h"
#include "browser/manager.h"

namespace ferrow::browser {

using log::F;

namespace {

constexpr std::string_view kBrowserDownloads = "Browser.setDownloadBehavior";
constexpr std::string_view kPageDownloads = "Page.setDownloadBehavior";
constexpr std::string_view kSendMessage = "Target.sendMessageToTarget";
// How deep messages inside messages are looked into; a deeper one is refused.
constexpr int kMaxInnerMessages = 8;

// Whether the "message" of a Target.sendMessageToTarget (a session that is
// not flat) holds a download behaviour, at any depth; nullopt when it is
// too deep to tell.
std::optional<bool> CarriesDownloads(const json& params, int depth) {
  const std::string* inner = params.is_object() ? jsonx::FindString(params, "message") : nullptr;
  if (inner == nullptr) return false;
  if (depth >= kMaxInnerMessages) return std::nullopt;
  auto m = ParseMessage(*inner);
  if (!m || !m->is_object()) return false;  // the browser refuses it as it is
  std::string method = StringField(*m, "method");
  if (method == kBrowserDownloads || method == kPageDownloads) return true;
  if (method != kSendMessage) return false;
  const json* p = jsonx::Find(*m, "params");
  return p != nullptr ? CarriesDownloads(*p, depth + 1) : std::optional<bool>(false);
}

// `p` with "." and ".." resolved by name; nullopt unless it is absolute.
std::optional<std::string> CleanAbsolute(const std::string& p) {
  if (p.empty() || p[0] != '/') return std::nullopt;
  return path::Clean(p);
}

// The rest of `p` below `dir` ("" for `dir` itself), or nullopt when `p`
// lies elsewhere.
std::optional<std::string> Below(const std::string& p, const std::string& dir) {
  if (p == dir) return std::string();
  std::string prefix = dir == "/" ? dir : dir + "/";
  if (p.rfind(prefix, 0) != 0) return std::nullopt;
  return p.substr(prefix.size());
}

// The behaviour of a mission's context: everything into its staging, each
// file named by its guid, with the events the runner follows.
json StagedBehavior(const std::string& context, const std::string& staging) {
  return json{{"behavior", "allowAndName"}, {"browserContextId", context}, {"downloadPath", staging},
              {"eventsEnabled", true}};
}

}  // namespace

DownloadPlaces DefaultDownloadPlaces() {
  DownloadPlaces p;
  std::string root = DownloadsRoot();
  p.dirFor = [root](const std::string& mission_id) -> Result<DownloadDir> {
    if (!path::IsOneElement(mission_id)) {
      return Failf("invalid download directory {}: not one path element", gotext::Quote(mission_id));
    }
    std::string dir = path::Join(root, mission_id);
    // The missions' processes may write here: every element is entered by
    // descriptor, and a link or a directory not ours is refused.
    DownloadDir d{dir, [root, mission_id, dir](const std::string& rest) -> Result<fs::UniqueFd> {
                    auto top = OpenOwnDir(root, 0755);
                    if (!top) return Fail(top.error());
                    auto fd = OpenOwnDirAt(top->get(), mission_id, 0755, dir);
                    std::string shown = dir;
                    for (std::string_view e : text::Split(rest, '/')) {
                      if (!fd || e.empty()) continue;
                      shown = path::Join(shown, e);
                      if (!path::IsOneElement(e)) return Failf("invalid download directory {}", gotext::Quote(shown));
                      fd = OpenOwnDirAt(fd->get(), std::string(e), 0755, shown);
                    }
                    return fd;
                  }};
    // Made now, so that the mission sees where its downloads will be.
    if (auto fd = d.open(""); !fd) return Fail(fd.error());
    return d;
  };
  return p;
}

void Manager::SetDownloadPlaces(DownloadPlaces places) { places_ = std::move(places); }

bool Manager::launched() const {
  std::lock_guard lk(procMu_);
  return externalCDPURL_.empty();
}

Result<DownloadDir> Manager::MissionDownloadDir(const std::string& mission_id) const {
  if (mission_id.empty() || !path::IsOneElement(mission_id)) {
    return Failf("invalid mission id {} for a download directory", gotext::Quote(mission_id));
  }
  if (!places_.dirFor) return Failf("no download directory for mission {}", mission_id);
  return places_.dirFor(mission_id);
}

void Manager::setDownloadBehavior(const Context& ctx, CDPClient& c, const std::string& context_id,
                                  const std::string& mission_id) {
  // Events on here too: the browser's switch of them is one for the whole
  // connection (see confineDownloads).
  json params{{"behavior", "deny"}, {"eventsEnabled", true}};
  if (!context_id.empty()) {
    params["browserContextId"] = context_id;
    auto staging = [&]() -> Result<std::string> {
      auto dir = MissionDownloadDir(mission_id);
      if (!dir) return Fail(dir.error());
      return downloads_.Stage(context_id, mission_id, std::move(*dir), "", false);
    }();
    if (staging) {
      params = StagedBehavior(context_id, *staging);
    } else {
      logger_.warn("No download directory for the mission: its downloads are refused",
                   {F("mission_id", mission_id), F("error", staging.error())});
    }
  }
  auto r = c.Send(ctx, kBrowserDownloads, params, "");
  if (!r && closing(c)) return;
  if (!r || r->starts_with("{\"code\"")) {
    logger_.warn("Failed to set the download behaviour", {F("mission_id", mission_id),
                                                         F("error", r ? *r : r.error().message())});
  }
}

void Manager::runDownloadStep(const Downloads::Step& step) {
  if (step.kind == Downloads::Step::kNone) return;
  std::weak_ptr<Manager> weak = weak_from_this();
  if (step.kind == Downloads::Step::kPlace) {
    Status st = tasks_.spawn([weak, guid = step.guid] {
      if (auto m = weak.lock()) m->downloads_.Place(guid);
    });
    if (!st) downloads_.Discard(step.guid, st.error().message());
    return;
  }
  Status st = tasks_.spawn([weak, step] {
    auto m = weak.lock();
    auto c = m ? m->getCDP() : nullptr;
    if (!c) return;
    Context ctx = m->run_.with_timeout(m->t_.switchCommand);
    ScopedCancel end(ctx);
    auto r = c->Send(ctx, "Browser.cancelDownload", json{{"guid", step.guid}, {"browserContextId", step.context}}, "");
    if (!r || r->starts_with("{\"code\"")) {
      m->logger_.warn("Failed to cancel a download", {F("guid", step.guid), F("error", r ? *r : r.error().message())});
    }
  });
  if (!st) logger_.warn("Failed to cancel a download", {F("guid", step.guid), F("error", st.error())});
}

void Manager::sweepStaging() {
  std::unique_lock lk(sweepMu_);
  for (;;) {
    sweepCv_.wait_for(lk, t_.stagingSweep, [&] { return stopped_.load(); });
    if (stopped_.load()) return;
    lk.unlock();
    for (const auto& step : downloads_.Sweep()) runDownloadStep(step);
    lk.lock();
  }
}

Result<bool> Manager::confineDownloads(const std::string& mission_id, CDPClient::Command& cmd) {
  bool downloads = cmd.method == kBrowserDownloads || cmd.method == kPageDownloads;
  if ((!downloads && cmd.method != kSendMessage) || !launched()) return false;
  auto refuse = [&](const std::string& why) { return Failf("{} refused: {}", cmd.method, why); };
  if (!downloads) {
    // The checks below would not see a command that travels as the text of
    // another one.
    auto inner = CarriesDownloads(cmd.params, 0);
    if (!inner) return refuse("messages inside messages nest too deep");
    if (*inner) return refuse("a download behaviour is set by itself, not inside a message to a target");
    return false;
  }
  if (mission_id.empty()) return refuse("downloads belong to a mission, and this request names none");
  std::string context = GetContextID(mission_id);
  if (context.empty()) return refuse(fmt::format("mission {} has no browser context", mission_id));
  json params = cmd.params.is_object() ? cmd.params : json::object();
  if (const json* id = jsonx::Find(params, "browserContextId"); id != nullptr && *id != context) {
    return refuse(fmt::format("browserContextId {} is not the browser context of mission {}", id->dump(), mission_id));
  }
  const json* behavior = jsonx::Find(params, "behavior");
  bool allows = behavior != nullptr && (*behavior == "allow" || *behavior == "allowAndName");
  // The mission's default is its own directory, not the browser's.
  if (behavior != nullptr && *behavior == "default") {
    params["behavior"] = "allow";
    allows = true;
  }
  if (allows) {
    auto dir = MissionDownloadDir(mission_id);
    if (!dir) return refuse(dir.error().message());
    std::optional<std::string> rest = std::string();
    if (const json* asked = jsonx::Find(params, "downloadPath"); asked != nullptr) {
      std::optional<std::string> clean = asked->is_string() ? CleanAbsolute(asked->get<std::string>()) : std::nullopt;
      rest = clean ? Below(*clean, dir->shown) : std::nullopt;
      if (!rest) {
        return refuse(fmt::format("downloadPath {} is outside the mission's download directory {}", asked->dump(),
                                  dir->shown));
      }
    }
    // The browser writes into the staging; the asked-for directory (and, for
    // "allowAndName", the naming by guid) is where the runner puts the file.
    bool by_guid = *behavior == "allowAndName";
    auto staging = downloads_.Stage(context, mission_id, std::move(*dir), *rest, by_guid);
    if (!staging) return refuse(staging.error().message());
    params = StagedBehavior(context, *staging);
  } else {
    params.erase("downloadPath");
    // The browser keeps one switch of download events for the runner's
    // whole connection, which every behaviour sets: off, it would hide every
    // mission's downloads from the runner.
    params["eventsEnabled"] = true;
  }
  params["browserContextId"] = context;
  cmd.method = std::string(kBrowserDownloads);
  cmd.params = std::move(params);
  cmd.session.clear();
  return true;
}

}  // namespace ferrow::browser
