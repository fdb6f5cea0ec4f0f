#pragma once
// Missions' downloads. The launched browser writes every download of a
// mission's browser context into a staging directory of the runner's own,
// in its profile (<profile>/ferrow-downloads/<browser context id>/<guid>),
// never into a place a mission can reach or plant a link in. The runner
// follows the browser's download events and, once a download is whole,
// copies it into the mission's download directory itself, by descriptor
// through the mission's view, then removes the staged file; a canceled
// download, or one over the size limit, is removed.
//
// --- Interface ---
//   DownloadDir, DownloadPlaces     where a mission's downloads land
//   DefaultDownloadPlaces()         DownloadsRoot()/<mission id>
//   DownloadName(suggested)         the name a download lands under
//   PlaceDownload(...)              copies one staged file into its place
//   DownloadLimits                  the bounds (tests shorten them)
//   Downloads                       the staging and the downloads under way
//
// Thread rules: Downloads is safe from any thread; its lock is never held
// across a copy or a DevTools command. OnEvent (on the event thread) and
// Sweep (on the manager's sweeping task) only decide; the copy (Place) and
// the cancel run on tasks of the manager's.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs_view.h"
#include "base/json.h"
#include "base/log.h"

namespace ferrow::browser {

// The largest download a mission is given: one that grows, or announces it
// will grow, past it is canceled and its bytes removed.
inline constexpr uint64_t kMaxDownloadBytes = uint64_t{256} << 20;
// Downloads followed at once; the browser's further ones are canceled.
inline constexpr size_t kMaxTrackedDownloads = 32;
// Longest name a download lands under, in bytes (the extension kept).
inline constexpr size_t kMaxDownloadName = 200;
// How often the staging is looked at for downloads the browser says
// nothing of.
inline constexpr std::chrono::milliseconds kStagingSweepInterval{500};
// Names tried when the one a download asks for is taken ("a (1).txt", ...).
inline constexpr int kMaxDownloadNameTries = 100;
// The staging's directory in the browser's profile.
inline constexpr const char* kStagingDir = "ferrow-downloads";

struct DownloadLimits {
  uint64_t maxBytes = kMaxDownloadBytes;
  size_t maxTracked = kMaxTrackedDownloads;
};

// Where one mission's downloads land.
struct DownloadDir {
  std::string shown;  // the directory as the mission's own processes name it
  // Opens the directory `rest` below it (relative; "" for itself), making
  // what is missing, for the runner to write into (O_PATH): never through a
  // link that leads out of the mission's reach.
  std::function<Result<fs::UniqueFd>(const std::string& rest)> open;
};
// Finds (and makes, when missing) the download directory of a mission.
using DownloadDirFor = std::function<Result<DownloadDir>(const std::string& mission_id)>;
struct DownloadPlaces {
  DownloadDirFor dirFor;
};
// Missions without a view of their own: DownloadsRoot()/<mission id>, each
// element entered by descriptor and refused when it is a link or not ours
// (the missions' processes may write there).
DownloadPlaces DefaultDownloadPlaces();

// `suggested` as one path element: every '/', NUL and control character
// becomes '_', an empty name, "." and ".." become "download", and a longer
// one is cut to kMaxDownloadName bytes between two characters, keeping a
// short extension.
std::string DownloadName(std::string_view suggested);
// `name` with the `n`th suffix: "a (n).txt".
std::string NumberedName(const std::string& name, int n);

// Copies the regular file `from` of the directory `from_dir` into the
// directory `to_dir` under `name`, or the first NumberedName that is free:
// a temporary file of its own is written first (never through a link, never
// over an existing file), and takes its name only when whole. A file larger
// than `max` bytes, or one that grows past it, is refused; `abandon` ends a
// copy under way. Nothing is left in `to_dir` on failure. Returns the name
// used; errors name `shown` (the directory as the mission sees it).
Result<std::string> PlaceDownload(int from_dir, const std::string& from, int to_dir, const std::string& name,
                                  std::string_view shown, uint64_t max, const std::atomic<bool>& abandon);

class Downloads {
 public:
  Downloads(log::Logger logger, DownloadLimits limits) : logger_(std::move(logger)), limits_(limits) {}
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  // At each launch: the staging in `profile` (made 0700) is emptied, and
  // the contexts and downloads of an earlier browser forgotten.
  Status Reset(const std::string& profile);
  // At the end: copies under way give up (Close), then the staging is
  // emptied (Clear, once no copy runs).
  void Close() { closed_.store(true); }
  void Clear();

  // The browser context `context` of `mission` downloads into the staging
  // directory returned (made when missing); each finished download goes to
  // `rest` below `dir`, under the name the browser suggests or, `by_guid`,
  // under its guid.
  Result<std::string> Stage(const std::string& context, const std::string& mission, DownloadDir dir,
                            const std::string& rest, bool by_guid);

  // What one of the browser's download events asks of the runner.
  struct Step {
    enum Kind { kNone, kCancel, kPlace } kind = kNone;
    std::string guid, context;
  };
  // `frame_context` is the browser context of the frame a download began
  // in, when the runner knows it: a download found in the staging of
  // another context is refused and its bytes removed, never moved.
  Step OnEvent(std::string_view method, const json& params, const std::string& frame_context = "");
  // The same from what the staging holds, for downloads the browser says
  // nothing of (it sends no events for one whose frame went away while it
  // began): a whole file is placed (one the browser never announced only
  // when an earlier sweep found it whole too, so that an announcement on
  // its way still names it), one in progress past the size limit canceled,
  // an entry whose file is gone forgotten.
  std::vector<Step> Sweep();
  // Moves the finished download `guid` into its place, or refuses it with
  // the reason; either way its staged file goes.
  void Place(const std::string& guid);
  // Gives up on `guid` (a copy that found no thread), removing its bytes.
  void Discard(const std::string& guid, const std::string& why);

  // The staging directory (for the browser's rule set and for tests).
  std::string StagingDir() const;

 private:
  struct Staged {
    std::string mission;
    DownloadDir dir;
    std::string rest;
    bool byGuid = false;
  };
  struct Entry {
    std::string name;          // DownloadName of the suggested name (its guid until there is one)
    std::string context = "";  // "" until its staged file is found
    std::string origin = "";   // the browser context it began in, when known
    bool seen = false;         // its staged file has been found
    bool announced = false;    // the browser said it began (and how it is named)
    bool wholeBefore = false;  // an earlier sweep found it whole
    bool canceling = false;
    bool placing = false;
  };
  // The staging directory of `context`, opened (O_PATH) from the staging's
  // descriptor without following a link; none when it is not a directory of
  // ours. Every look at and removal of a staged file goes through it.
  fs::UniqueFd contextDirLocked(const std::string& context) const;
  // Whether the staging of `context` holds `guid`'s file, whole or in progress.
  bool stagedLocked(const std::string& context, const std::string& guid) const;
  // The context whose staging holds `guid`'s file.
  std::string findContextLocked(const std::string& guid) const;
  // The entry of `guid`, made when there is room; null when there is none.
  Entry* trackLocked(const std::string& guid);
  Step cancelLocked(Entry& e, const std::string& guid);
  // Whether `e`, found in the staging of `context`, began in another
  // context; if so it is refused, its staged bytes removed and its entry
  // dropped.
  bool refuseElsewhereLocked(const Entry& e, const std::string& guid, const std::string& context);
  void removeStagedLocked(const std::string& context, const std::string& guid) const;
  std::string missionLocked(const std::string& context) const;

  log::Logger logger_;
  DownloadLimits limits_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;  // guards the four below
  std::string staging_;
  fs::UniqueFd stagingFd_;
  std::map<std::string, Staged> contexts_;  // by browser context id
  std::map<std::string, Entry> entries_;    // by guid, at most limits_.maxTracked
};

}  // namespace ferrow::browser
