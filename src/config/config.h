#pragma once
// The run configuration and the shared bearer token.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <string_view>

#include "base/error.h"

namespace ferrow::config {

// The platform's bearer token, replaceable while skills read it.
class TokenHolder {
 public:
  explicit TokenHolder(std::string token) : token_(std::move(token)) {}
  std::string Get() const {
    std::shared_lock lk(mu_);
    return token_;
  }
  void Set(std::string token) {
    std::unique_lock lk(mu_);
    token_ = std::move(token);
  }

 private:
  mutable std::shared_mutex mu_;
  std::string token_;
};

std::shared_ptr<TokenHolder> NewTokenHolder(std::string token);

inline constexpr const char* kDefaultServerURL = "ws://localhost:8000";

struct Config {
  std::string ConnectionString;
  std::string MissionID;
  std::string AuthString;
  std::string ServerURL = kDefaultServerURL;
  std::string AuthType = "api";
  std::shared_ptr<TokenHolder> RESTAuthTokenHolder;
  std::string RunnerKey;
  bool RunnerKeyExisted = false;
  std::string StoredRunnerID;
  std::string RunnerID;
  bool RunnerCreate = false;
  std::string KeyFile;
  std::string PromptFile;
  std::string Prompt;
  bool InsecureSkipVerify = false;
  bool EnableDesktop = false;
  bool EnableBrowser = false;
  std::string CDPUrl;
  bool EnableOverlay = false;
  bool EnableWorktree = false;
  std::string WorkDir;
  bool EnableTunnel = false;
  std::string TunnelServerURL;
  std::vector<std::string> TunnelPorts;
  std::string TunnelURL;
  std::vector<std::string> MCPServers;
  std::vector<std::string> ExecCmds;
  bool NoSandbox = false;
  std::vector<std::string> SandboxRWDirs;
  std::vector<std::string> SandboxRODirs;
  bool Debug = false;
  std::string ProfileAddr;

  bool IsRunnerMode() const { return AuthType == "runner"; }

  // Parses the connection string and the token's claims, creates the shared
  // bearer token, loads (or generates) the runner key and checks that the
  // chosen mode has everything it needs. Called once, before any client exists.
  Status Validate();
  // Reads `ConnectionString`: "ferrowhub://connect?token=..." or
  // "?api_key=...&server=...", or a bare token.
  Status ParseConnectionString();
  // Reads the token's claims, unverified: the platform checks the signature
  // when the runner presents it; the runner only learns where to connect.
  Status parseJWT(const std::string& token);
  // `KeyFile`, else $FERROW_RUNNER_KEY_FILE, else ~/.ferrow-runner/key.
  Result<std::string> ResolveKeyFile() const;
  // Reads the key file, or generates a key when it is missing, unreadable or
  // too short. Never fails.
  Status loadRunnerKey();
  // Stores "<runner id>:<RunnerKey>" in the key file (0600 in a 0700 directory),
  // replacing it atomically. A key file that is a symbolic link is read
  // through the link, and so is written through it: the file it names is
  // replaced (keeping its mode) and the link stays.
  Status PersistRunnerKey(const std::string& runner_id);
};

// The claims of a connection token. Only Sub, MissionID, RunnerID and
// ServerURL steer the runner.
struct ConnectionClaims {
  std::string Sub;
  std::string MissionID;
  std::string RunnerID;
  std::string ServerURL;
  std::string UserID;
  std::string OrgID;
  std::string ClientType;
  // Registered claims, decoded for shape only; never checked.
  std::string Issuer;
  std::vector<std::string> Audience;
  std::string ID;
};

// Decodes the claims of a JWT without verifying it. Fails when the text is not
// three base64url parts with a JSON header naming a known signing algorithm
// and JSON claims of the right types.
Result<ConnectionClaims> DecodeClaimsUnverified(std::string_view token);

// A new runner key: kRunnerKeyPrefix and 64 lowercase hex digits encoding 32
// bytes from the system's secure random source.
std::string generateRunnerKey();
inline constexpr std::string_view kRunnerKeyPrefix = "fhrun_";
// Keys of this length or shorter count as absent.
inline constexpr size_t kMinRunnerKeyLen = 16;
inline constexpr const char* kKeyFileEnv = "FERROW_RUNNER_KEY_FILE";

}  // namespace ferrow::config
