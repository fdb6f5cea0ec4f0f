#pragma once
// What a mission may have its pages load. The browser serves every mission
// from one profile and reads with the runner's rights: a file: URL would
// show a page the profile, the staging of every mission's downloads and all
// that the machine lets the runner read; the browser's own pages (chrome:,
// and about: pages other than blank, which are the same pages) show and
// change what every mission shares. A mission's page loads neither; the
// browser already refuses a page's own navigations and redirects to file:
// URLs, so what is checked here is what a mission's commands name.
//
// --- Interface ---
//   CheckMissionURL(url)            the one check of a URL a mission names
//   CheckMissionCommand(method, params)
//                                   a mission's DevTools command: every
//                                   text in its parameters (inside nested
//                                   messages to targets too) that is a URL,
//                                   and the commands that hand a page files
//                                   by path

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace ferrow::browser {

// Refused, with the reason: a file:, filesystem: or view-source: URL of one,
// and the browser's own pages. `url` is read as the browser reads it (spaces
// and control characters around it and tabs and line breaks in it dropped,
// the scheme in any case).
Status CheckMissionURL(std::string_view url);

// Refused: a command that names a URL CheckMissionURL refuses anywhere in its
// parameters, one whose nested messages are too deep to look into, and the
// commands that give a page files by path (DOM.setFileInputFiles,
// Input.dispatchDragEvent with files), which would let it read what the
// mission's own processes cannot.
Status CheckMissionCommand(std::string_view method, const json& params);

}  // namespace ferrow::browser
