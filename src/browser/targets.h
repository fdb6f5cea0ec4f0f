#pragma once
// TargetTracker: the runner's picture of the browser's DevTools targets
// (tabs, workers...), which it attaches to and through which flat session.
//
// --- Interface ---
//   Start(ctx)              turns on discovery and automatic flat attachment
//   HandleEvent(raw)        follows the five Target events; true for those
//   List()                  copies of every record
//   GetSessionForTarget(id) the session of a known, attached target
//   TargetForSession(sid)   the target a session is attached to, or ""
//   Find(id)                a copy of one record
//   SessionOwner(sid)       the target and browser context of any session the
//                           browser announced (a second attach to one target
//                           included), until it detaches
//
// Thread rules: one writer (the connection's event thread calls HandleEvent
// serially), any number of readers; readers always get copies.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "browser/cdp.h"

namespace ferrow::browser {

struct TargetInfo {
  std::string TargetID;
  std::string Type;
  std::string Title;
  std::string URL;
  bool Attached = false;
  std::string SessionID;         // left out of JSON when empty
  std::string BrowserContextID;  // left out of JSON when empty

  bool operator==(const TargetInfo&) const = default;
};

// {"targetId","type","title","url","attached"[,"sessionId"][,"browserContextId"]}
ordered_json ToJSON(const TargetInfo& t);
// Reads the browser's description of a target; nullopt when `v` is not an object.
std::optional<TargetInfo> TargetInfoFromJSON(const json& v);

class TargetTracker {
 public:
  TargetTracker(std::shared_ptr<CDPClient> cdp, log::Logger logger) : cdp_(std::move(cdp)), logger_(std::move(logger)) {}

  Status Start(const Context& ctx);
  bool HandleEvent(const std::string& raw);
  bool HandleParsedEvent(const json& event);
  std::vector<TargetInfo> List() const;
  std::pair<std::string, bool> GetSessionForTarget(const std::string& target_id) const;
  // The first record whose session is `session_id` (no copy of the table:
  // the event thread asks this for every captured event).
  std::string TargetForSession(const std::string& session_id) const;
  std::optional<TargetInfo> Find(const std::string& target_id) const;
  struct Owner {
    std::string target;
    std::string context;  // empty: the default context
  };
  std::optional<Owner> SessionOwner(const std::string& session_id) const;

 private:
  std::shared_ptr<CDPClient> cdp_;
  log::Logger logger_;
  std::map<std::string, TargetInfo> targets_;
  // Every attached session by id: a target's record keeps only its first.
  std::map<std::string, Owner> sessions_;
  mutable std::shared_mutex mu_;
};

std::shared_ptr<TargetTracker> NewTargetTracker(std::shared_ptr<CDPClient> cdp, log::Logger logger);

}  // namespace ferrow::browser
