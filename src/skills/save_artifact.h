#pragma once
#include <memory>
#include <string>

#include "base/log.h"
#include "config/config.h"
#include "skills/skill.h"

namespace ferrow::skills {

// The largest artifact a download writes.
inline constexpr uint64_t kMaxDownloadBytes = uint64_t{4} << 30;

// Downloads an artifact of a mission into a local file. The file is written
// beside its destination under a temporary name and renamed over it only
// once the whole body has arrived, so a failed download leaves an existing
// file as it was and no partial file behind.
class SaveArtifactSkill : public Skill {
 public:
  SaveArtifactSkill(log::Logger logger, std::string server_url, std::shared_ptr<config::TokenHolder> auth_token)
      : logger_(std::move(logger)), serverURL_(std::move(server_url)), authToken_(std::move(auth_token)) {}
  std::string Description() const override;
  Result<Blocks> Execute(const Context& ctx, const Args& args) override;
  std::string Name() const override { return "save_artifact"; }
  json Schema() const override;

 private:
  log::Logger logger_;
  std::string serverURL_;
  std::shared_ptr<config::TokenHolder> authToken_;
};

std::shared_ptr<Skill> NewSaveArtifactSkill(log::Logger logger, std::string server_url,
                                            std::shared_ptr<config::TokenHolder> auth_token);

}  // namespace ferrow::skills
