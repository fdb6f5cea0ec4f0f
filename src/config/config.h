#pragma once
// The run configuration and the shared bearer token.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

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
};

}  // namespace ferrow::config
