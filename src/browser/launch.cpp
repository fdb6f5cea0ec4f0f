// Finding, preparing and launching the browser.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/gotext.h"
#include "base/path.h"
#include "base/text.h"
#include "browser/manager.h"

namespace ferrow::browser {

const std::vector<std::string>& ChromiumCandidates() {
  static const std::vector<std::string> k = {
      "chromium",           "chromium-browser",          "google-chrome",
      "google-chrome-stable", "/usr/bin/chromium",       "/usr/bin/chromium-browser",
      "/usr/bin/google-chrome", "/usr/bin/google-chrome-stable", "/snap/bin/chromium",
  };
  return k;
}

Result<std::string> findChromium() {
  for (const auto& c : ChromiumCandidates()) {
    if (c.find('/') == std::string::npos) {
      if (auto p = LookPath(c)) return *p;
    } else {
      struct stat st;
      if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return c;
    }
  }
  return Failf("no chromium/chrome binary found (tried: {})", text::Join(ChromiumCandidates(), ", "));
}

std::string ProfileDir(const std::string& mission_id) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string dir = path::Join(base, "ferrow-browser");
  if (!mission_id.empty()) dir = path::Join(dir, mission_id);
  return dir;
}

namespace {
// The directory must be ours and real: a link or another user's directory in
// a shared temporary directory would hand the browser profile (cookies,
// storage) to someone else.
Status CheckOwnDir(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return Fail(SysError("lstat", dir, errno));
  if (S_ISLNK(st.st_mode)) return Failf("{} is a symbolic link", dir);
  if (!S_ISDIR(st.st_mode)) return Failf("{} is not a directory", dir);
  if (st.st_uid != ::geteuid()) return Failf("{} belongs to another user", dir);
  return {};
}
}  // namespace

Status CheckMissionID(const std::string& id) {
  if (id.empty() || path::IsOneElement(id)) return {};
  return Failf("browser: invalid mission id {}: it must be one path element", gotext::Quote(id));
}

Status PrepareProfileDir(const std::string& dir) {
  // The shared parent ("ferrow-browser") and the profile itself.
  std::string parent = path::Dir(dir);
  std::vector<std::string> own = {dir};
  if (path::Base(parent) == "ferrow-browser") own.insert(own.begin(), parent);
  for (const auto& d : own) {
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
      if (errno != ENOENT) return Fail(SysError("mkdir", d, errno));
      if (auto st = fs::MkdirAll(path::Dir(d), 0755); !st) return st;
      if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return Fail(SysError("mkdir", d, errno));
    }
    if (auto st = CheckOwnDir(d); !st) return st;
  }
  return {};
}

std::vector<std::string> ChromiumArgs(const std::string& profile_dir) {
  return {
      "--remote-debugging-port=0",
      "--user-data-dir=" + profile_dir,
      "--no-first-run",
      "--no-default-browser-check",
      "--no-sandbox",
      "--disable-background-networking",
      "--disable-sync",
      "--disable-translate",
      "--disable-dev-shm-usage",
      "--metrics-recording-only",
      "--safebrowsing-disable-auto-update",
      "--headless=new",
      "--disable-gpu",
      "--window-size=1280,720",
      "--disable-blink-features=AutomationControlled",
      "about:blank",
  };
}

bool isBrowserLevelMethod(std::string_view method) {
  return method.starts_with("Target.") || method.starts_with("Browser.");
}

}  // namespace ferrow::browser
