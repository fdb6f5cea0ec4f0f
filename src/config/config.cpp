#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "config/connstr.h"

namespace ferrow::config {

// Shared ownership means every holder of the pointer sees a later `Set` on the same token.
std::shared_ptr<TokenHolder> NewTokenHolder(std::string token) {
  return std::make_shared<TokenHolder>(std::move(token));
}

namespace {

constexpr std::string_view kScheme = "ferrowhub://";
constexpr std::string_view kRunnerPath = "/ws/runner";

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Symbolic links followed at most, as the kernel does for one path.
constexpr int kMaxLinkHops = 40;

// The file that `path` names once the symbolic links at its end are
// followed (a link whose target does not exist yet names that target).
Result<std::string> FollowLinks(std::string path) {
  // Each pass resolves one link. A retry after a link changed also uses up a hop, so after
  // kMaxLinkHops passes the walk fails with ELOOP.
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      // A missing file ends the walk. For a dangling link this returns the target path, so the
      // later write creates the file the link names.
      if (errno == ENOENT) return path;
      return Fail(SysError("lstat", path, errno));
    }
    if (!S_ISLNK(st.st_mode)) return path;
    // st_size is the length of the link's target. The extra byte tells a target that grew between
    // lstat and readlink apart from one that fits exactly.
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return Fail(SysError("readlink", path, errno));
    if (static_cast<size_t>(n) >= target.size()) continue;  // changed meanwhile: read it again
    target.resize(static_cast<size_t>(n));
    // A relative target is joined to the directory that holds the link, the way the kernel
    // resolves it. An absolute target replaces the path.
    path = !target.empty() && target.front() == '/' ? target : path::Join(path::Dir(path), target);
  }
  return Fail(SysError("open", path, ELOOP));
}

}  // namespace

Status Config::ParseConnectionString() {
  const std::string& cs = ConnectionString;
  if (cs.empty()) return Failf("connection string is empty");
  if (cs.compare(0, kScheme.size(), kScheme) != 0) return parseJWT(cs);

  auto u = ParseConnectURL(cs);
  if (!u) return Fail(Wrap(u.error(), "invalid connection string URL"));
  if (u->host != "connect") {
    return Failf("invalid connection string host: expected 'connect', got '{}'", u->host);
  }
  // api_key is looked up first, so a string that carries both api_key and token uses the api_key.
  std::string api_key = QueryGet(u->raw_query, "api_key");
  if (!api_key.empty()) {
    std::string server = QueryGet(u->raw_query, "server");
    if (server.empty()) return Failf("connection string with api_key requires 'server' parameter");
    AuthString = std::move(api_key);
    ServerURL = std::move(server);
    AuthType = "runner";
    return {};
  }
  std::string token = QueryGet(u->raw_query, "token");
  if (!token.empty()) return parseJWT(token);
  return Failf("connection string missing 'token' or 'api_key' parameter");
}

Status Config::parseJWT(const std::string& token) {
  auto claims = DecodeClaimsUnverified(token);
  if (!claims) return Fail(Wrap(claims.error(), "failed to parse connection token"));
  AuthString = token;
  if (claims->Sub == "mission_connect" || claims->Sub == "runner_create") {
    RunnerID = claims->RunnerID;
    MissionID = claims->MissionID;
    AuthType = "runner";
    RunnerCreate = claims->Sub == "runner_create";
    std::string server = claims->ServerURL;
    if (server.empty()) return Failf("JWT missing server_url claim");
    if (!EndsWith(server, kRunnerPath)) {
      while (!server.empty() && server.back() == '/') server.pop_back();
      server += kRunnerPath;
    }
    ServerURL = std::move(server);
    return {};
  }
  // Any other subject means token mode. server_url is taken as given, even when empty, and
  // `Validate` then reports the missing server.
  MissionID = claims->MissionID;
  ServerURL = claims->ServerURL;
  AuthType = "token";
  return {};
}

Status Config::Validate() {
  if (!ConnectionString.empty()) {
    if (auto s = ParseConnectionString(); !s) return Fail(Wrap(s.error(), "invalid connection string"));
  }
  // The REST token is the credential as given; a stored runner key may take
  // its place on the link below, but the HTTP interface wants the token.
  RESTAuthTokenHolder = NewTokenHolder(AuthString);
  if (auto s = loadRunnerKey(); !s) return Fail(Wrap(s.error(), "failed to load runner key"));

  if (IsRunnerMode()) {
    // A stored key that was saved for the same runner id as the token's claim becomes the link
    // credential, and the runner is not created again.
    if (RunnerKeyExisted && !RunnerID.empty() && StoredRunnerID == RunnerID) {
      AuthString = RunnerKey;
      RunnerCreate = false;
    } else if (RunnerCreate && RunnerKeyExisted) {
      // The stored key belongs to another runner (or to none): registering
      // with it would hand that runner's identity to the new one.
      RunnerKey = generateRunnerKey();
    }
    if (AuthString.empty()) return Failf("api_key is required for runner mode");
    if (ServerURL.empty()) return Failf("server is required for runner mode");
    return {};
  }
  if (MissionID.empty()) return Failf("mission-id is required (provide via --connect or --mission-id)");
  if (AuthString.empty()) return Failf("auth is required (provide via --connect or --auth)");
  if (ServerURL.empty()) return Failf("server is required (provide via --connect or --server)");
  // The auth type is compared here ignoring case, while `IsRunnerMode` matches "runner" exactly.
  std::string type = text::ToLower(AuthType);
  if (type != "api" && type != "clerk" && type != "token") {
    return Failf("auth-type must be 'api', 'clerk', or 'token'");
  }
  return {};
}

Result<std::string> Config::ResolveKeyFile() const {
  if (!KeyFile.empty()) return KeyFile;
  // An environment variable that is set but empty counts as unset.
  if (const char* env = std::getenv(kKeyFileEnv); env != nullptr && *env != '\0') return std::string(env);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Failf("$HOME is not defined");
  return path::Join(home, ".ferrow-runner", "key");
}

Status Config::loadRunnerKey() {
  auto p = ResolveKeyFile();
  if (p) {
    if (auto data = fs::ReadFile(*p)) {
      std::string_view content = text::TrimSpace(*data);
      // Example: "r1:fhrun_ab…" gives StoredRunnerID "r1" and the key after the colon. Text with
      // no colon, or with a colon first, is taken whole as the key and leaves StoredRunnerID
      // unchanged.
      size_t colon = content.find(':');
      std::string_view key = content;
      if (colon != std::string_view::npos && colon > 0) {
        StoredRunnerID = std::string(content.substr(0, colon));
        key = content.substr(colon + 1);
      }
      // A key shorter than kMinRunnerKeyLen falls through to a fresh key, and RunnerKeyExisted
      // stays false.
      if (key.size() >= kMinRunnerKeyLen) {
        RunnerKey = std::string(key);
        RunnerKeyExisted = true;
        return {};
      }
    }
  }
  // Reached when the path cannot be resolved, the file cannot be read, or the key is too short.
  // None of those errors are passed on.
  RunnerKey = generateRunnerKey();
  return {};
}

Status Config::PersistRunnerKey(const std::string& runner_id) {
  auto p = ResolveKeyFile();
  if (!p) return Fail(Wrap(p.error(), "persist runner key: resolve key file"));
  std::string dir = path::Dir(*p);
  // The directory is created before links are followed, with 0700, so the default ~/.ferrow-runner
  // exists when the file is written.
  if (auto s = fs::MkdirAll(dir, 0700); !s) {
    return Fail(Wrap(s.error(), "persist runner key: create dir " + dir));
  }
  std::string content = runner_id + ":" + RunnerKey;
  // Resolving links first makes the atomic replace land on the file the link names, instead of
  // swapping the link for a regular file.
  auto file = FollowLinks(*p);
  if (!file) return Fail(Wrap(file.error(), "persist runner key: write file"));
  if (auto s = fs::WriteFileAtomic(*file, content, 0600); !s) {
    return Fail(Wrap(s.error(), "persist runner key: write file"));
  }
  // These change only after the write succeeds, so after a failure the fields still match what is
  // on disk.
  StoredRunnerID = runner_id;
  RunnerKeyExisted = true;
  return {};
}

}  // namespace ferrow::config
