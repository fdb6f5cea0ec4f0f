// Missions' downloads: where they land, and the download behaviours that the
// runner sets itself or lets a mission set.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/defer.h"
#include "base/gotext.h"
#include "base/path.h"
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

}  // namespace

Status MakeDownloadDir(int root_fd, const std::string& root, const std::string& name) {
  std::string dir = path::Join(root, name);
  if (!path::IsOneElement(name)) return Failf("invalid download directory {}: not one path element", gotext::Quote(name));
  if (::mkdirat(root_fd, name.c_str(), 0755) != 0 && errno != EEXIST) return Fail(SysError("mkdir", dir, errno));
  struct stat st;
  if (::fstatat(root_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(SysError("stat", dir, errno));
  if (S_ISLNK(st.st_mode)) return Failf("{} is a symbolic link", dir);
  if (!S_ISDIR(st.st_mode)) return Failf("{} is not a directory", dir);
  if (st.st_uid != ::geteuid()) return Failf("{} belongs to another user", dir);
  return {};
}

DownloadPlaces DefaultDownloadPlaces() {
  DownloadPlaces p;
  std::string root = DownloadsRoot();
  p.roots = {root};
  p.dirFor = [root](const std::string& mission_id) -> Result<DownloadDir> {
    auto fd = OpenOwnDir(root, 0755);
    if (!fd) return Fail(fd.error());
    auto close = Defer([&] { ::close(*fd); });
    if (auto st = MakeDownloadDir(*fd, root, mission_id); !st) return Fail(st.error());
    std::string dir = path::Join(root, mission_id);
    return DownloadDir{dir, dir};
  };
  return p;
}

void Manager::SetDownloadPlaces(DownloadPlaces places) { downloads_ = std::move(places); }

bool Manager::launched() const {
  std::lock_guard lk(procMu_);
  return externalCDPURL_.empty();
}

Result<DownloadDir> Manager::MissionDownloadDir(const std::string& mission_id) const {
  if (mission_id.empty() || !path::IsOneElement(mission_id)) {
    return Failf("invalid mission id {} for a download directory", gotext::Quote(mission_id));
  }
  if (!downloads_.dirFor) return Failf("no download directory for mission {}", mission_id);
  return downloads_.dirFor(mission_id);
}

void Manager::setDownloadBehavior(const Context& ctx, CDPClient& c, const std::string& context_id,
                                  const std::string& mission_id) {
  json params{{"behavior", "deny"}};
  if (!context_id.empty()) {
    params["browserContextId"] = context_id;
    if (auto dir = MissionDownloadDir(mission_id)) {
      params["behavior"] = "allow";
      params["downloadPath"] = dir->path;
    } else {
      logger_.warn("No download directory for the mission: its downloads are refused",
                   {F("mission_id", mission_id), F("error", dir.error())});
    }
  }
  auto r = c.Send(ctx, kBrowserDownloads, params, "");
  if (!r || r->starts_with("{\"code\"")) {
    logger_.warn("Failed to set the download behaviour", {F("mission_id", mission_id),
                                                         F("error", r ? *r : r.error().message())});
  }
}

Result<bool> Manager::ConfineMissionCommand(const std::string& mission_id, CDPClient::Command& cmd) {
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
    std::string where = dir->path;
    if (const json* asked = jsonx::Find(params, "downloadPath"); asked != nullptr) {
      std::optional<std::string> clean = asked->is_string() ? CleanAbsolute(asked->get<std::string>()) : std::nullopt;
      std::optional<std::string> rest;
      if (clean) rest = Below(*clean, dir->shown);
      if (clean && !rest) rest = Below(*clean, dir->path);
      if (!rest) {
        return refuse(fmt::format("downloadPath {} is outside the mission's download directory {}", asked->dump(),
                                  dir->shown));
      }
      if (!rest->empty()) where = path::Join(where, *rest);
    }
    params["downloadPath"] = where;
  } else {
    params.erase("downloadPath");
  }
  params["browserContextId"] = context;
  cmd.method = std::string(kBrowserDownloads);
  cmd.params = std::move(params);
  cmd.session.clear();
  return true;
}

}  // namespace ferrow::browser
