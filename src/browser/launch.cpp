// Finding, preparing and launching the browser.
#include <sys/stat.h>
#include <unistd.h>


#include "base/fs.h"
#include "base/gotext.h"
#include "base/path.h"
#include "base/text.h"
#include "browser/confine.h"
#include "browser/manager.h"
#include "sandbox/sandbox.h"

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

namespace {
// The runner's own state directory, which no mission's process is given;
// the temporary directory only where there is none.
std::string BrowserBase() {
  std::string base = sandbox::RunnerStateDir();
  return base.empty() ? sandbox::TempDir() : base;
}
}  // namespace

std::string ProfileDir(const std::string& mission_id) {
  std::string dir = path::Join(BrowserBase(), "ferrow-browser");
  if (!mission_id.empty()) dir = path::Join(dir, mission_id);
  return dir;
}

std::string BrowserTempDir() { return path::Join(BrowserBase(), "ferrow-browser-tmp"); }

Status CheckMissionID(const std::string& id) {
  if (id.empty() || path::IsOneElement(id)) return {};
  return Failf("browser: invalid mission id {}: it must be one path element", gotext::Quote(id));
}

Status PrepareProfileDir(const std::string& dir) {
  // The shared parent ("ferrow-browser") and the profile itself must be ours
  // and real: a link or another user's directory would hand the profile
  // (cookies, storage) to someone else. Parents made here are private too
  // (the state directory itself, on a first start outside the sandbox).
  std::string parent = path::Dir(dir);
  std::vector<std::string> own = {dir};
  if (path::Base(parent) == "ferrow-browser") own.insert(own.begin(), parent);
  if (auto st = fs::MkdirAll(path::Dir(own.front()), 0700); !st) return st;
  for (const auto& d : own) {
    if (auto fd = OpenOwnDir(d, 0700); !fd) return Fail(fd.error());
  }
  return {};
}

std::vector<std::string> ChromiumArgs(const std::string& profile_dir) {
  return {
      "--remote-debugging-pipe",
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
