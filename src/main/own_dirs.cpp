/*
 * FindOwnDirs finds where the key file, its directory and the state directory are.
 * WarnWhereMissionsWrite and HideOwnDirs compare those places with others through AtOrBelow.
 * HideOwnDirs collects the places to hide and hands them to fs::SetRunnerPrivate in one call.
 */
#include "own_dirs.h"

#include <cstdlib>

#include "base/fs.h"
#include "base/fs_view.h"
#include "base/path.h"
#include "sandbox/sandbox.h"

namespace ferrow::app {
namespace {

// Whether `p` is `top` or lies below it.
bool AtOrBelow(const std::string& p, const std::string& top) {
  // Both paths are canonicalized first, e.g. top /home/u with p /home/u/.cache/x gives ".cache/x"
  // (below), p /tmp gives "../../tmp" (climbs out); a failed Rel counts as not below.
  auto rel = path::Rel(fs::Canonical(top), fs::Canonical(p));
  return rel && !path::ClimbsOut(*rel);
}

}  // namespace

OwnDirs FindOwnDirs(const config::Config& cfg) {
  OwnDirs own;
  if (auto key = cfg.ResolveKeyFile()) {
    auto abs = path::Abs(*key);
    // When Abs fails, the key file's path is kept as given.
    own.key_file = abs ? *abs : *key;
    own.key_dir = path::Dir(own.key_file);
  }
  own.state_dir = sandbox::RunnerStateDir();
  return own;
}

void WarnWhereMissionsWrite(const OwnDirs& own, const std::vector<std::string>& writable, const log::Logger& logger) {
  for (const std::string* dir : {&own.key_dir, &own.state_dir}) {
    if (dir->empty()) continue;
    for (const auto& w : writable) {
      if (w.empty() || !AtOrBelow(*dir, w)) continue;
      logger.warn("The runner's own directory lies where missions may write: they can read and change what it holds",
                  {log::F("dir", *dir), log::F("writable", w)});
      // One warning per own directory, even if several writable directories hold it.
      break;
    }
  }
}

Status HideOwnDirs(const OwnDirs& own, const std::string& base) {
  const std::string tmp = sandbox::TempDir();
  std::vector<fs::PrivatePlace> places;
  if (!own.state_dir.empty()) {
    for (const std::string& held : {base, tmp}) {
      // Checked before MkdirAll, so a refused base or temporary directory leaves nothing created.
      if (AtOrBelow(held, own.state_dir)) {
        return Failf("{} lies in the runner's state directory {}: missions cannot work there", held, own.state_dir);
      }
    }
    if (auto s = fs::MkdirAll(own.state_dir, 0700); !s) return Fail(Wrap(s.error(), "the runner's state directory"));
    places.push_back({own.state_dir, true});
  }
  if (!own.key_dir.empty()) {
    // Hiding the whole directory would hide the project or temporary directory with it, so only
    // the key file is listed.
    if (AtOrBelow(base, own.key_dir) || AtOrBelow(tmp, own.key_dir)) {
      places.push_back({own.key_file, false});
    } else {
      if (auto s = fs::MkdirAll(own.key_dir, 0700); !s) return Fail(Wrap(s.error(), "the key file's directory"));
      places.push_back({own.key_dir, true});
    }
  }
  fs::SetRunnerPrivate(places);
  return {};
}

}  // namespace ferrow::app
