/*
 * Declares the upload_artifact skill, which keeps a logger, the server URL and a shared token
 * holder, and its factory.
 */
#pragma once
#include <memory>
#include <string>

#include "base/log.h"
#include "config/config.h"
#include "skills/skill.h"

namespace ferrow::skills {

// Uploads a local file as an artifact of the mission.
class UploadArtifactSkill : public Skill {
 public:
  UploadArtifactSkill(log::Logger logger, std::string server_url, std::shared_ptr<config::TokenHolder> auth_token)
      : logger_(std::move(logger)), serverURL_(std::move(server_url)), authToken_(std::move(auth_token)) {}
  std::string Description() const override;
  Result<Blocks> Execute(const Context& ctx, const Args& args) override;
  std::string Name() const override { return "upload_artifact"; }
  json Schema() const override;

 private:
  log::Logger logger_;
  std::string serverURL_;
  // Get is called on every Execute, so a token changed in the holder takes effect on the next
  // upload; null means an empty token.
  std::shared_ptr<config::TokenHolder> authToken_;
};

std::shared_ptr<Skill> NewUploadArtifactSkill(log::Logger logger, std::string server_url,
                                              std::shared_ptr<config::TokenHolder> auth_token);

}  // namespace ferrow::skills
