#pragma once
// Self-update at start-up: compares the running executable with the build
// published in a static download store and, when their SHA-256 hashes
// differ, downloads the published build, verifies it, puts it in place of
// the running executable and restarts the process with the arguments and
// the environment it started with. Every failure only skips the update.
//
// --- Interface ---
//   SaveInvocation(argc, argv)   main calls it first, before the start-up
//                                edits the environment (FERROW_CONNECT is
//                                unset there): a restart gets the original
//   CheckAndUpdate(server, log)  the start-up check against the download base
//                                fixed at build time (PUBLIC_DOWNLOADS_URL);
//                                returns when up to date or skipped, does
//                                not return when the update succeeded
//   CheckAndUpdate(settings, log) the same with explicit settings
//
// The store holds, directly under its base, the manifest
// "ferrow-runner-linux-<arch>.json" (a JSON object whose "sha256" member is
// the published executable's hash in hex) and the executable
// "ferrow-runner-linux-<arch>" (BuildName). The decision rests on the
// hashes alone.
//
// Safe forms: the base must be https (plain http only on a literal loopback
// address or "localhost", read as the HTTP library reads the host);
// requests speak only http and https, redirects only the base's scheme or
// https; each request has a total time-out and a size bound; the download
// goes to "<executable>.new", created exclusively (never through a symbolic
// link), synced and checked against the manifest's hash before it is renamed
// over the executable, which is the only step that changes it.
//
// Thread rules: called once, at start-up, before other threads exist (a
// re-exec replaces the whole process). Nothing here starts a thread of its
// own except the HTTP library's name resolver, which ends with each request.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace ferrow::updater {

// Total time of one request: connecting, the headers and the whole body.
inline constexpr std::chrono::milliseconds kRequestTimeout{10'000};
// Bounds of what the store may send.
inline constexpr uint64_t kMaxManifestSize = 64 * 1024;
inline constexpr uint64_t kMaxBinarySize = 512ull * 1024 * 1024;

// The build's name in the store: "ferrow-runner-linux-<arch>", the
// processor this program was built for, named as the runner's hello names
// it (gotext::kGoArch: "amd64", "arm64", ...), so a build only ever
// replaces itself with a build for its own processor.
std::string BuildName();

// The download base this program was built with ("" when none).
const char* BuildDownloadBase();

// Records the process's arguments and environment as they are at start.
void SaveInvocation(int argc, char** argv);

struct Invocation {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "NAME=value"
};
// What SaveInvocation recorded (empty when it was not called).
const Invocation& SavedInvocation();

struct Settings {
  std::string base;              // the download base
  std::string executable;        // empty: the running executable
  Invocation restart;            // the re-exec's arguments and environment
  std::chrono::milliseconds timeout = kRequestTimeout;
  uint64_t max_binary_size = kMaxBinarySize;
};
// The start-up's settings for `base`: the running executable and the saved
// invocation.
Settings DefaultSettings(std::string base);

// `server` (the platform address) plays no part in the update.
void CheckAndUpdate(const std::string& server, const log::Logger& logger);
void CheckAndUpdate(const Settings& settings, const log::Logger& logger);

// --- Pieces, exposed for tests ---

// The base with exactly one "/" at its end; refuses an empty base, one that
// is not an http(s) address, and plain http to a host that is not loopback.
Result<std::string> baseURL(std::string_view base);
// The file's SHA-256 as 64 lowercase hex digits.
Result<std::string> hashFile(const std::string& path);
// The steps of one attempt; an error skips the update.
Status doUpdate(const Settings& settings, const log::Logger& logger);

}  // namespace ferrow::updater
